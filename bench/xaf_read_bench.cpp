// Reading a large XAF 3.2 audit file into the parsed audit file, against a
// bare pull read of the same bytes (every event consumed, nothing kept), each
// the best of several runs in one process. The file is written here: 1,000,000
// booking lines in two-line bookings over four journals, without indentation,
// under the reader's 256 MiB cap; it validates against the published schema.
// Goal: within 2x the bare read. Prints both times, the time of the records
// alone (each booking dropped as it is read, nothing converted), the ratio and
// the peak resident memory.
// `xaf_read_bench --write FILE` only writes the file (for xmllint --schema).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "bench_support.hpp"
#include "core/xml_reader.hpp"
#include "xaf/read_auditfile.hpp"
#include "xaf/xaf32_document.hpp"

namespace {

constexpr std::size_t kXafBenchLines = 1'000'000;
constexpr int kXafBenchRuns = 3;
constexpr double kXafBenchGoal = 2.0;

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

std::string make_xaf_file() {
  std::string out;
  out.reserve(kXafBenchLines * 190);
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><auditfile "
      "xmlns=\"http://www.auditfiles.nl/XAF/3.2\"><header><fiscalYear>2024</fiscalYear>"
      "<startDate>2024-01-01</startDate><endDate>2024-12-31</endDate><curCode>EUR</curCode>"
      "<dateCreated>2025-01-15</dateCreated><softwareDesc>xaf_read_bench</softwareDesc>"
      "<softwareVersion>1</softwareVersion></header><company><companyIdent>BENCH</companyIdent>"
      "<companyName>Bench BV</companyName><taxRegistrationCountry>NL</taxRegistrationCountry>"
      "<taxRegIdent>NL000000000B01</taxRegIdent><streetAddress><streetname>Straat 1</streetname>"
      "<city>Utrecht</city><postalCode>3511AA</postalCode><country>NL</country></streetAddress>"
      "<customersSuppliers><customerSupplier><custSupID>D1</custSupID><custSupName>Klant"
      "</custSupName></customerSupplier></customersSuppliers><generalLedger>"
      "<ledgerAccount><accID>1300</accID><accDesc>Debiteuren</accDesc><accTp>B</accTp>"
      "</ledgerAccount><ledgerAccount><accID>8000</accID><accDesc>Omzet</accDesc><accTp>P</accTp>"
      "</ledgerAccount></generalLedger><vatCodes/><periods>";
  char buf[512];
  for (int month = 1; month <= 12; ++month) {
    std::snprintf(buf, sizeof buf,
                  "<period><periodNumber>%d</periodNumber><periodDesc>P%d</periodDesc>"
                  "<startDatePeriod>2024-%02d-01</startDatePeriod><endDatePeriod>2024-%02d-28"
                  "</endDatePeriod></period>",
                  month, month, month, month);
    out += buf;
  }
  const std::size_t bookings = kXafBenchLines / 2;
  std::snprintf(buf, sizeof buf,
                "</periods><transactions><linesCount>%zu</linesCount><totalDebit>%zu.00"
                "</totalDebit><totalCredit>%zu.00</totalCredit>",
                kXafBenchLines, bookings * 121, bookings * 121);
  out += buf;
  constexpr std::size_t kJournals = 4;
  std::size_t nr = 0;
  for (std::size_t j = 0; j < kJournals; ++j) {
    std::snprintf(buf, sizeof buf,
                  "<journal><jrnID>J%zu</jrnID><desc>Verkoop</desc><jrnTp>S</jrnTp>", j + 1);
    out += buf;
    for (std::size_t b = 0; b < bookings / kJournals; ++b) {
      ++nr;
      const int month = static_cast<int>(nr % 12) + 1;
      const int day = static_cast<int>(nr % 28) + 1;
      std::snprintf(
          buf, sizeof buf,
          "<transaction><nr>2024-%07zu</nr><desc>Factuur %zu</desc><periodNumber>%d"
          "</periodNumber><trDt>2024-%02d-%02d</trDt><trLine><nr>1</nr><accID>1300</accID>"
          "<docRef>F%zu</docRef><effDate>2024-%02d-%02d</effDate><amnt>121.00</amnt><amntTp>D"
          "</amntTp><custSupID>D1</custSupID></trLine><trLine><nr>2</nr><accID>8000</accID>"
          "<docRef>F%zu</docRef><effDate>2024-%02d-%02d</effDate><desc>Omzet</desc><amnt>121.00</"
          "amnt><amntTp>C"
          "</amntTp></trLine></transaction>",
          nr, nr, month, month, day, nr, month, day, nr, month, day);
      out += buf;
    }
    out += "</journal>";
  }
  out += "</transactions></company></auditfile>";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file = make_xaf_file();
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    std::ofstream(argv[2], std::ios::binary) << file;
    return 0;
  }
  std::size_t events = 0;
  bool bare_ok = true;
  const double bare_ms = tallvane::bench::best_run_ms(kXafBenchRuns, [&] {
    tallvane::core::xml::Reader reader(file);
    events = 0;
    for (;;) {
      const tallvane::core::xml::Event* event = reader.next();
      if (event == nullptr) {
        bare_ok = false;
        break;
      }
      if (event->kind == tallvane::core::xml::EventKind::EndOfInput) break;
      ++events;
    }
  });
  const double bare_peak = tallvane::bench::peak_rss_mib();
  // The records alone, each booking dropped as it is read, no conversion:
  // where the time goes.
  struct CountingSink final : tallvane::xaf::XafBookingSink {
    std::size_t transactions = 0;
    void transaction_read(tallvane::xaf::XafTransaction&,
                          const tallvane::xaf::XafJournal&) override {
      ++transactions;
    }
    void journal_read(tallvane::xaf::XafJournal&) override {}
  };
  std::size_t transactions = 0;
  const double records_ms = tallvane::bench::best_run_ms(kXafBenchRuns, [&] {
    CountingSink sink;
    auto document = tallvane::xaf::read_xaf32_document(file, &sink);
    transactions = document ? sink.transactions : 0;
  });
  std::size_t lines = 0;
  std::string error;
  const long faults_before = minor_faults();
  const double read_ms = tallvane::bench::best_run_ms(kXafBenchRuns, [&] {
    auto read = tallvane::xaf::parse_xaf32_auditfile(file);
    if (!read) {
      error = read.error().message;
      return;
    }
    lines = 0;
    for (const auto& t : read->transactions) lines += t.lines.size();
  });
  const double read_peak = tallvane::bench::peak_rss_mib();
  // Filling fresh memory costs a page fault per 4 KiB: a share of the time
  // that depends on the machine and on what the allocator kept.
  const long read_faults = (minor_faults() - faults_before) / kXafBenchRuns;
  if (!bare_ok || !error.empty() || lines != kXafBenchLines || transactions != kXafBenchLines / 2) {
    std::fprintf(stderr, "xaf_read_bench: the file did not read: %s (%zu lines)\n", error.c_str(),
                 lines);
    return 1;
  }
  const double ratio = read_ms / bare_ms;
  std::printf(
      "XAF 3.2 read: %zu lines, %.1f MB: parsed audit file %8.1f ms, bare pull read (%zu events) "
      "%8.1f ms, ratio %5.2f; records alone %.1f ms; peak RSS %.0f MiB after "
      "the bare read, %.0f MiB "
      "after the parsed read; %ld page faults per parsed read\n",
      lines, static_cast<double>(file.size()) / 1e6, read_ms, events, bare_ms, ratio, records_ms,
      bare_peak, read_peak, read_faults);
  tallvane::bench::goal_at_most("parsed audit file / bare pull read", ratio, kXafBenchGoal, 2, "x");
  return tallvane::bench::goals_exit_status();
}
