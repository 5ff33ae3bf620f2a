#include "import_export/bank/csv_bank.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "import_export/bank/text_party.hpp"
#include "import_export/csv_import.hpp"

namespace tallvane::import_export::bank {

namespace {

struct CsvBankField {
  std::string text;
};

// One record: the fields of one line, or of several when a quoted field holds
// line breaks. `line` is the number of its first physical line.
struct CsvBankRecord {
  std::size_t line = 0;
  std::vector<CsvBankField> fields;
  bool blank = false;
};

// Surrounding white space, then any double quotes at both ends: unquoted
// fields still arrive with stray quotes ("abc" after a space, or a lone quote).
std::string strip_csv_bank_quotes(std::string_view raw) {
  std::string_view t = core::trim(raw);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

// Reads the records of `content` one by one (RFC 4180: a field that starts
// with a double quote, after blanks, runs to the closing quote; a doubled
// quote inside stands for one; separators and line breaks inside stay).
class CsvBankScanner {
 public:
  CsvBankScanner(std::string_view content, char delimiter)
      : content_(content), delimiter_(delimiter) {}

  bool at_end() const { return pos_ >= content_.size(); }

  storage::Result<CsvBankRecord> next() {
    CsvBankRecord record;
    record.line = line_;
    const std::size_t record_start = pos_;
    bool any_quoted = false;
    for (;;) {
      CsvBankField field;
      std::size_t look = pos_;
      while (look < content_.size() &&
             (content_[look] == ' ' || (content_[look] == '\t' && delimiter_ != '\t'))) {
        ++look;
      }
      if (look < content_.size() && content_[look] == '"') {
        any_quoted = true;
        pos_ = look + 1;
        for (;;) {
          if (pos_ >= content_.size()) {
            return storage::fail(storage::DomainError::import(
                fmt::format("Line {}: unterminated quoted field", record.line)));
          }
          const char c = content_[pos_];
          if (c == '"') {
            if (pos_ + 1 < content_.size() && content_[pos_ + 1] == '"') {
              field.text.push_back('"');
              pos_ += 2;
              continue;
            }
            ++pos_;
            break;
          }
          if (c == '\n') ++line_;
          field.text.push_back(c);
          ++pos_;
        }
        // Text between the closing quote and the separator is kept, blanks trimmed.
        const std::size_t rest_start = pos_;
        while (pos_ < content_.size() && content_[pos_] != delimiter_ && content_[pos_] != '\n') {
          ++pos_;
        }
        field.text += core::trim(content_.substr(rest_start, pos_ - rest_start));
      } else {
        const std::size_t start = pos_;
        while (pos_ < content_.size() && content_[pos_] != delimiter_ && content_[pos_] != '\n') {
          ++pos_;
        }
        field.text = strip_csv_bank_quotes(content_.substr(start, pos_ - start));
      }
      record.fields.push_back(std::move(field));
      if (pos_ < content_.size() && content_[pos_] == delimiter_) {
        ++pos_;
        continue;
      }
      const std::size_t record_end = pos_;
      if (pos_ < content_.size()) {  // the line feed
        ++pos_;
        ++line_;
      }
      record.blank = !any_quoted &&
                     core::trim(content_.substr(record_start, record_end - record_start)).empty();
      return record;
    }
  }

 private:
  std::string_view content_;
  char delimiter_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

const std::string* csv_bank_column(const CsvBankRecord& record, std::uint32_t column) {
  if (column >= record.fields.size()) return nullptr;
  return &record.fields[column].text;
}

storage::DomainError csv_bank_missing_column(const CsvBankRecord& record, std::uint32_t column) {
  return storage::DomainError::import(
      fmt::format("Line {}: column {} not found", record.line, column));
}

std::optional<std::string> csv_bank_optional_column(const CsvBankRecord& record,
                                                    std::optional<std::uint32_t> column) {
  if (!column) return std::nullopt;
  const std::string* text = csv_bank_column(record, *column);
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

// The direction words of the Dutch exports, in any case.
std::optional<CreditDebit> csv_bank_direction_word(std::string_view word) {
  static constexpr std::array<std::string_view, 4> kDebit = {"d", "af", "debet", "debit"};
  static constexpr std::array<std::string_view, 3> kCredit = {"c", "bij", "credit"};
  for (std::string_view w : kDebit) {
    if (core::equals_ignore_ascii_case(word, w)) return CreditDebit::Debit;
  }
  for (std::string_view w : kCredit) {
    if (core::equals_ignore_ascii_case(word, w)) return CreditDebit::Credit;
  }
  return std::nullopt;
}

// Up to `max_digits` ASCII digits at text[pos], at least `min_digits`.
std::optional<unsigned> read_csv_date_number(std::string_view text, std::size_t& pos,
                                             std::size_t min_digits, std::size_t max_digits) {
  unsigned value = 0;
  std::size_t n = 0;
  while (n < max_digits && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
    ++n;
  }
  if (n < min_digits) return std::nullopt;
  return value;
}

// Whether `digits` is 1 to 3 digits followed by groups of `separator` and
// exactly three digits, with at least one group ("1.034", "12,500,000").
bool csv_bank_grouped_digits(std::string_view digits, char separator) {
  std::size_t groups = 0;
  std::size_t run = 0;
  for (const char c : digits) {
    if (c >= '0' && c <= '9') {
      ++run;
      continue;
    }
    if (c != separator) return false;
    if (run == 0 || (groups == 0 ? run > 3 : run != 3)) return false;
    ++groups;
    run = 0;
  }
  return groups > 0 && run == 3;
}

// The amount as the decimal reader takes it: a thousands separator (the other
// one of "." and "," that groups three digits) dropped, a decimal comma made a
// point. Anything else only has its commas made points, so the reader's error
// quotes what it was given.
std::string csv_bank_amount_text(std::string_view raw) {
  std::string_view body = raw;
  std::string sign;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    sign.assign(1, body.front());
    body.remove_prefix(1);
  }
  const std::size_t last_point = body.rfind('.');
  const std::size_t last_comma = body.rfind(',');
  std::optional<char> decimal;
  std::optional<char> grouping;
  if (last_point != std::string_view::npos && last_comma != std::string_view::npos) {
    decimal = last_point > last_comma ? '.' : ',';
    grouping = *decimal == '.' ? ',' : '.';
  } else if (last_point != std::string_view::npos && body.find('.') != last_point) {
    grouping = '.';
  } else if (last_comma != std::string_view::npos && body.find(',') != last_comma) {
    grouping = ',';
  }
  if (grouping) {
    const std::size_t decimal_at =
        decimal ? (*decimal == '.' ? last_point : last_comma) : std::string_view::npos;
    const std::string_view whole = body.substr(0, decimal_at);
    if (csv_bank_grouped_digits(whole, *grouping)) {
      std::string out = sign;
      for (const char c : whole) {
        if (c != *grouping) out.push_back(c);
      }
      if (decimal_at != std::string_view::npos) {
        out.push_back('.');
        out.append(body.substr(decimal_at + 1));
      }
      return out;
    }
  }
  std::string out(raw);
  for (char& c : out) {
    if (c == ',') c = '.';
  }
  return out;
}

// The description of a line: the profile's column, or the columns the
// file's heading titled (`titled`; with description_titles the first is
// required), non-empty texts joined by a blank; no titled column gives the
// empty text. Null when a required column is missing; `missing` names it.
const std::string* csv_bank_description(const CsvBankRecord& record, const BankCsvProfile& profile,
                                        const std::optional<std::vector<std::uint32_t>>& titled,
                                        std::string& joined, std::uint32_t& missing) {
  if (!titled) {
    missing = profile.description_column;
    return csv_bank_column(record, profile.description_column);
  }
  joined.clear();
  if (profile.field_titles.description.empty() && !titled->empty()) {
    missing = titled->front();
    if (csv_bank_column(record, titled->front()) == nullptr) return nullptr;
  }
  // A part of only blanks (Rabobank writes " " in an empty one) adds nothing.
  for (const std::uint32_t column : *titled) {
    const std::string* text = csv_bank_column(record, column);
    if (text == nullptr || core::trim(*text).empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += *text;
  }
  return &joined;
}

// The columns of the heading `heading` that hold the profile's description
// titles, in the titles' order; none unless it holds the first.
std::vector<std::uint32_t> csv_bank_titled_description(const CsvBankRecord& heading,
                                                       const BankCsvProfile& profile) {
  std::vector<std::uint32_t> columns;
  for (std::size_t t = 0; t < profile.description_titles.size(); ++t) {
    const std::string_view title = core::trim(profile.description_titles[t]);
    bool found = false;
    for (std::size_t i = 0; i < heading.fields.size() && !found; ++i) {
      if (core::equals_ignore_ascii_case(core::trim(heading.fields[i].text), title)) {
        columns.push_back(static_cast<std::uint32_t>(i));
        found = true;
      }
    }
    if (!found && t == 0) return {};
  }
  return columns;
}

// The column of the heading titled by the first of `titles` it holds.
std::optional<std::uint32_t> csv_bank_titled_column(const CsvBankRecord& heading,
                                                    const std::vector<std::string>& titles) {
  for (const std::string& title : titles) {
    for (std::size_t i = 0; i < heading.fields.size(); ++i) {
      if (core::equals_ignore_ascii_case(core::trim(heading.fields[i].text), core::trim(title))) {
        return static_cast<std::uint32_t>(i);
      }
    }
  }
  return std::nullopt;
}

// What a heading makes of the profile: the layout of its file, and where the
// description stands (unset: the description column).
struct CsvBankHeading {
  BankCsvProfile layout;
  std::optional<std::vector<std::uint32_t>> description;
  std::size_t titled_fields = 0;  // 0: the heading does not hold the profile's titles
};

CsvBankHeading csv_bank_heading(const CsvBankRecord& heading, const BankCsvProfile& profile) {
  CsvBankHeading out{profile, std::nullopt, 0};
  std::vector<std::uint32_t> legacy = csv_bank_titled_description(heading, profile);
  if (!legacy.empty()) out.description = std::move(legacy);
  const CsvFieldTitles& titles = profile.field_titles;
  if (titles.empty()) return out;
  const auto date = csv_bank_titled_column(heading, titles.date);
  const auto amount = csv_bank_titled_column(heading, titles.amount);
  const auto direction = csv_bank_titled_column(heading, titles.credit_debit);
  // A bank's heading names the account it belongs to: a heading without it
  // is another's that shares the common titles ("Date", "Amount").
  const auto own_account = csv_bank_titled_column(heading, titles.own_account);
  if (!date || !amount || (!titles.own_account.empty() && !own_account)) return out;
  if (!profile.amount_is_signed && !titles.credit_debit.empty() && !direction) return out;
  BankCsvProfile& layout = out.layout;
  std::size_t found = 2;
  layout.date_column = *date;
  layout.amount_column = *amount;
  if (!titles.credit_debit.empty()) {
    layout.credit_debit_column = direction;
    found += direction ? 1 : 0;
  }
  const auto take = [&](const std::vector<std::string>& field_titles,
                        std::optional<std::uint32_t>& column) {
    if (field_titles.empty()) return;
    column = csv_bank_titled_column(heading, field_titles);
    found += column ? 1 : 0;
  };
  take(titles.counterparty_name, layout.counterparty_name_column);
  take(titles.counterparty_iban, layout.counterparty_iban_column);
  take(titles.reference, layout.reference_column);
  take(titles.own_account, layout.own_account_column);
  if (!titles.balance_after.empty()) {
    // A titled heading places the balance by its title alone.
    layout.balance_before_column.reset();
    layout.balance_after_column = csv_bank_titled_column(heading, titles.balance_after);
    layout.sequence_column = titles.sequence.empty()
                                 ? std::nullopt
                                 : csv_bank_titled_column(heading, titles.sequence);
  }
  if (!titles.description.empty()) {
    std::vector<std::uint32_t> columns;
    for (const std::string& title : titles.description) {
      const auto column = csv_bank_titled_column(heading, {title});
      if (column && std::ranges::find(columns, *column) == columns.end()) {
        columns.push_back(*column);
      }
    }
    found += columns.empty() ? 0 : 1;
    out.description = std::move(columns);
  }
  out.titled_fields = found;
  return out;
}

// The date of a line: its profile's pattern, then the further patterns of a
// file read by its titles (`titled`); the error is that of the first.
std::expected<core::Date, std::string> csv_bank_date(std::string_view text,
                                                     const BankCsvProfile& profile, bool titled) {
  auto date = parse_date_with_format(text, profile.date_format);
  if (date || !titled) return date;
  for (const std::string& format : profile.field_titles.date_formats) {
    if (auto other = parse_date_with_format(text, format)) return other;
  }
  return date;
}

storage::Result<BankEntry> read_csv_bank_entry(
    const CsvBankRecord& record, const BankCsvProfile& profile,
    const std::optional<std::vector<std::uint32_t>>& titled, bool by_titles) {
  const std::string* date_text = csv_bank_column(record, profile.date_column);
  if (date_text == nullptr)
    return storage::fail(csv_bank_missing_column(record, profile.date_column));
  auto date = csv_bank_date(*date_text, profile, by_titles);
  if (!date) {
    return storage::fail(storage::DomainError::import(
        fmt::format("Line {}: invalid date '{}': {}", record.line, csv_excerpt(*date_text),
                    csv_excerpt(date.error()))));
  }

  const std::string* amount_field = csv_bank_column(record, profile.amount_column);
  if (amount_field == nullptr) {
    return storage::fail(csv_bank_missing_column(record, profile.amount_column));
  }
  const std::string amount_text = csv_bank_amount_text(*amount_field);
  auto amount = core::Decimal::parse(amount_text);
  if (!amount) {
    return storage::fail(storage::DomainError::import(
        fmt::format("Line {}: invalid amount '{}': {}", record.line, csv_excerpt(amount_text),
                    csv_excerpt(amount.error()))));
  }

  CreditDebit direction = CreditDebit::Credit;
  if (profile.amount_is_signed) {
    direction = amount->is_negative() ? CreditDebit::Debit : CreditDebit::Credit;
  } else {
    // A line whose direction cannot be read must not be booked as money received.
    if (!profile.credit_debit_column) {
      return storage::fail(storage::DomainError::import(
          fmt::format("Line {}: no credit/debit column in the profile", record.line)));
    }
    const std::string* word = csv_bank_column(record, *profile.credit_debit_column);
    if (word == nullptr) {
      return storage::fail(csv_bank_missing_column(record, *profile.credit_debit_column));
    }
    auto read = csv_bank_direction_word(*word);
    if (!read) {
      return storage::fail(storage::DomainError::import(
          fmt::format("Line {}: invalid credit/debit '{}'", record.line, *word)));
    }
    direction = *read;
  }

  std::string joined;
  std::uint32_t missing = 0;
  const std::string* description = csv_bank_description(record, profile, titled, joined, missing);
  if (description == nullptr) return storage::fail(csv_bank_missing_column(record, missing));

  BankEntry entry;
  entry.date = *date;
  entry.amount = amount->abs();
  entry.credit_debit = direction;
  entry.description = *description;
  entry.counterparty_name = csv_bank_optional_column(record, profile.counterparty_name_column);
  entry.counterparty_iban = csv_bank_optional_column(record, profile.counterparty_iban_column);
  entry.reference = csv_bank_optional_column(record, profile.reference_column);
  if (profile.party_from_text) read_party_from_text(entry);
  return entry;
}

// A line reads as data when its date or its amount column reads as such; a
// heading has neither (a data line with a bad date still fails as data).
bool csv_bank_reads_as_data(const CsvBankRecord& record, const BankCsvProfile& profile) {
  const std::string* date_text = csv_bank_column(record, profile.date_column);
  if (date_text != nullptr && parse_date_with_format(*date_text, profile.date_format)) return true;
  const std::string* amount_text = csv_bank_column(record, profile.amount_column);
  return amount_text != nullptr && core::Decimal::parse(csv_bank_amount_text(*amount_text));
}

// A banner above the heading ("KNAB EXPORT;;;;"): only the first field filled.
bool csv_bank_is_banner(const CsvBankRecord& record) {
  if (record.fields.empty() || record.fields.front().text.empty()) return false;
  for (std::size_t i = 1; i < record.fields.size(); ++i) {
    if (!record.fields[i].text.empty()) return false;
  }
  return true;
}

std::uint32_t csv_bank_columns_needed(const BankCsvProfile& profile) {
  std::uint32_t last =
      std::max({profile.date_column, profile.amount_column, profile.description_column});
  if (!profile.amount_is_signed && profile.credit_debit_column) {
    last = std::max(last, *profile.credit_debit_column);
  }
  // A column out of range (a bad stored row) stays out of range.
  return last == std::numeric_limits<std::uint32_t>::max() ? last : last + 1;
}

// The number of fields of the first line that is not blank, read with `delimiter`.
std::size_t csv_bank_first_width(std::string_view content, char delimiter) {
  CsvBankScanner scanner(content, delimiter);
  while (!scanner.at_end()) {
    auto record = scanner.next();
    if (!record) return 0;
    if (!record->blank) return record->fields.size();
  }
  return 0;
}

// Whether one of the first two lines read with `delimiter` (a banner, then
// the heading) holds the profile's field titles.
bool csv_bank_titled_with(std::string_view content, const BankCsvProfile& profile,
                          char delimiter) {
  CsvBankScanner scanner(content, delimiter);
  for (std::size_t lines = 0; lines < 2 && !scanner.at_end();) {
    auto record = scanner.next();
    if (!record) return false;
    if (record->blank) continue;
    ++lines;
    if (csv_bank_heading(*record, profile).titled_fields > 0) return true;
  }
  return false;
}

// The separator whose heading holds the profile's titles; else the profile's
// separator, unless the file's first line shows another one of the usual
// three that gives the columns the profile reads.
char csv_bank_delimiter_of(std::string_view content, const BankCsvProfile& profile) {
  if (profile.has_header && !profile.field_titles.empty()) {
    for (const char candidate : {profile.delimiter, ',', ';', '\t'}) {
      if (csv_bank_titled_with(content, profile, candidate)) return candidate;
    }
  }
  const std::size_t needed = csv_bank_columns_needed(profile);
  if (csv_bank_first_width(content, profile.delimiter) >= needed) return profile.delimiter;
  for (const char other : {',', ';', '\t'}) {
    if (other == profile.delimiter) continue;
    if (csv_bank_first_width(content, other) >= needed) return other;
  }
  return profile.delimiter;
}

// The code points of Windows-1252's 0x80-0x9F; 0 where it defines none.
constexpr std::array<std::uint16_t, 32> kWindows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

BankCsvProfile default_csv_profile() {
  BankCsvProfile p;
  p.delimiter = ',';
  p.has_header = true;
  p.date_column = 0;
  p.date_format = "%Y-%m-%d";
  p.amount_column = 1;
  p.description_column = 2;
  p.counterparty_name_column = 3;
  p.counterparty_iban_column = 4;
  p.amount_is_signed = true;
  return p;
}

std::int64_t profile_header_lines(const BankCsvProfile& profile) {
  return profile.has_header ? 1 : 0;
}

void set_profile_header_lines(BankCsvProfile& profile, std::int64_t stored) {
  profile.has_header = stored > 0;
}

std::string bank_csv_text(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else if (b < 0xA0 && kWindows1252High[b - 0x80] != 0) {
      core::append_utf8(out, kWindows1252High[b - 0x80]);
    } else {
      core::append_utf8(out, b);
    }
  }
  return out;
}

std::expected<core::Date, std::string> parse_date_with_format(std::string_view text,
                                                              std::string_view format) {
  std::optional<unsigned> year;
  std::optional<unsigned> month;
  std::optional<unsigned> day;
  std::size_t pos = 0;
  for (std::size_t f = 0; f < format.size(); ++f) {
    if (format[f] == '%' && f + 1 < format.size()) {
      const char spec = format[++f];
      if (spec == '%') {
        if (pos >= text.size() || text[pos] != '%') {
          return std::unexpected("input does not match the format");
        }
        ++pos;
        continue;
      }
      std::optional<unsigned> value;
      if (spec == 'Y') {
        value = read_csv_date_number(text, pos, 4, 4);
        year = value;
      } else if (spec == 'm') {
        value = read_csv_date_number(text, pos, 1, 2);
        month = value;
      } else if (spec == 'd') {
        value = read_csv_date_number(text, pos, 1, 2);
        day = value;
      } else {
        return std::unexpected(fmt::format("unsupported format item %{}", spec));
      }
      if (!value) return std::unexpected("input does not match the format");
      continue;
    }
    if (pos >= text.size() || text[pos] != format[f]) {
      return std::unexpected("input does not match the format");
    }
    ++pos;
  }
  if (pos != text.size()) return std::unexpected("trailing input");
  if (!year || !month || !day) return std::unexpected("the format lacks a year, month or day");
  auto date = core::Date::from_ymd(static_cast<std::int32_t>(*year), *month, *day);
  if (!date) return std::unexpected("no such date");
  return *date;
}

namespace {

// A balance column's value of a line; none when absent or not a number.
std::optional<core::Decimal> csv_bank_balance(const CsvBankRecord& record,
                                              std::optional<std::uint32_t> column) {
  const std::optional<std::string> text = csv_bank_optional_column(record, column);
  if (!text) return std::nullopt;
  auto value = core::Decimal::parse(csv_bank_amount_text(*text));
  if (!value) return std::nullopt;
  return *value;
}

// The balances a file writes beside one line.
struct CsvLineBalance {
  std::optional<core::Decimal> before;
  std::optional<core::Decimal> after;
  std::optional<std::uint64_t> sequence;
};

// The bank's sequence number of a line: 1 to 19 digits.
std::optional<std::uint64_t> csv_bank_sequence(const CsvBankRecord& record,
                                               std::optional<std::uint32_t> column) {
  const std::optional<std::string> text = csv_bank_optional_column(record, column);
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Opening and closing balance of a statement from its lines' balances: the
// oldest line's balance before it (or its balance after it less its amount)
// and the newest line's balance after it. Oldest and newest come from the
// bank's sequence numbers where every line has one, else from the dates, the
// file order among equal dates: a file written newest first has falling
// dates. Left unset when a line lacks its balance or the order cannot be told
// (several lines all of one date, or numbers or dates both rising and
// falling).
void set_csv_statement_balances(BankStatement& statement,
                                const std::vector<CsvLineBalance>& balances) {
  const std::vector<BankEntry>& entries = statement.entries;
  if (entries.empty() || balances.size() != entries.size()) return;
  const bool numbered = std::ranges::all_of(
      balances, [](const CsvLineBalance& b) { return b.sequence.has_value(); });
  bool rises = false;
  bool falls = false;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (numbered) {
      if (*balances[i - 1].sequence == *balances[i].sequence) return;  // no order among them
      rises = rises || *balances[i - 1].sequence < *balances[i].sequence;
      falls = falls || *balances[i].sequence < *balances[i - 1].sequence;
    } else {
      rises = rises || entries[i - 1].date < entries[i].date;
      falls = falls || entries[i].date < entries[i - 1].date;
    }
  }
  if (rises == falls && entries.size() > 1) return;
  const std::size_t oldest = falls ? entries.size() - 1 : 0;
  const std::size_t newest = falls ? 0 : entries.size() - 1;
  std::optional<core::Decimal> opening = balances[oldest].before;
  if (!balances[oldest].before.has_value() && balances[oldest].after) {
    const BankEntry& first = entries[oldest];
    opening = first.credit_debit == CreditDebit::Credit
                  ? balances[oldest].after->checked_sub(first.amount)
                  : balances[oldest].after->checked_add(first.amount);
  }
  if (!opening || !balances[newest].after) return;
  for (const CsvLineBalance& b : balances) {
    if (!b.after) return;  // a line without its balance: the file's balances are not whole
  }
  statement.opening_balance = *opening;
  statement.opening_balance_given = true;
  statement.closing_balance = *balances[newest].after;
  statement.closing_balance_given = true;
}

}  // namespace

std::optional<std::string> dutch_iban_of_account_number(std::string_view number,
                                                        std::string_view bank_code) {
  if (number.size() < 9 || number.size() > 10 || bank_code.empty()) return std::nullopt;
  if (!std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }) ||
      std::ranges::all_of(number, [](char c) { return c == '0'; })) {
    return std::nullopt;  // no number, or none that names an account
  }
  const std::string bban =
      std::string(bank_code) + std::string(10 - number.size(), '0') + std::string(number);
  // ISO 13616: the account, then "NL00", letters as 10..35, taken mod 97.
  unsigned remainder = 0;
  for (char c : bban + "NL00") {
    if (c >= 'A' && c <= 'Z') {
      remainder = (remainder * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
    } else if (c >= '0' && c <= '9') {
      remainder = (remainder * 10 + static_cast<unsigned>(c - '0')) % 97;
    } else {
      return std::nullopt;
    }
  }
  return fmt::format("NL{:02}{}", 98 - remainder, bban);
}

storage::Result<BankStatementFile> parse_bank_csv(std::string_view content,
                                                  const BankCsvProfile& profile,
                                                  std::string_view account_iban) {
  auto reading = read_bank_csv(content, profile, account_iban);
  if (!reading) return storage::fail(std::move(reading.error()));
  return std::move(reading->file);
}

storage::Result<CsvBankReading> read_bank_csv(std::string_view content,
                                              const BankCsvProfile& profile,
                                              std::string_view account_iban) {
  // One statement per own account, in order of first appearance (found by a
  // map: a file may name many accounts).
  std::vector<BankStatement> statements;
  std::map<std::string, std::size_t, std::less<>> statement_at;
  auto statement_of = [&](std::string_view own_account) -> BankStatement& {
    if (auto it = statement_at.find(own_account); it != statement_at.end()) {
      return statements[it->second];
    }
    statement_at.emplace(std::string(own_account), statements.size());
    BankStatement& s = statements.emplace_back();
    s.account_iban = std::string(own_account);
    s.currency = "EUR";
    return s;
  };

  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  BankCsvProfile layout = profile;
  layout.delimiter = csv_bank_delimiter_of(content, profile);
  if (!layout.balance_before_column && !layout.balance_after_column) {
    layout.balance_before_column = profile.field_titles.balance_before_column;
    layout.balance_after_column = profile.field_titles.balance_after_column;
    layout.sequence_column = profile.field_titles.sequence_column;
  }
  const std::string& bank_code = profile.field_titles.own_account_bank_code;
  std::vector<std::vector<CsvLineBalance>> balances;
  CsvBankScanner scanner(content, layout.delimiter);
  // Above the data: a banner, then one heading; neither is ever a line that
  // reads as data, so a file without them keeps its first line.
  bool data_started = !layout.has_header;
  bool heading_seen = false;
  std::optional<std::vector<std::uint32_t>> titled_description;
  std::size_t titled_fields = 0;
  while (!scanner.at_end()) {
    auto record = scanner.next();
    if (!record) return storage::fail(std::move(record.error()));
    if (record->blank) continue;
    if (!data_started) {
      if (!csv_bank_reads_as_data(*record, layout)) {
        if (!heading_seen && csv_bank_is_banner(*record)) continue;
        if (!heading_seen) {
          heading_seen = true;
          CsvBankHeading heading = csv_bank_heading(*record, layout);
          layout = std::move(heading.layout);
          titled_description = std::move(heading.description);
          titled_fields = heading.titled_fields;
          continue;
        }
      }
      data_started = true;
    }
    auto entry = read_csv_bank_entry(*record, layout, titled_description, titled_fields > 0);
    if (!entry) return storage::fail(std::move(entry.error()));
    const std::optional<std::string> own_account =
        csv_bank_optional_column(*record, layout.own_account_column);
    std::optional<std::string> iban =
        own_account ? dutch_iban_of_account_number(*own_account, bank_code) : std::nullopt;
    if (!iban && own_account) iban = own_account;
    BankStatement& statement = statement_of(iban ? std::string_view(*iban) : account_iban);
    statement.entries.push_back(std::move(*entry));
    const std::size_t at = static_cast<std::size_t>(&statement - statements.data());
    if (balances.size() <= at) balances.resize(at + 1);
    CsvLineBalance balance{csv_bank_balance(*record, layout.balance_before_column),
                           csv_bank_balance(*record, layout.balance_after_column),
                           csv_bank_sequence(*record, layout.sequence_column)};
    // A layout that writes only the balance before each line (de Volksbank)
    // gives the one after it through the line's own amount.
    if (!balance.after && balance.before && !layout.balance_after_column) {
      const BankEntry& e = statement.entries.back();
      balance.after = e.credit_debit == CreditDebit::Credit ? balance.before->checked_add(e.amount)
                                                            : balance.before->checked_sub(e.amount);
    }
    balances[at].push_back(std::move(balance));
  }
  if (statements.empty()) statement_of(account_iban);

  CsvBankReading reading;
  reading.titled_fields = titled_fields;
  reading.file.source_format = SourceFormat::Csv;
  balances.resize(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    BankStatement& statement = statements[i];
    set_period_from_entries(statement);
    if (layout.balance_before_column || layout.balance_after_column) {
      set_csv_statement_balances(statement, balances[i]);
    }
    reading.file.statements.push_back(std::move(statement));
  }
  return reading;
}

}  // namespace tallvane::import_export::bank
