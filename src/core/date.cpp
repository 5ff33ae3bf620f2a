/*
 * Checks, reads, prints and shifts calendar dates, with a day count from 1970-01-01 as the basis
 * for day arithmetic. Text goes through read_number and parse_with into from_ymd, which decides
 * whether the numbers form a real date. Day steps go to the count and back through from_days;
 * month and year steps work on a month index instead and clamp the day. A result outside the year
 * range comes back as nullopt, so the private constructor gets fields already known to be valid.
 */
#include "core/date.hpp"

#include <cstdio>

namespace tallvane::core {
namespace {

// Days from 1970-01-01 to y-m-d, and back (proleptic Gregorian; after H. Hinnant's
// public-domain civil calendar algorithms).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since March 1: for February 29 the month term is (153 * 11 + 2) / 5 = 337, and 337 + 29 -
  // 1 gives 365, the last day of a leap year.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m;
  unsigned d;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing: day 1460 closes the fourth year, and (1460 - 1) / 365
  // gives 3, where a plain 1460 / 365 would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr std::int64_t kMinDays = days_from_civil(Date::kMinYear, 1, 1);
constexpr std::int64_t kMaxDays = days_from_civil(Date::kMaxYear, 12, 31);

// Reads 'min_digits'..'max_digits' digits at text[pos]; advances pos.
std::optional<unsigned> read_number(std::string_view text, std::size_t& pos, std::size_t min_digits,
                                    std::size_t max_digits) {
  unsigned value = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < max_digits && is_ascii_digit(text[pos])) {
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
    ++count;
  }
  if (count < min_digits) return std::nullopt;
  return value;
}

std::optional<Date> parse_with(std::string_view text, std::size_t min_md_digits) {
  std::size_t pos = 0;
  const auto y = read_number(text, pos, 4, 4);
  // The bounds test must come first: the same condition reads the separator and steps past it.
  if (!y || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  const auto m = read_number(text, pos, min_md_digits, 2);
  if (!m || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  const auto d = read_number(text, pos, min_md_digits, 2);
  // Text left over fails, which also catches a third day digit, since read_number stops after two.
  if (!d || pos != text.size()) return std::nullopt;
  return Date::from_ymd(static_cast<std::int32_t>(*y), *m, *d);
}

}  // namespace

bool is_leap_year(std::int32_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(std::int32_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

std::optional<Date> Date::from_ymd(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month)) {
    return std::nullopt;
  }
  return Date(year, month, day);
}

std::optional<Date> Date::from_days(std::int64_t days_since_epoch) {
  // Checked before the conversion, so the year fits the narrowing cast below.
  if (days_since_epoch < kMinDays || days_since_epoch > kMaxDays) return std::nullopt;
  const Civil c = civil_from_days(days_since_epoch);
  return Date(static_cast<std::int32_t>(c.y), c.m, c.d);
}

std::optional<Date> Date::parse(std::string_view text) { return parse_with(text, 2); }

std::optional<Date> Date::parse_lenient(std::string_view text) { return parse_with(text, 1); }

std::int64_t Date::days_since_epoch() const { return days_from_civil(year_, month_, day_); }

std::string Date::to_string() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year_, static_cast<unsigned>(month_),
                static_cast<unsigned>(day_));
  return buf;
}

std::optional<Date> Date::add_days(std::int64_t days) const {
  // Beyond this the result is out of range anyway; the guard keeps the sum from overflowing.
  if (days > kMaxDays - kMinDays || days < kMinDays - kMaxDays) return std::nullopt;
  return from_days(days_since_epoch() + days);
}

std::optional<Date> Date::add_months(std::int64_t months) const {
  constexpr std::int64_t kSpan = (kMaxYear - kMinYear + 1) * std::int64_t{12};
  if (months > kSpan || months < -kSpan) return std::nullopt;
  // Months counted from January of year 0: 2024-01 minus one month is 24287, which splits into
  // year 2023 and month 12.
  const std::int64_t index = std::int64_t{year_} * 12 + (month_ - 1) + months;
  // Rounds down for negative indexes too, so the month stays in 1..12: index -1 gives year -1 and
  // month 12, which the range check then refuses.
  const std::int64_t y = index >= 0 ? index / 12 : (index - 11) / 12;
  const auto m = static_cast<unsigned>(index - y * 12 + 1);
  if (y < kMinYear || y > kMaxYear) return std::nullopt;
  const auto year = static_cast<std::int32_t>(y);
  const unsigned last = days_in_month(year, m);
  return Date(year, m, day_ < last ? day_ : last);
}

std::optional<Date> Date::add_years(std::int64_t years) const {
  // Bounds the factor before the multiplication by 12, which could otherwise overflow.
  if (years > kMaxYear || years < -kMaxYear) return std::nullopt;
  return add_months(years * 12);
}

Date Date::last_of_month() const { return Date(year_, month_, days_in_month(year_, month_)); }

unsigned Date::weekday() const {
  // 1970-01-01 was a Thursday (3 when Monday is 0).
  const std::int64_t w = (days_since_epoch() + 3) % 7;
  // The remainder takes the sign of the dividend: 1969-12-28 is day -4, so w is -1 and becomes 6,
  // a Sunday.
  return static_cast<unsigned>(w < 0 ? w + 7 : w);
}

unsigned Date::day_of_year() const {
  return static_cast<unsigned>(days_since_epoch() - days_from_civil(year_, 1, 1)) + 1;
}

std::int64_t days_between(const Date& from, const Date& to) {
  return to.days_since_epoch() - from.days_since_epoch();
}

std::expected<Date, std::string> date_from_ymd(std::int32_t year, std::uint32_t month,
                                               std::uint32_t day) {
  if (auto date = Date::from_ymd(year, month, day)) return *date;
  return std::unexpected("error.invalid_date|year=" + std::to_string(year) +
                         "&month=" + std::to_string(month) + "&day=" + std::to_string(day));
}

}  // namespace tallvane::core
