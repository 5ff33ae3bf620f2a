// core::Timestamp — an instant in UTC (nanoseconds, years 1 to 9999) and its
// text forms: the server's RFC 3339 ("2025-03-01T10:00:00.500+00:00") and
// SQLite's "%Y-%m-%d %H:%M:%S"; plus wall-clock readings (CivilTime) at an
// offset and the offset of the server's zone. Thread-safety: value type and
// thread-safe free functions.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/date.hpp"

namespace tallvane::core {

// a / b rounded towards minus infinity (b > 0), as time arithmetic needs for
// instants before 1970.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A date and a time of day on some wall clock, without a zone.
struct CivilTime {
  Date date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

class Timestamp {
 public:
  // 1970-01-01T00:00:00Z.
  constexpr Timestamp() = default;

  // nullopt outside the year range or for nanos >= 1e9.
  static std::optional<Timestamp> from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  static std::optional<Timestamp> from_unix_millis(std::int64_t millis);
  // A reading of the system clock (every such reading lies within the range).
  static Timestamp from_system(std::chrono::system_clock::time_point tp);
  // Wall-clock time at a UTC offset (seconds east of UTC); nullopt when out of range.
  static std::optional<Timestamp> from_civil(const CivilTime& civil,
                                             std::int32_t offset_seconds = 0);

  static Timestamp min();  // 0001-01-01T00:00:00Z
  static Timestamp max();  // 9999-12-31T23:59:59.999999999Z

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t subsec_nanos() const { return nanos_; }
  // Floor of the milliseconds since 1970-01-01T00:00:00Z.
  std::int64_t unix_millis() const;
  std::chrono::system_clock::time_point to_system() const;

  // nullopt when the result leaves the range.
  std::optional<Timestamp> checked_add(std::chrono::nanoseconds d) const;
  std::optional<Timestamp> checked_add_seconds(std::int64_t seconds) const;
  // As checked_add, but stops at min() or max() instead of failing.
  friend Timestamp operator+(const Timestamp& t, std::chrono::nanoseconds d);
  friend Timestamp operator-(const Timestamp& t, std::chrono::nanoseconds d);

  // The wall-clock reading at a UTC offset (seconds east of UTC).
  CivilTime to_civil(std::int32_t offset_seconds = 0) const;
  Date utc_date() const { return to_civil(0).date; }

  // RFC 3339 in UTC as the server writes it: the fraction only when not zero,
  // in 3, 6 or 9 digits (the fewest that are exact), the offset always
  // "+00:00", never "Z" ("2025-03-01T10:00:00.500+00:00"). Two such texts
  // compare as text in the order of the instants they name.
  std::string to_rfc3339() const;
  // "%Y-%m-%d %H:%M:%S" in UTC; the fraction is dropped.
  std::string to_sqlite() const;

  // Reads an RFC 3339 date-time: "%Y-%m-%d", then "T", "t" or a space, then
  // "HH:MM:SS", an optional "." with one or more digits (beyond nine ignored),
  // then "Z", "z" or "+HH:MM"/"-HH:MM", and nothing after it. The offset is
  // applied. A leap second (":60") and a missing offset are refused.
  static std::optional<Timestamp> parse_rfc3339(std::string_view text);
  // Reads exactly "%Y-%m-%d %H:%M:%S" as UTC.
  static std::optional<Timestamp> parse_sqlite(std::string_view text);

  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  constexpr Timestamp(std::int64_t s, std::uint32_t n) : seconds_(s), nanos_(n) {}

  std::int64_t seconds_ = 0;  // floor of the seconds since the epoch
  std::uint32_t nanos_ = 0;   // 0 .. 999'999'999, always added to seconds_
};

// Signed whole seconds from `from` to `to`, truncated toward zero.
std::int64_t seconds_between(const Timestamp& from, const Timestamp& to);
// Signed whole milliseconds from `from` to `to`, truncated toward zero.
std::int64_t millis_between(const Timestamp& from, const Timestamp& to);

// RFC 3339 with whole seconds in the zone at `offset_seconds`: the wall-clock
// reading there, then "Z" when the offset is zero, else "+HH:MM" or "-HH:MM".
std::string format_rfc3339_at_offset(const Timestamp& t, std::int32_t offset_seconds);

// strftime-like formatting of a wall-clock reading. Understood: %Y (four
// digits), %m, %d, %H, %M, %S (two digits) and %%; every other byte is copied.
// Used for file names and texts in local time ("%Y-%m-%d_%H-%M").
std::string format_civil(const CivilTime& civil, std::string_view pattern);

// The offset of the server's time zone at instant `t`, in seconds east of UTC
// (from localtime_r, daylight-saving time included); 0 when it cannot be read.
std::int32_t system_local_offset(const Timestamp& t);

}  // namespace tallvane::core
