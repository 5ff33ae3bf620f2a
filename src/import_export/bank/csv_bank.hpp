// import_export::bank CSV reader — reads a bank's CSV export through a bank
// profile (separator, header, column positions, date pattern, how the
// direction is given) into a BankStatementFile with one statement. Fields
// follow RFC 4180: a quoted field keeps its separators, doubled quotes and
// line breaks. The first bad line fails the whole file with an Import error.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "import_export/bank/records.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::import_export::bank {

// The layout of one bank's CSV export. Columns count from 0.
struct BankCsvProfile {
  char delimiter = ',';
  bool has_header = true;
  // Lines above the header that are dropped with it (Knab's "KNAB EXPORT"
  // line). Stored together with has_header: see profile_header_lines.
  std::uint32_t lines_above_header = 0;
  std::uint32_t date_column = 0;
  std::string date_format = "%Y-%m-%d";  // %Y, %m, %d, %%; other characters stand for themselves
  std::uint32_t amount_column = 1;
  std::uint32_t description_column = 2;
  std::optional<std::uint32_t> counterparty_name_column;
  std::optional<std::uint32_t> counterparty_iban_column;
  std::optional<std::uint32_t> reference_column;
  bool amount_is_signed = true;  // negative is money paid out
  // Required when amount_is_signed is false.
  std::optional<std::uint32_t> credit_debit_column;
};

// Comma, header, date 0 (%Y-%m-%d), amount 1, description 2, counterparty
// name 3 and IBAN 4, no reference, signed amounts.
BankCsvProfile default_csv_profile();

// The `has_header` column of bank_profiles holds the number of lines dropped
// before the data: 0 no header, 1 a header, n a header below n - 1 other
// lines. Read and written only through these two.
std::int64_t profile_header_lines(const BankCsvProfile& profile);
void set_profile_header_lines(BankCsvProfile& profile, std::int64_t stored);

// Reads `content` with `profile`; `account_iban` becomes the statement's
// account. Failures (Import): "Line {}: column {} not found", "Line {}:
// invalid date '{}': {}", "Line {}: invalid amount '{}': {}", "Line {}:
// invalid credit/debit '{}'", "Line {}: no credit/debit column in the
// profile", "Line {}: unterminated quoted field". Line numbers count every
// physical line of the file from 1.
storage::Result<BankStatementFile> parse_bank_csv(std::string_view content,
                                                  const BankCsvProfile& profile,
                                                  std::string_view account_iban);

// Reads a date that must match `format` as a whole: %Y four digits, %m and %d
// one or two digits, %% a percent sign, anything else itself.
std::expected<core::Date, std::string> parse_date_with_format(std::string_view text,
                                                              std::string_view format);

}  // namespace tallvane::import_export::bank
