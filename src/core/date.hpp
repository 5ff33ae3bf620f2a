// core::Date — a calendar date of the proleptic Gregorian calendar, years 1 to
// 9999, written and read as "%Y-%m-%d" (four-digit year, two-digit month and
// day: "2024-02-29"). Within that form, text order is date order, which the
// SQL that compares date columns as text relies on.
// Thread-safety: a plain value type.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tallvane::core {

// 0 to 9 only, whatever the locale.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leap_year(std::int32_t year);
// 28 to 31; 0 for a month outside 1..12.
unsigned days_in_month(std::int32_t year, unsigned month);

class Date {
 public:
  static constexpr std::int32_t kMinYear = 1;
  static constexpr std::int32_t kMaxYear = 9999;

  // 1970-01-01.
  constexpr Date() = default;

  // nullopt unless month is 1..12, the day exists in that month and the year is in range.
  static std::optional<Date> from_ymd(std::int32_t year, std::uint32_t month, std::uint32_t day);
  // Days counted from 1970-01-01 (day 0); nullopt outside the year range.
  static std::optional<Date> from_days(std::int64_t days_since_epoch);

  // Strict "%Y-%m-%d": exactly "YYYY-MM-DD" and a real date. "2024-2-3",
  // " 2024-02-03" and "2024-02-30" are refused.
  static std::optional<Date> parse(std::string_view text);
  // As parse, but month and day may have one or two digits ("2024-2-5").
  static std::optional<Date> parse_lenient(std::string_view text);

  std::int32_t year() const { return year_; }
  unsigned month() const { return month_; }
  unsigned day() const { return day_; }
  std::int64_t days_since_epoch() const;

  // "%Y-%m-%d".
  std::string to_string() const;

  // nullopt when the result leaves the year range.
  std::optional<Date> add_days(std::int64_t days) const;
  // Calendar months; a day past the end of the target month becomes its last
  // day (2024-01-31 plus one month is 2024-02-29; 2024-03-31 minus one is 2024-02-29).
  std::optional<Date> add_months(std::int64_t months) const;
  // Calendar years; February 29 becomes February 28 in a common year.
  std::optional<Date> add_years(std::int64_t years) const;

  Date first_of_month() const { return Date(year_, month_, 1); }
  Date last_of_month() const;
  Date first_of_year() const { return Date(year_, 1, 1); }
  Date last_of_year() const { return Date(year_, 12, 31); }

  // Monday 0, Tuesday 1, ..., Sunday 6.
  unsigned weekday() const;
  // 1 for January 1, up to 365 or 366.
  unsigned day_of_year() const;

  friend constexpr bool operator==(const Date&, const Date&) = default;
  friend constexpr auto operator<=>(const Date&, const Date&) = default;

 private:
  constexpr Date(std::int32_t y, unsigned m, unsigned d)
      : year_(y), month_(static_cast<std::uint8_t>(m)), day_(static_cast<std::uint8_t>(d)) {}

  // Member order makes the defaulted comparison chronological.
  std::int32_t year_ = 1970;
  std::uint8_t month_ = 1;
  std::uint8_t day_ = 1;
};

// to - from in days (negative when `to` is earlier).
std::int64_t days_between(const Date& from, const Date& to);

// The date, or the coded validation text
// "error.invalid_date|year={}&month={}&day={}" (the numbers in decimal, a
// negative year with its minus sign). Callers wrap the text in a validation error.
std::expected<Date, std::string> date_from_ymd(std::int32_t year, std::uint32_t month,
                                               std::uint32_t day);

}  // namespace tallvane::core
