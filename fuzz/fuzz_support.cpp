/*
 * Holds the table of fuzz targets and the checks they share. Every failed invariant goes through
 * fuzz_check to one process-wide handler, which prints and aborts unless another has been set. The
 * larger checks build on the smaller ones, so a statement file is tested down to its single
 * decimals and dates. A replaced handler may return, so a check has to stay valid after reporting
 * a failure.
 */
#include "fuzz_support.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/json_write.hpp"

namespace tallvane::fuzz {
namespace {

void abort_on_fuzz_failure(std::string_view what, std::string_view detail) {
  // The explicit lengths are needed because a string_view need not end in a null character.
  std::fprintf(stderr, "fuzz invariant failed: %.*s %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Never null, since the setter swaps null for the default; fuzz_check can call it without a test.
FailureHandler g_fuzz_failure_handler = &abort_on_fuzz_failure;

// Keep the 15 in step with the list: an entry too many does not compile, and one too few leaves a
// blank entry with a null function.
constexpr std::array<FuzzTarget, 15> kFuzzTargets{{
    {"json", &fuzz_json},
    {"query", &fuzz_query},
    {"multipart", &fuzz_multipart},
    {"xlsx", &fuzz_xlsx},
    {"decimal", &fuzz_decimal},
    {"date", &fuzz_date},
    {"xml", &fuzz_xml},
    {"mt940", &fuzz_mt940},
    {"camt053", &fuzz_camt053},
    {"bank_csv", &fuzz_bank_csv},
    {"xaf32", &fuzz_xaf32},
    {"clair", &fuzz_clair},
    {"csv_import", &fuzz_csv_import},
    {"base64", &fuzz_base64},
    {"ubl", &fuzz_ubl},
}};

}  // namespace

std::span<const FuzzTarget> fuzz_targets() { return kFuzzTargets; }

void set_failure_handler(FailureHandler handler) {
  // Passing null restores the aborting default.
  g_fuzz_failure_handler = handler ? handler : &abort_on_fuzz_failure;
}

void fuzz_check(bool ok, std::string_view what, std::string_view detail) {
  if (!ok) g_fuzz_failure_handler(what, detail);
}

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  // For empty input the pointer is not used at all, so it may be null. Otherwise the view borrows
  // the bytes and must not outlive them.
  return size == 0 ? std::string_view()
                   : std::string_view(reinterpret_cast<const char*>(data), size);
}

void check_decimal_round_trip(const core::Decimal& value, std::string_view what) {
  const std::string text = value.to_string();
  auto again = core::Decimal::parse(text);
  fuzz_check(again.has_value(), what, "printed decimal does not read: " + text);
  if (!again) return;
  // Scale is compared apart from value: 1.50 has to come back with two decimals, not as 1.5.
  fuzz_check(*again == value && again->scale() == value.scale() && again->to_string() == text, what,
             "printed decimal reads differently: " + text + " -> " + again->to_string());
}

void check_real_date(const core::Date& date, std::string_view what) {
  // Rebuilding from year, month and day catches a date object holding an impossible day, such as
  // 30 February.
  auto same = core::Date::from_ymd(date.year(), date.month(), date.day());
  fuzz_check(same.has_value() && *same == date, what, "not a calendar date: " + date.to_string());
  auto again = core::Date::parse(date.to_string());
  fuzz_check(again.has_value() && *again == date, what,
             "date does not read back: " + date.to_string());
}

void check_statement_file(const import_export::bank::BankStatementFile& file) {
  for (const auto& statement : file.statements) {
    check_decimal_round_trip(statement.opening_balance, "statement opening balance");
    check_decimal_round_trip(statement.closing_balance, "statement closing balance");
    if (statement.from_date) check_real_date(*statement.from_date, "statement from date");
    if (statement.to_date) check_real_date(*statement.to_date, "statement to date");
    for (const auto& entry : statement.entries) {
      check_decimal_round_trip(entry.amount, "entry amount");
      fuzz_check(!entry.amount.is_negative(), "entry amount", "a magnitude must not be negative");
      check_real_date(entry.date, "entry date");
      if (entry.value_date) check_real_date(*entry.value_date, "entry value date");
    }
  }
  // The upload answers with this JSON; writing it must not throw either.
  const std::string answer =
      core::json::dump(import_export::bank::bank_statement_file_to_json(file));
  fuzz_check(!answer.empty(), "statement JSON", "empty answer");
}

}  // namespace tallvane::fuzz
