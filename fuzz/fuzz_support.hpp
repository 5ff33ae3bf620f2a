// Fuzz targets: one function per parser that feeds it the bytes as the server
// does and checks what a sound reading must satisfy. The same functions run
// under libFuzzer (fuzz/entry.cpp, `make fuzz`) and replay the kept corpus in
// the ordinary test build (tests/fuzz_replay).
// Thread-safety: the failure handler is set once, before any target runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "import_export/bank/records.hpp"

namespace tallvane::fuzz {

using TargetFunction = int (*)(const std::uint8_t* data, std::size_t size);

struct FuzzTarget {
  std::string_view name;  // also the folder of its corpus: fuzz/corpus/<name>/
  TargetFunction run;
};

// Every target, in a fixed order.
std::span<const FuzzTarget> fuzz_targets();

// What a target does when an invariant fails: by default print and abort (a
// finding for the fuzzer); the replay test records a test failure instead.
using FailureHandler = void (*)(std::string_view what, std::string_view detail);
void set_failure_handler(FailureHandler handler);
void fuzz_check(bool ok, std::string_view what, std::string_view detail = {});

std::string_view as_text(const std::uint8_t* data, std::size_t size);

// A decimal that prints back to text that reads to the same value and scale.
void check_decimal_round_trip(const core::Decimal& value, std::string_view what);
// A date that is a real calendar date and reads back from its own text.
void check_real_date(const core::Date& date, std::string_view what);
// Every amount a valid non-negative decimal, every date real, and the JSON
// answer of the upload writable.
void check_statement_file(const import_export::bank::BankStatementFile& file);

int fuzz_json(const std::uint8_t* data, std::size_t size);
int fuzz_query(const std::uint8_t* data, std::size_t size);
int fuzz_multipart(const std::uint8_t* data, std::size_t size);
int fuzz_xlsx(const std::uint8_t* data, std::size_t size);
int fuzz_decimal(const std::uint8_t* data, std::size_t size);
int fuzz_date(const std::uint8_t* data, std::size_t size);
int fuzz_xml(const std::uint8_t* data, std::size_t size);
int fuzz_mt940(const std::uint8_t* data, std::size_t size);
int fuzz_camt053(const std::uint8_t* data, std::size_t size);
int fuzz_bank_csv(const std::uint8_t* data, std::size_t size);
int fuzz_xaf32(const std::uint8_t* data, std::size_t size);
int fuzz_clair(const std::uint8_t* data, std::size_t size);
int fuzz_csv_import(const std::uint8_t* data, std::size_t size);
int fuzz_base64(const std::uint8_t* data, std::size_t size);
int fuzz_ubl(const std::uint8_t* data, std::size_t size);

}  // namespace tallvane::fuzz
