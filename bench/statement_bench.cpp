// Bank statement readers against a baseline on the same bytes, in one run.
// MT940: a generated statement of 100,000 lines (structured :86: texts with
// continuation lines, as ABN AMRO writes them) read by parse_mt940 beside
// splitting the same text into lines (goal: within 10x). CAMT.053: a generated camt.053.001.02
// statement of 100,000 entries (it validates against the published schema), read by parse_camt053
// beside pugixml loading the same buffer into its DOM (goal: within 3x). Prints the ratios and
// whether they meet their goals.
//
// `statement_bench --write-camt FILE` only writes the generated file, so it
// can be checked with `xmllint --noout --schema camt.053.001.02.xsd FILE`.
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

#include "import_export/bank/camt053.hpp"
#include "import_export/bank/mt940.hpp"

namespace {

constexpr std::size_t kEntries = 100'000;
constexpr int kRuns = 5;
constexpr double kCamtGoal = 3.0;
constexpr double kMt940Goal = 10.0;

[[noreturn]] void statement_bench_fail(const std::string& what) {
  std::fprintf(stderr, "statement_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string cents_text(long long cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", cents / 100, cents % 100);
  return buf;
}

// A day statement of a Dutch business account: transfers in and out with the
// other party, its bank, a reference and remittance text, as banks send them.
std::string make_camt_statement() {
  std::string entries;
  entries.reserve(kEntries * 1400);
  long long balance = 100'000'00;
  const long long opening = balance;
  unsigned seed = 20240501;
  for (std::size_t i = 0; i < kEntries; ++i) {
    seed = seed * 1103515245u + 12345u;
    const long long cents = 100 + (seed >> 8) % 250'000;
    const bool credit = (seed >> 4) % 3 != 0;
    balance += credit ? cents : -cents;
    const std::string amount = cents_text(cents);
    const std::string n = std::to_string(i);
    const std::string day =
        "2024-03-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1);
    const std::string iban = "NL" + std::to_string(10 + i % 89) + "RABO0" +
                             std::to_string(100000000 + (seed >> 3) % 800000000);
    const std::string party = credit ? "Dbtr" : "Cdtr";
    entries += "      <Ntry>\n        <Amt Ccy=\"EUR\">" + amount + "</Amt>\n";
    entries += std::string("        <CdtDbtInd>") + (credit ? "CRDT" : "DBIT") + "</CdtDbtInd>\n";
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
  doc += balance_xml("OPBD", opening, "2024-03-01");
  doc += balance_xml("CLBD", balance, "2024-03-31");
  doc += entries;
  doc += "    </Stmt>\n  </BkToCstmrStmt>\n</Document>\n";
  return doc;
}

std::string mt940_date(std::size_t i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "2403%02zu", i % 28 + 1);
  return buf;
}

// One :20:-:62F: statement; amounts with a decimal comma.
std::string make_mt940_statement() {
  std::string text;
  text.reserve(kEntries * 330);
  text +=
      "ABNANL2A\r\n940\r\nABNANL2A\r\n:20:ABN AMRO BANK NV\r\n:25:574908765\r\n"
      ":28:24061/1\r\n:60F:C240301EUR100000,00\r\n";
  long long balance = 100'000'00;
  unsigned seed = 20240501;
  for (std::size_t i = 0; i < kEntries; ++i) {
    seed = seed * 1103515245u + 12345u;
    const long long cents = 100 + (seed >> 8) % 250'000;
    const bool credit = (seed >> 4) % 3 != 0;
    balance += credit ? cents : -cents;
    const std::string day = mt940_date(i);
    char amount[32];
    std::snprintf(amount, sizeof amount, "%lld,%02lld", cents / 100, cents % 100);
    const std::string n = std::to_string(i);
    text += ":61:" + day + day.substr(2) + (credit ? "C" : "D") + amount + "N654NONREF\r\n";
    text += ":86:/TRTP/SEPA OVERBOEKING/IBAN/NL" + std::to_string(10 + i % 89) + "RABO0" +
            std::to_string(100000000 + (seed >> 3) % 800000000) +
            "/BIC/RABONL2U/NAME/RELATIE EN ZONEN B\r\n.V. " + n + "/REMI/FACTUUR 2024-" + n +
            " LEVERING MAART KLANTNUMMER\r\n " + std::to_string(seed % 100000) + "/EREF/E2E-" + n +
            "\r\n";
  }
  char closing[64];
  std::snprintf(closing, sizeof closing, ":62F:%c240331EUR%lld,%02lld\r\n-\r\n",
                balance < 0 ? 'D' : 'C', (balance < 0 ? -balance : balance) / 100,
                (balance < 0 ? -balance : balance) % 100);
  text += closing;
  return text;
}

// The baseline: the text cut into lines, as any line-based reader starts.
std::size_t split_mt940_lines(std::string_view text, std::vector<std::string_view>& lines) {
  lines.clear();
  std::size_t start = 0;
  while (start < text.size()) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end =
        nl == nullptr ? text.size()
                      : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    std::size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines.size();
}

template <class Body>
double best_ms(Body&& body) {
  double best = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string camt = make_camt_statement();
  if (argc == 3 && std::strcmp(argv[1], "--write-camt") == 0) {
    std::ofstream(argv[2], std::ios::binary) << camt;
    return 0;
  }

  const std::string mt940 = make_mt940_statement();
  std::size_t mt940_read = 0;
  const double mt940_ours = best_ms([&] {
    auto file = tallvane::import_export::bank::parse_mt940(mt940);
    if (!file) statement_bench_fail(file.error().display());
    mt940_read = file->statements.at(0).entries.size();
    benchmark::DoNotOptimize(mt940_read);
  });
  if (mt940_read != kEntries) statement_bench_fail("not every MT940 line was read");
  std::vector<std::string_view> lines;
  lines.reserve(kEntries * 4);
  std::size_t line_count = 0;
  const double mt940_lines = best_ms([&] {
    line_count = split_mt940_lines(mt940, lines);
    benchmark::DoNotOptimize(line_count);
  });
  if (line_count < kEntries * 4) statement_bench_fail("the line split lost lines");

  std::size_t entries_read = 0;
  const double ours = best_ms([&] {
    auto file = tallvane::import_export::bank::parse_camt053(camt);
    if (!file) statement_bench_fail(file.error().display());
    const auto& s = file->statements.at(0);
    entries_read = s.entries.size();
    benchmark::DoNotOptimize(entries_read);
  });
  if (entries_read != kEntries) statement_bench_fail("not every entry was read");

  std::size_t nodes = 0;
  const double pugi = best_ms([&] {
    pugi::xml_document doc;
    const pugi::xml_parse_result r = doc.load_buffer(camt.data(), camt.size());
    if (!r) statement_bench_fail(std::string("pugixml: ") + r.description());
    nodes = static_cast<std::size_t>(std::distance(
        doc.child("Document").child("BkToCstmrStmt").child("Stmt").children("Ntry").begin(),
        doc.child("Document").child("BkToCstmrStmt").child("Stmt").children("Ntry").end()));
    benchmark::DoNotOptimize(nodes);
  });
  if (nodes != kEntries) statement_bench_fail("pugixml did not see every entry");

  const double mt940_ratio = mt940_ours / mt940_lines;
  std::printf("statement_bench: MT940 of %zu lines, %.1f MB, best of %d runs\n", kEntries,
              static_cast<double>(mt940.size()) / 1e6, kRuns);
  std::printf("mt940     parse_mt940   %8.1f ms   line split          %8.1f ms   ratio %5.2f\n",
              mt940_ours, mt940_lines, mt940_ratio);
  std::printf("goal: MT940 within %.1fx of its line split: ratio %.2f, %s\n", kMt940Goal,
              mt940_ratio, mt940_ratio <= kMt940Goal ? "met" : "NOT met");

  const double ratio = ours / pugi;
  std::printf("statement_bench: CAMT.053 of %zu entries, %.1f MB, best of %d runs\n", kEntries,
              static_cast<double>(camt.size()) / 1e6, kRuns);
  std::printf("camt053   parse_camt053 %8.1f ms   pugixml load_buffer %8.1f ms   ratio %5.2f\n",
              ours, pugi, ratio);
  std::printf("goal: CAMT.053 within %.1fx of pugixml: ratio %.2f, %s\n", kCamtGoal, ratio,
              ratio <= kCamtGoal ? "met" : "NOT met");
  return 0;
}
