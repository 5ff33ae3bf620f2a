// The statement readers against a baseline on the same bytes, each the best
// of several runs in one process.
//
// MT940: a generated file of 100,000 entries (each a :61: line and a
// structured :86: text wrapped over three lines, as ABN AMRO writes them) read
// by parse_mt940, against splitting the same text into lines. Goal: within
// 10x the line split. Prints the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "import_export/bank/mt940.hpp"

namespace {

constexpr int kStatementBenchRuns = 5;

// Best wall time of `runs` runs of `body`, in milliseconds.
template <class Body>
double best_statement_ms(int runs, Body&& body) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  return best;
}

// ---- MT940 ---------------------------------------------------------------

constexpr std::size_t kMt940Entries = 100'000;
constexpr double kMt940Goal = 10.0;

// One statement of kMt940Entries lines with CRLF line breaks; the amounts
// add up from the opening to the closing balance.
std::string make_mt940_statement() {
  std::string out;
  out.reserve(kMt940Entries * 260);
  out += "ABNANL2A\r\n940\r\nABNANL2A\r\n:20:ABN AMRO BANK NV\r\n:25:517852257\r\n:28:19321/1\r\n";
  out += ":60F:C240101EUR1000,00\r\n";
  long long cents = 100000;
  char buf[512];
  for (std::size_t i = 0; i < kMt940Entries; ++i) {
    const bool debit = i % 3 == 0;
    const long long amount = 100 + static_cast<long long>((i * 7919) % 250000);
    cents += debit ? -amount : amount;
    const unsigned day = 1 + static_cast<unsigned>(i % 28);
    std::snprintf(buf, sizeof buf,
                  ":61:2401%02u01%02u%c%lld,%02lldN654NONREF//REF%zu\r\n"
                  ":86:/TRTP/SEPA OVERBOEKING/IBAN/NL%02zuABNA%010llu/BIC/ABNANL2A/NAME/\r\n"
                  "RELATIE NUMMER %zu B.V./REMI/FACTUUR %zu BETALING VOOR LEVERI\r\n"
                  "NG EN DIENSTEN/EREF/NOTPROVIDED\r\n",
                  day, day, debit ? 'D' : 'C', amount / 100, amount % 100, i, i % 100,
                  static_cast<unsigned long long>(i) % 10000000000ULL, i % 5000, i);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ":62F:%c240128EUR%lld,%02lld\r\n-\r\n", cents < 0 ? 'D' : 'C',
                (cents < 0 ? -cents : cents) / 100, (cents < 0 ? -cents : cents) % 100);
  out += buf;
  return out;
}

// The baseline: the text split into lines, a carriage return before the
// line feed left out.
std::vector<std::string_view> split_mt940_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

// Returns false when the reader fails or reads the file wrongly.
bool run_mt940_bench() {
  const std::string text = make_mt940_statement();
  std::size_t line_count = 0;
  const double split_ms =
      best_statement_ms(kStatementBenchRuns, [&] { line_count = split_mt940_lines(text).size(); });

  std::size_t entries = 0;
  bool ok = true;
  const double read_ms = best_statement_ms(kStatementBenchRuns, [&] {
    auto file = tallvane::import_export::bank::parse_mt940(text);
    if (!file || file->statements.size() != 1) {
      ok = false;
      return;
    }
    const auto& s = file->statements.front();
    entries = s.entries.size();
    ok = ok && !s.entries.empty() && s.entries.back().counterparty_name.has_value();
  });
  if (!ok || entries != kMt940Entries) {
    std::fprintf(stderr, "statement_bench: the MT940 file was not read as generated\n");
    return false;
  }
  const double ratio = read_ms / split_ms;
  std::printf(
      "MT940     %zu entries, %.1f MB, %zu lines: parse_mt940 %8.2f ms   line split %7.2f ms   "
      "ratio %5.2f (goal <= %.0f: %s)\n",
      entries, static_cast<double>(text.size()) / 1e6, line_count, read_ms, split_ms, ratio,
      kMt940Goal, ratio <= kMt940Goal ? "met" : "MISSED");
  return true;
}

}  // namespace

int main() {
  bool ok = run_mt940_bench();
  return ok ? 0 : 1;
}
