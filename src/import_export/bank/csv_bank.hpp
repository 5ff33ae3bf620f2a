// import_export::bank CSV reader — reads a bank's CSV export through a bank
// profile (separator, header, column positions, date pattern, how the
// direction is given) into a BankStatementFile: one statement, or one per own
// account when the profile names the own-account column. Fields
// follow RFC 4180: a quoted field keeps its separators, doubled quotes and
// line breaks. Banner and heading lines above the data are recognised by
// their content, never counted: a line that reads as data is data. The first
// bad line fails the whole file with an Import error.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import_export/bank/records.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::import_export::bank {

// The titles under which a bank's heading names each field, in every language
// and layout the bank writes (compared without case and surrounding blanks).
// A field with titles is taken from the heading's column so titled; a
// description takes every column so titled, in the titles' order.
struct CsvFieldTitles {
  std::vector<std::string> date;
  std::vector<std::string> amount;
  std::vector<std::string> credit_debit;
  std::vector<std::string> description;
  std::vector<std::string> counterparty_name;
  std::vector<std::string> counterparty_iban;
  std::vector<std::string> reference;
  std::vector<std::string> own_account;
  // Further date patterns of the layouts so titled, tried after date_format.
  std::vector<std::string> date_formats;
  // The account's balance after each line, by its title ("Saldo na
  // mutatie"); in a file without such a heading, by the column numbers below
  // (ABN AMRO's start and end balance of each line).
  std::vector<std::string> balance_after;
  std::optional<std::uint32_t> balance_before_column;
  std::optional<std::uint32_t> balance_after_column;
  // The bank's sequence number of each line ("Volgnr"), which orders lines
  // of one day; by title, or by the column number in a file without heading.
  std::vector<std::string> sequence;
  std::optional<std::uint32_t> sequence_column;
  // The bank code ("ABNA") of the IBAN that an own account written as the
  // bank's old account number (9 or 10 digits) converts to.
  std::string own_account_bank_code;

  bool empty() const { return date.empty() && amount.empty() && description.empty(); }
};

// The layout of one bank's CSV export. Columns count from 0.
struct BankCsvProfile {
  char delimiter = ',';
  // The file may start with a heading (and a banner above it, such as Knab's
  // "KNAB EXPORT"); both are told from data by their content.
  bool has_header = true;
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
  // The company's own account of the line ("Rekening" in ING's export), for
  // exports that hold several own accounts in one file.
  std::optional<std::uint32_t> own_account_column;
  // The heading titles of the description columns, in order ("Omschrijving-1",
  // "Omschrijving-2", ... of Rabobank's export). A file whose heading holds
  // the first title takes its description from the columns so titled (the
  // first required, the others where the heading has them), their non-empty
  // texts joined by a blank; a file without it reads description_column.
  std::vector<std::string> description_titles;
  // The titles of the bank's headings (the built-in profiles'); none for a
  // user's profile. A heading that holds the date, amount and own-account
  // titles (and the direction title of an unsigned layout) gives the columns
  // of its file:
  // each field with titles from its titled column, absent when the heading
  // has none of them, every other field from its column number. A file
  // without such a heading reads the column numbers.
  CsvFieldTitles field_titles;
  // The account's balance before and after each line (the built-in
  // profiles' field_titles give them); with them a statement's opening and
  // closing balance are read from its oldest and newest line, told by the
  // bank's sequence number where the file has one.
  std::optional<std::uint32_t> balance_before_column;
  std::optional<std::uint32_t> balance_after_column;
  std::optional<std::uint32_t> sequence_column;
  // A line without a name or account column's value reads them from its
  // text where the bank writes them there (read_party_from_text).
  bool party_from_text = true;
};

// Comma, header, date 0 (%Y-%m-%d), amount 1, description 2, counterparty
// name 3 and IBAN 4, no reference, signed amounts.
BankCsvProfile default_csv_profile();

// The `has_header` column of bank_profiles: 0 no heading, any other value a
// heading (earlier versions stored 2 for a banner above it). Read and written
// only through these two.
std::int64_t profile_header_lines(const BankCsvProfile& profile);
void set_profile_header_lines(BankCsvProfile& profile, std::int64_t stored);

// Reads `content` with `profile`; `account_iban` becomes the statement's
// account. With an own-account column, the lines are grouped into one
// statement per own account, in order of first appearance, each keeping the
// file order of its lines; a line whose own-account field is empty or missing
// belongs to `account_iban`. A file without lines gives one empty statement of
// `account_iban`. A UTF-8 byte-order mark is skipped. When the profile's separator
// does not give the first line the columns the profile reads and one of
// ",", ";" or TAB does, the file's own separator is used (ING exports either).
// With `has_header`, lines above the first data line that do not read as data
// (their date column is no date) are dropped: a banner (only its first field
// filled) and one heading, whose titles place the description where the
// profile names its titles. Amounts may carry a thousands separator: the other
// one of "." and "," grouping three digits ("-1.034,75", "1,250.00").
// Failures (Import): "Line {}: column {} not found", "Line {}:
// invalid date '{}': {}", "Line {}: invalid amount '{}': {}", "Line {}:
// invalid credit/debit '{}'", "Line {}: no credit/debit column in the
// profile", "Line {}: unterminated quoted field". Line numbers count every
// physical line of the file from 1.
storage::Result<BankStatementFile> parse_bank_csv(std::string_view content,
                                                  const BankCsvProfile& profile,
                                                  std::string_view account_iban);

// parse_bank_csv, and how many fields the file's heading named by the
// profile's field titles (0: read by the column numbers).
struct CsvBankReading {
  BankStatementFile file;
  std::size_t titled_fields = 0;
};
storage::Result<CsvBankReading> read_bank_csv(std::string_view content,
                                              const BankCsvProfile& profile,
                                              std::string_view account_iban);

// The field titles of the built-in profile `profile_id`; empty for any other id.
CsvFieldTitles builtin_csv_field_titles(std::string_view profile_id);

// The IBAN of a Dutch account number of bank `bank_code` ("ABNA"): NL, the
// ISO 13616 check digits, the code and the number padded to 10 digits. None
// unless `number` is 9 or 10 digits, not all of them 0.
std::optional<std::string> dutch_iban_of_account_number(std::string_view number,
                                                        std::string_view bank_code);

// Reads a date that must match `format` as a whole: %Y four digits, %m and %d
// one or two digits, %% a percent sign, anything else itself.
std::expected<core::Date, std::string> parse_date_with_format(std::string_view text,
                                                              std::string_view format);

// The text of an uploaded CSV file: the bytes themselves when they are UTF-8,
// else the bytes read as Windows-1252 (the banks' single-byte exports), as
// UTF-8. Bytes that Windows-1252 leaves undefined keep their Latin-1 meaning.
std::string bank_csv_text(std::string_view bytes);

}  // namespace tallvane::import_export::bank
