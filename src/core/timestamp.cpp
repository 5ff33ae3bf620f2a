#include "core/timestamp.hpp"

#include <cstdio>
#include <ctime>

namespace tallvane::core {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t min_seconds() {
  return Date::from_ymd(Date::kMinYear, 1, 1)->days_since_epoch() * kSecondsPerDay;
}

std::int64_t max_seconds() {
  return Date::from_ymd(Date::kMaxYear, 12, 31)->days_since_epoch() * kSecondsPerDay +
         kSecondsPerDay - 1;
}

// Exactly `count` digits at text[pos]; advances pos.
std::optional<unsigned> read_fixed(std::string_view text, std::size_t& pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "HH:MM:SS" at text[pos], each field in its range.
std::optional<CivilTime> read_time(std::string_view text, std::size_t& pos, const Date& date) {
  const auto h = read_fixed(text, pos, 2);
  if (!h || *h > 23 || !expect(text, pos, ':')) return std::nullopt;
  const auto m = read_fixed(text, pos, 2);
  if (!m || *m > 59 || !expect(text, pos, ':')) return std::nullopt;
  const auto s = read_fixed(text, pos, 2);
  if (!s || *s > 59) return std::nullopt;
  return CivilTime{date, *h, *m, *s, 0};
}

std::string two(unsigned v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

std::string date_and_time(const CivilTime& c, char separator) {
  std::string out = c.date.to_string();
  out.push_back(separator);
  out += two(c.hour) + ":" + two(c.minute) + ":" + two(c.second);
  return out;
}

}  // namespace

std::optional<Timestamp> Timestamp::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (nanos >= kNanosPerSecond || seconds < min_seconds() || seconds > max_seconds()) {
    return std::nullopt;
  }
  return Timestamp(seconds, nanos);
}

std::optional<Timestamp> Timestamp::from_unix_millis(std::int64_t millis) {
  const std::int64_t s = floor_div(millis, 1000);
  return from_unix(s, static_cast<std::uint32_t>((millis - s * 1000) * 1'000'000));
}

Timestamp Timestamp::from_system(std::chrono::system_clock::time_point tp) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  const std::int64_t s = floor_div(ns, kNanosPerSecond);
  // Any int64 nanosecond count lies well inside years 1..9999.
  return Timestamp(s, static_cast<std::uint32_t>(ns - s * kNanosPerSecond));
}

std::optional<Timestamp> Timestamp::from_civil(const CivilTime& civil,
                                               std::int32_t offset_seconds) {
  if (civil.hour > 23 || civil.minute > 59 || civil.second > 59 || civil.nanos >= kNanosPerSecond) {
    return std::nullopt;
  }
  const std::int64_t local = civil.date.days_since_epoch() * kSecondsPerDay + civil.hour * 3600 +
                             civil.minute * 60 + civil.second;
  return from_unix(local - offset_seconds, civil.nanos);
}

Timestamp Timestamp::min() { return Timestamp(min_seconds(), 0); }

Timestamp Timestamp::max() {
  return Timestamp(max_seconds(), static_cast<std::uint32_t>(kNanosPerSecond - 1));
}

std::int64_t Timestamp::unix_millis() const { return seconds_ * 1000 + nanos_ / 1'000'000; }

std::chrono::system_clock::time_point Timestamp::to_system() const {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(seconds_)) +
                                  duration_cast<system_clock::duration>(nanoseconds(nanos_)));
}

std::optional<Timestamp> Timestamp::checked_add(std::chrono::nanoseconds d) const {
  const std::int64_t count = d.count();
  std::int64_t s = seconds_ + count / kNanosPerSecond;
  std::int64_t n = static_cast<std::int64_t>(nanos_) + count % kNanosPerSecond;
  if (n < 0) {
    n += kNanosPerSecond;
    --s;
  } else if (n >= kNanosPerSecond) {
    n -= kNanosPerSecond;
    ++s;
  }
  return from_unix(s, static_cast<std::uint32_t>(n));
}

std::optional<Timestamp> Timestamp::checked_add_seconds(std::int64_t seconds) const {
  // Wider than the whole range, small enough that the sum cannot overflow.
  constexpr std::int64_t kLimit = std::int64_t{400'000'000'000};
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return from_unix(seconds_ + seconds, nanos_);
}

Timestamp operator+(const Timestamp& t, std::chrono::nanoseconds d) {
  if (auto r = t.checked_add(d)) return *r;
  return d.count() > 0 ? Timestamp::max() : Timestamp::min();
}

Timestamp operator-(const Timestamp& t, std::chrono::nanoseconds d) {
  if (d == std::chrono::nanoseconds::min()) {  // cannot be negated
    return (t + std::chrono::nanoseconds::max()) + std::chrono::nanoseconds(1);
  }
  return t + (-d);
}

CivilTime Timestamp::to_civil(std::int32_t offset_seconds) const {
  const std::int64_t local = seconds_ + offset_seconds;
  const std::int64_t days = floor_div(local, kSecondsPerDay);
  const std::int64_t sod = local - days * kSecondsPerDay;
  auto date = Date::from_days(days);
  if (!date) {
    // Only an offset pushing min() or max() past the calendar's ends gets here.
    return days < 0 ? CivilTime{*Date::from_ymd(Date::kMinYear, 1, 1), 0, 0, 0, 0}
                    : CivilTime{*Date::from_ymd(Date::kMaxYear, 12, 31), 23, 59, 59, nanos_};
  }
  return CivilTime{*date, static_cast<unsigned>(sod / 3600), static_cast<unsigned>(sod / 60 % 60),
                   static_cast<unsigned>(sod % 60), nanos_};
}

std::string Timestamp::to_rfc3339() const {
  std::string out = date_and_time(to_civil(0), 'T');
  if (nanos_ != 0) {
    char buf[16];
    if (nanos_ % 1'000'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03u", nanos_ / 1'000'000);
    } else if (nanos_ % 1'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06u", nanos_ / 1'000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09u", nanos_);
    }
    out += buf;
  }
  out += "+00:00";
  return out;
}

std::string Timestamp::to_sqlite() const { return date_and_time(to_civil(0), ' '); }

std::optional<Timestamp> Timestamp::parse_rfc3339(std::string_view text) {
  if (text.size() < 20) return std::nullopt;
  const auto date = Date::parse(text.substr(0, 10));
  if (!date) return std::nullopt;
  std::size_t pos = 10;
  if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') return std::nullopt;
  ++pos;
  auto civil = read_time(text, pos, *date);
  if (!civil) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::uint32_t nanos = 0;
    std::size_t digits = 0;
    while (pos < text.size() && is_ascii_digit(text[pos])) {
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    civil->nanos = nanos;
  }
  if (pos >= text.size()) return std::nullopt;
  std::int32_t offset = 0;
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    const auto oh = read_fixed(text, pos, 2);
    if (!oh || *oh > 23 || !expect(text, pos, ':')) return std::nullopt;
    const auto om = read_fixed(text, pos, 2);
    if (!om || *om > 59) return std::nullopt;
    offset = static_cast<std::int32_t>(*oh * 3600 + *om * 60) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return from_civil(*civil, offset);
}

std::optional<Timestamp> Timestamp::parse_sqlite(std::string_view text) {
  if (text.size() != 19 || text[10] != ' ') return std::nullopt;
  const auto date = Date::parse(text.substr(0, 10));
  if (!date) return std::nullopt;
  std::size_t pos = 11;
  auto civil = read_time(text, pos, *date);
  if (!civil || pos != text.size()) return std::nullopt;
  return from_civil(*civil, 0);
}

std::int64_t seconds_between(const Timestamp& from, const Timestamp& to) {
  std::int64_t ds = to.unix_seconds() - from.unix_seconds();
  const std::int64_t dn =
      static_cast<std::int64_t>(to.subsec_nanos()) - static_cast<std::int64_t>(from.subsec_nanos());
  // The fraction moves the value toward zero when its sign differs from the seconds'.
  if (ds > 0 && dn < 0) --ds;
  if (ds < 0 && dn > 0) ++ds;
  return ds;
}

std::int64_t millis_between(const Timestamp& from, const Timestamp& to) {
  std::int64_t ds = to.unix_seconds() - from.unix_seconds();
  std::int64_t dn =
      static_cast<std::int64_t>(to.subsec_nanos()) - static_cast<std::int64_t>(from.subsec_nanos());
  // Give both parts the same sign so that integer division truncates toward zero.
  if (ds > 0 && dn < 0) {
    --ds;
    dn += kNanosPerSecond;
  } else if (ds < 0 && dn > 0) {
    ++ds;
    dn -= kNanosPerSecond;
  }
  return ds * 1000 + dn / 1'000'000;
}

std::string format_rfc3339_at_offset(const Timestamp& t, std::int32_t offset_seconds) {
  std::string out = date_and_time(t.to_civil(offset_seconds), 'T');
  const std::int32_t minutes = offset_seconds / 60;
  if (minutes == 0) {
    out.push_back('Z');
  } else {
    const std::int32_t a = minutes < 0 ? -minutes : minutes;
    out.push_back(minutes < 0 ? '-' : '+');
    out += two(static_cast<unsigned>(a / 60)) + ":" + two(static_cast<unsigned>(a % 60));
  }
  return out;
}

std::string format_civil(const CivilTime& civil, std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    const char spec = pattern[++i];
    switch (spec) {
      case 'Y': {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04d", civil.date.year());
        out += buf;
        break;
      }
      case 'm':
        out += two(civil.date.month());
        break;
      case 'd':
        out += two(civil.date.day());
        break;
      case 'H':
        out += two(civil.hour);
        break;
      case 'M':
        out += two(civil.minute);
        break;
      case 'S':
        out += two(civil.second);
        break;
      case '%':
        out.push_back('%');
        break;
      default:
        out.push_back('%');
        out.push_back(spec);
        break;
    }
  }
  return out;
}

std::int32_t system_local_offset(const Timestamp& t) {
  const auto when = static_cast<std::time_t>(t.unix_seconds());
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

}  // namespace tallvane::core
