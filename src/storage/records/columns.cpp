/*
 * Turns database values into typed fields and optional fields back into bound parameters. The
 * readers look a column up by name and test which kind the variant holds; they never convert
 * between kinds, so a number stored as text does not satisfy an integer reader. They differ in
 * what they do with absence: the required and optional forms fail through the shared missing()
 * error, the tolerant forms fold every problem into nullopt. parse_date works on text already read
 * from a row and reports plain strings, which the caller wraps in its own error.
 */
#include "storage/records/columns.hpp"

#include <fmt/format.h>

#include <variant>

namespace tallvane::storage::columns {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads between min and max digits at `pos`; nullopt when none is there.
std::optional<std::uint32_t> digits(std::string_view text, std::size_t& pos, std::size_t min,
                                    std::size_t max) {
  std::size_t n = 0;
  std::uint32_t value = 0;
  while (pos < text.size() && n < max && is_digit(text[pos])) {
    value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    ++pos;
    ++n;
  }
  if (n < min) return std::nullopt;
  return value;
}

constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// One message covers both an absent column and a value of the wrong kind, so the text alone does
// not tell which it was.
DomainError missing(std::string_view column) {
  return DomainError::storage(fmt::format("Missing or unreadable column in DB row: {}", column));
}

}  // namespace

std::expected<core::Date, std::string> parse_date(std::string_view text) {
  std::size_t pos = 0;
  auto field = [&](std::size_t min, std::size_t max) -> std::expected<std::uint32_t, std::string> {
    if (pos >= text.size()) return std::unexpected(std::string(kTooShort));
    auto v = digits(text, pos, min, max);
    if (!v) {
      // "202" stops at the end of the text and is too short; "20a4" stops at the letter and is
      // invalid.
      return std::unexpected(std::string(pos >= text.size() ? kTooShort : kInvalid));
    }
    return *v;
  };
  auto dash = [&]() -> std::expected<void, std::string> {
    if (pos >= text.size()) return std::unexpected(std::string(kTooShort));
    if (text[pos] != '-') return std::unexpected(std::string(kInvalid));
    ++pos;
    return {};
  };
  auto year = field(4, 4);
  if (!year) return std::unexpected(year.error());
  // A fifth year digit, as in "20245-01-01", is reported as out of range; without this test dash()
  // would call it an invalid character.
  if (pos < text.size() && is_digit(text[pos])) return std::unexpected(std::string(kOutOfRange));
  if (auto d = dash(); !d) return std::unexpected(d.error());
  auto month = field(1, 2);
  if (!month) return std::unexpected(month.error());
  if (auto d = dash(); !d) return std::unexpected(d.error());
  auto day = field(1, 2);
  if (!day) return std::unexpected(day.error());
  // Text after the day is refused, so "2024-01-31 00:00" fails, and so does a third day digit.
  if (pos < text.size()) return std::unexpected(std::string(kTooLong));
  auto date = core::Date::from_ymd(static_cast<std::int32_t>(*year), *month, *day);
  if (!date) return std::unexpected(std::string(kOutOfRange));
  return *date;
}

// NULL fails here as well, since it is not text.
Result<std::string> required_text(const Row& row, std::string_view column) {
  const Value* v = row.find(column);
  if (v == nullptr) return fail(missing(column));
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return fail(missing(column));
}

Result<std::int64_t> required_int(const Row& row, std::string_view column) {
  const Value* v = row.find(column);
  if (v == nullptr) return fail(missing(column));
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  return fail(missing(column));
}

Result<std::optional<std::string>> optional_text(const Row& row, std::string_view column) {
  const Value* v = row.find(column);
  if (v == nullptr) return fail(missing(column));
  if (std::holds_alternative<Null>(*v)) return std::optional<std::string>();
  if (const auto* s = std::get_if<std::string>(v)) return std::optional<std::string>(*s);
  return fail(missing(column));
}

std::optional<std::string> tolerant_text(const Row& row, std::string_view column) {
  const Value* v = row.find(column);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> tolerant_int(const Row& row, std::string_view column) {
  const Value* v = row.find(column);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  return std::nullopt;
}

// Unreadable decimal text looks the same as NULL to the caller, and so does a number stored as an
// integer.
std::optional<core::Decimal> tolerant_decimal(const Row& row, std::string_view column) {
  auto text = tolerant_text(row, column);
  if (!text) return std::nullopt;
  auto d = core::Decimal::parse(*text);
  if (!d) return std::nullopt;
  return *d;
}

// Only an absent value becomes NULL; an empty string is bound as text.
Value optional_value(const std::optional<std::string>& v) {
  if (!v) return Null{};
  return *v;
}

Value optional_value(const std::optional<core::Decimal>& v) {
  if (!v) return Null{};
  return v->to_string();
}

// An absent value and "DESC" in capitals both give ASC, because only the exact text "desc"
// matches.
std::string_view sort_direction(const std::optional<std::string>& sort_dir) {
  return sort_dir == "desc" ? "DESC" : "ASC";
}

std::optional<std::string> string_at(const Row& row, std::size_t i) {
  if (const auto* s = std::get_if<std::string>(&row.at(i))) return *s;
  return std::nullopt;
}

}  // namespace tallvane::storage::columns
