// The statement readers against a baseline on the same bytes, each the best
// of several runs in one process.
//
// MT940: a generated file of 100,000 entries (each a :61: line and a
// structured :86: text wrapped over three lines, as ABN AMRO writes them) read
// by parse_mt940, against splitting the same text into lines. Goal: within
// 10x the line split.
//
// CAMT.053: a generated camt.053.001.02 statement of 100,000 entries (it
// validates against the published schema) read by parse_camt053, against
// pugixml loading the same buffer into its DOM. Goal: within 3x pugixml.
// Prints both ratios. `statement_bench --write-camt FILE` only writes the
// generated CAMT.053 file, for `xmllint --noout --schema camt.053.001.02.xsd`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "import_export/bank/camt053.hpp"
#include "import_export/bank/mt940.hpp"

namespace {

// Passed to best_run_ms for the readers and the baselines alike, so each side of a ratio gets the
// same number of attempts.
constexpr int kStatementBenchRuns = 5;

// ---- MT940 ---------------------------------------------------------------

constexpr std::size_t kMt940Entries = 100'000;
constexpr double kMt940Goal = 10.0;

// One statement of kMt940Entries lines with CRLF line breaks; the amounts
// add up from the opening to the closing balance.
std::string make_mt940_statement() {
  std::string out;
  // An entry takes at most 214 bytes, so 260 per entry lets the string grow without reallocating.
  out.reserve(kMt940Entries * 260);
  out += "ABNANL2A\r\n940\r\nABNANL2A\r\n:20:ABN AMRO BANK NV\r\n:25:517852257\r\n:28:19321/1\r\n";
  out += ":60F:C240101EUR1000,00\r\n";
  // Must equal the 1000,00 in the :60F: line above, since the closing balance is counted up from
  // here.
  long long cents = 100000;
  char buf[512];
  for (std::size_t i = 0; i < kMt940Entries; ++i) {
    const bool debit = i % 3 == 0;
    // Deterministic amounts from 100 to 250099 cents, so every run reads the same bytes. Entry 0
    // is a debit of 1,00 and entry 1 a credit of 80,19 (7919 + 100 cents), which brings the
    // balance from 100000 to 107919 cents.
    const long long amount = 100 + static_cast<long long>((i * 7919) % 250000);
    cents += debit ? -amount : amount;
    const unsigned day = 1 + static_cast<unsigned>(i % 28);
    // The line breaks fall in awkward places on purpose of the format: the name starts on the line
    // after /NAME/, and LEVERI and NG are two halves of one word. A reader has to join the lines
    // to get either right.
    std::snprintf(buf, sizeof buf,
                  ":61:2401%02u01%02u%c%lld,%02lldN654NONREF//REF%zu\r\n"
                  ":86:/TRTP/SEPA OVERBOEKING/IBAN/NL%02zuABNA%010llu/BIC/ABNANL2A/NAME/\r\n"
                  "RELATIE NUMMER %zu B.V./REMI/FACTUUR %zu BETALING VOOR LEVERI\r\n"
                  "NG EN DIENSTEN/EREF/NOTPROVIDED\r\n",
                  day, day, debit ? 'D' : 'C', amount / 100, amount % 100, i, i % 100,
                  static_cast<unsigned long long>(i) % 10000000000ULL, i % 5000, i);
    out += buf;
  }
  // The sign travels in the letter D or C and the digits are those of the absolute value. In C++
  // the remainder of a negative number is negative, so a balance of -150 printed directly would
  // not come out as 1,50.
  std::snprintf(buf, sizeof buf, ":62F:%c240128EUR%lld,%02lld\r\n-\r\n", cents < 0 ? 'D' : 'C',
                (cents < 0 ? -cents : cents) / 100, (cents < 0 ? -cents : cents) % 100);
  out += buf;
  return out;
}

// The baseline: the text split into lines, a carriage return before the
// line feed left out.
std::vector<std::string_view> split_mt940_lines(std::string_view text) {
  // The views point into text and copy nothing, so they are valid only as long as the caller's
  // buffer is.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // A last line without a line feed runs to the end of the text; pos then becomes size + 1 and
    // the loop stops. "a\r\nb" gives "a" and "b", while a text that ends in a line feed gives no
    // extra empty line.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // Removes one carriage return at most. A blank line is kept as an empty view, so it still
    // counts.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

// Returns false when the reader fails or reads the file wrongly.
bool run_mt940_bench() {
  const std::string text = make_mt940_statement();
  // Set inside the timed lambda and printed later, so the split has a visible result. The
  // generated text has 7 lines before the entries, 4 per entry and 2 after them: 400,009 in all.
  std::size_t line_count = 0;
  const double split_ms = tallvane::bench::best_run_ms(
      kStatementBenchRuns, [&] { line_count = split_mt940_lines(text).size(); });

  std::size_t entries = 0;
  bool ok = true;
  const double read_ms = tallvane::bench::best_run_ms(kStatementBenchRuns, [&] {
    auto file = tallvane::import_export::bank::parse_mt940(text);
    // The return leaves only this run of the lambda. ok is never set back to true, so one bad run
    // is enough to fail the check after the timing.
    if (!file || file->statements.size() != 1) {
      ok = false;
      return;
    }
    const auto& s = file->statements.front();
    entries = s.entries.size();
    // The empty test has to come before back(), which needs at least one entry. The last entry's
    // name shows that the wrapped :86: text was still being understood at the end of the file.
    ok = ok && !s.entries.empty() && s.entries.back().counterparty_name.has_value();
  });
  // Checked before the ratio is formed, so a reader that skips entries can't pass as a fast one.
  if (!ok || entries != kMt940Entries) {
    std::fprintf(stderr, "statement_bench: the MT940 file was not read as generated\n");
    return false;
  }
  const double ratio = read_ms / split_ms;
  std::printf(
      "MT940     %zu entries, %.1f MB, %zu lines: parse_mt940 %8.2f ms   line split %7.2f ms   "
      "ratio %5.2f\n",
      entries, static_cast<double>(text.size()) / 1e6, line_count, read_ms, split_ms, ratio);
  // A missed goal does not change the return value, which tells only whether the file was read as
  // generated; main gets the outcome of the goals from goals_exit_status.
  tallvane::bench::goal_at_most("parse_mt940 / line split", ratio, kMt940Goal, 2, "x");
  return true;
}

// ---- CAMT.053 ------------------------------------------------------------

constexpr std::size_t kEntries = 100'000;
constexpr double kCamtGoal = 3.0;

// Expects an amount of zero or more: 8019 gives "80.19" and 5 gives "0.05". For negative input the
// remainder would carry its own minus sign, so balance_xml passes the absolute value.
std::string cents_text(long long cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", cents / 100, cents % 100);
  return buf;
}

// A day statement of a Dutch business account: transfers in and out with the
// other party, its bank, a reference and remittance text, as banks send them.
std::string make_camt_statement() {
  // The entries are built apart from the document because the closing balance stands before them
  // in the file but is known only after the loop.
  std::string entries;
  entries.reserve(kEntries * 1400);
  // In cents, so this is 100,000.00 euro. The digit groups set the last two digits apart as the
  // cents.
  long long balance = 100'000'00;
  const long long opening = balance;
  unsigned seed = 20240501;
  for (std::size_t i = 0; i < kEntries; ++i) {
    // A linear congruential step; unsigned overflow wraps by definition, so the fixed seed gives
    // the same file each time. The values below use shifted bits because the lowest bits of such a
    // generator repeat quickly.
    seed = seed * 1103515245u + 12345u;
    const long long cents = 100 + (seed >> 8) % 250'000;
    const bool credit = (seed >> 4) % 3 != 0;
    balance += credit ? cents : -cents;
    const std::string amount = cents_text(cents);
    const std::string n = std::to_string(i);
    // The day is i % 28 + 1, and the zero is added while that is below 10: a remainder of 8 gives
    // "09" and 9 gives "10". The highest day is 28.
    const std::string day =
        "2024-03-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1);
    // The parts keep a fixed width: two digits from 10 to 98, then RABO0 and a nine-digit number,
    // 18 characters in all, the length of a Dutch IBAN.
    const std::string iban = "NL" + std::to_string(10 + i % 89) + "RABO0" +
                             std::to_string(100000000 + (seed >> 3) % 800000000);
    // The other party of a credit is the debtor, and of a debit the creditor. This prefix also
    // forms the Acct and Agt tag names, so opening and closing tags must all use it.
    const std::string party = credit ? "Dbtr" : "Cdtr";
    entries += "      <Ntry>\n        <Amt Ccy=\"EUR\">" + amount + "</Amt>\n";
    entries += std::string("        <CdtDbtInd>") + (credit ? "CRDT" : "DBIT") + "</CdtDbtInd>\n";
    // The schema fixes the order of these elements, so moving one breaks the validation of the
    // written file. The name holds &amp;, which makes a reader decode an entity in every entry.
    entries += "        <Sts>BOOK</Sts>\n        <BookgDt>\n          <Dt>" + day +
               "</Dt>\n        </BookgDt>\n        <ValDt>\n          <Dt>" + day +
               "</Dt>\n        </ValDt>\n        <AcctSvcrRef>3095D43225614" + n +
               "</AcctSvcrRef>\n"
               "        <BkTxCd>\n          <Domn>\n            <Cd>PMNT</Cd>\n            <Fmly>\n"
               "              <Cd>" +
               std::string(credit ? "RCDT" : "ICDT") +
               "</Cd>\n              <SubFmlyCd>ESCT</SubFmlyCd>\n            </Fmly>\n"
               "          </Domn>\n          <Prtry>\n            <Cd>N654</Cd>\n"
               "            <Issr>ABNAMRO</Issr>\n          </Prtry>\n        </BkTxCd>\n"
               "        <NtryDtls>\n          <TxDtls>\n            <Refs>\n"
               "              <AcctSvcrRef>3095D43225614" +
               n + "</AcctSvcrRef>\n              <EndToEndId>E2E-" + n +
               "</EndToEndId>\n            </Refs>\n            <AmtDtls>\n              <TxAmt>\n"
               "                <Amt Ccy=\"EUR\">" +
               amount +
               "</Amt>\n              </TxAmt>\n            </AmtDtls>\n"
               "            <RltdPties>\n              <" +
               party + ">\n                <Nm>Relatie &amp; Zonen B.V. " + n +
               "</Nm>\n              </" + party + ">\n              <" + party +
               "Acct>\n                <Id>\n                  <IBAN>" + iban +
               "</IBAN>\n                </Id>\n              </" + party +
               "Acct>\n            </RltdPties>\n            <RltdAgts>\n              <" + party +
               "Agt>\n                <FinInstnId>\n                  <BIC>RABONL2U</BIC>\n"
               "                </FinInstnId>\n              </" +
               party +
               "Agt>\n            </RltdAgts>\n            <RmtInf>\n"
               "              <Ustrd>Factuur 2024-" +
               n + " levering maart, klantnummer " + std::to_string(seed % 100000) +
               "</Ustrd>\n            </RmtInf>\n          </TxDtls>\n        </NtryDtls>\n"
               "        <AddtlNtryInf>/TRTP/SEPA OVERBOEKING/IBAN/" +
               iban + "/BIC/RABONL2U/NAME/Relatie Zonen B.V./REMI/Factuur 2024-" + n +
               "/EREF/E2E-" + n + "</AddtlNtryInf>\n      </Ntry>\n";
  }
  // As in the MT940 file, the amount has no sign and the indicator carries it: a negative balance
  // becomes DBIT with its absolute value.
  auto balance_xml = [](const char* code, long long cents, const char* day) {
    return std::string("      <Bal>\n        <Tp>\n          <CdOrPrtry>\n            <Cd>") +
           code + "</Cd>\n          </CdOrPrtry>\n        </Tp>\n        <Amt Ccy=\"EUR\">" +
           cents_text(cents < 0 ? -cents : cents) + "</Amt>\n        <CdtDbtInd>" +
           (cents < 0 ? "DBIT" : "CRDT") + "</CdtDbtInd>\n        <Dt>\n          <Dt>" + day +
           "</Dt>\n        </Dt>\n      </Bal>\n";
  };
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
      "  <BkToCstmrStmt>\n    <GrpHdr>\n      <MsgId>0574908765.2024-03-31</MsgId>\n"
      "      <CreDtTm>2024-03-31T23:59:59</CreDtTm>\n    </GrpHdr>\n    <Stmt>\n"
      "      <Id>0574908765.2024-03-31</Id>\n      <ElctrncSeqNb>1</ElctrncSeqNb>\n"
      "      <CreDtTm>2024-03-31T23:59:59</CreDtTm>\n      <FrToDt>\n"
      "        <FrDtTm>2024-03-01T00:00:00</FrDtTm>\n        <ToDtTm>2024-03-31T23:59:59</ToDtTm>\n"
      "      </FrToDt>\n      <Acct>\n        <Id>\n          <IBAN>NL77ABNA0574908765</IBAN>\n"
      "        </Id>\n        <Ccy>EUR</Ccy>\n        <Ownr>\n          <Nm>Voorbeeld B.V.</Nm>\n"
      "        </Ownr>\n      </Acct>\n";
  // The schema wants the balances ahead of the entries, and the opening one uses the value saved
  // before the loop changed balance.
  doc += balance_xml("OPBD", opening, "2024-03-01");
  doc += balance_xml("CLBD", balance, "2024-03-31");
  doc += entries;
  doc += "    </Stmt>\n  </BkToCstmrStmt>\n</Document>\n";
  return doc;
}

// Returns false when the reader fails or reads the file wrongly.
bool run_camt053_bench(const std::string& camt) {
  std::size_t entries_read = 0;
  bool ok = true;
  const double ours = tallvane::bench::best_run_ms(kStatementBenchRuns, [&] {
    auto file = tallvane::import_export::bank::parse_camt053(camt);
    if (!file || file->statements.size() != 1) {
      ok = false;
      return;
    }
    entries_read = file->statements.front().entries.size();
    // Makes the compiler treat the count as used, so the parsing can't be optimised away.
    benchmark::DoNotOptimize(entries_read);
  });
  std::size_t nodes = 0;
  const double pugi = tallvane::bench::best_run_ms(kStatementBenchRuns, [&] {
    // The document lives inside the lambda, so each run builds a new DOM and its destruction is
    // part of the measured time.
    pugi::xml_document doc;
    // load_buffer parses a private copy and leaves camt unchanged, so every run gets the same
    // bytes.
    if (!doc.load_buffer(camt.data(), camt.size())) {
      ok = false;
      return;
    }
    // A missing element gives a null node in pugixml, and calling child on that gives another null
    // node. A wrong structure therefore ends in a count of 0, which the check below rejects.
    const auto stmt = doc.child("Document").child("BkToCstmrStmt").child("Stmt");
    nodes = static_cast<std::size_t>(
        std::distance(stmt.children("Ntry").begin(), stmt.children("Ntry").end()));
    benchmark::DoNotOptimize(nodes);
  });
  // Both parsers must find all entries; otherwise the two times would stand for different amounts
  // of work.
  if (!ok || entries_read != kEntries || nodes != kEntries) {
    std::fprintf(stderr, "statement_bench: the CAMT.053 file was not read as generated\n");
    return false;
  }
  const double ratio = ours / pugi;
  std::printf(
      "CAMT.053  %zu entries, %.1f MB: parse_camt053 %8.2f ms   pugixml load_buffer %8.2f ms   "
      "ratio %5.2f\n",
      entries_read, static_cast<double>(camt.size()) / 1e6, ours, pugi, ratio);
  tallvane::bench::goal_at_most("parse_camt053 / pugixml", ratio, kCamtGoal, 2, "x");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string camt = make_camt_statement();
  // Only this exact form, with a file name, writes and leaves; with other arguments the benchmarks
  // run.
  if (argc == 3 && std::strcmp(argv[1], "--write-camt") == 0) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Binary
    // mode keeps the line breaks as generated.
    std::ofstream(argv[2], std::ios::binary) << camt;
    return 0;
  }
  bool ok = run_mt940_bench();
  // The call stands before && ok so that the CAMT.053 benchmark runs even after the MT940 one
  // failed; the other way round it would be skipped.
  ok = run_camt053_bench(camt) && ok;
  // A file that was read wrongly gives 1 whatever the goals say, because its ratio means nothing.
  return ok ? tallvane::bench::goals_exit_status() : 1;
}
