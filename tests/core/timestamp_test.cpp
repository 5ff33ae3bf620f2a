/*
 * Checks points in time with nanoseconds: their RFC 3339, SQLite and Unix forms, their arithmetic,
 * their civil form at an offset, and the clocks that hand them out. Most tests build their values
 * by parsing text with at() and compare the text written back, so parser and writer are tested
 * against each other. Reading text and converting numbers can refuse a value, whereas the plus and
 * minus operators clamp to the range. The zone test changes the TZ variable of the whole process
 * and relies on a guard object to put it back.
 */
#include "core/timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/clock.hpp"

namespace tallvane::core {
namespace {

using namespace std::chrono_literals;

// value() throws when the text is refused, so a mistyped time in a test ends that test instead of
// giving a wrong time.
Timestamp at(std::string_view rfc3339) { return Timestamp::parse_rfc3339(rfc3339).value(); }

TEST(TimestampRfc3339, WritesPlusZeroOffsetAndShortestExactFraction) {
  const std::int64_t base = at("2025-03-01T10:00:00+00:00").unix_seconds();
  struct Case {
    std::uint32_t nanos;
    std::string_view text;
  };
  // The fraction has zero, three, six or nine digits, the fewest that lose nothing: half a second
  // is written .500 and not .5, and 123456700 ns needs all nine.
  const Case cases[] = {
      {0, "2025-03-01T10:00:00+00:00"},
      {500'000'000, "2025-03-01T10:00:00.500+00:00"},
      {1'000'000, "2025-03-01T10:00:00.001+00:00"},
      {123'456'000, "2025-03-01T10:00:00.123456+00:00"},
      {1'000, "2025-03-01T10:00:00.000001+00:00"},
      {123'456'700, "2025-03-01T10:00:00.123456700+00:00"},
      {1, "2025-03-01T10:00:00.000000001+00:00"},
      {999'999'999, "2025-03-01T10:00:00.999999999+00:00"},
  };
  for (const auto& c : cases) {
    const Timestamp t = Timestamp::from_unix(base, c.nanos).value();
    EXPECT_EQ(t.to_rfc3339(), c.text);
    EXPECT_EQ(Timestamp::parse_rfc3339(c.text), t);  // reads back exactly
  }
  EXPECT_EQ(Timestamp().to_rfc3339(), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(Timestamp::min().to_rfc3339(), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(Timestamp::max().to_rfc3339(), "9999-12-31T23:59:59.999999999+00:00");
}

// Stored texts can be sorted as plain strings because of the offset form. A plus sign sorts before
// the point and before the digits, so 10:00:00+00:00 precedes 10:00:00.500+00:00, which precedes
// 10:00:00.500001+00:00. With a Z at the end, which sorts after both, the order would break.
TEST(TimestampRfc3339, TextOrderIsTimeOrder) {
  const Timestamp whole = at("2025-03-01T10:00:00+00:00");
  const Timestamp half = whole + 500ms;
  const Timestamp later = whole + 500001us;
  EXPECT_LT(whole.to_rfc3339(), half.to_rfc3339());
  EXPECT_LT(half.to_rfc3339(), later.to_rfc3339());
  EXPECT_EQ(half.to_rfc3339(), "2025-03-01T10:00:00.500+00:00");
  EXPECT_EQ(later.to_rfc3339(), "2025-03-01T10:00:00.500001+00:00");
  EXPECT_LT((whole + 100ms).to_rfc3339(), (whole + 100000100ns).to_rfc3339());
  EXPECT_LT((whole + 999ms).to_rfc3339(), (whole + 1s).to_rfc3339());
}

TEST(TimestampRfc3339, ReadingTable) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> utc;  // nullopt: refused
  };
  // The offset is subtracted to reach UTC: 03:45:02 at -04:30 is 08:15:02. It may move the date,
  // so the range is checked after the shift: 00:30 at +01:00 on the first day of year 1 falls on
  // the day before and is refused. Fraction digits after the ninth are not kept. An offset must be
  // present, with two-digit hours and a colon.
  const Case cases[] = {
      {"2025-01-13T08:15:02Z", "2025-01-13T08:15:02+00:00"},
      {"2025-01-13t08:15:02z", "2025-01-13T08:15:02+00:00"},
      {"2025-01-13 08:15:02+00:00", "2025-01-13T08:15:02+00:00"},
      {"2025-01-13T09:15:02+01:00", "2025-01-13T08:15:02+00:00"},
      {"2025-01-13T03:45:02-04:30", "2025-01-13T08:15:02+00:00"},
      {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00+00:00"},
      {"2025-01-13T08:15:02.5Z", "2025-01-13T08:15:02.500+00:00"},
      {"2025-01-13T08:15:02.123456789123Z", "2025-01-13T08:15:02.123456789+00:00"},
      {"2025-01-13T08:15:02", std::nullopt},  // no offset
      {"2025-01-13T08:15:02+0100", std::nullopt},
      {"2025-01-13T08:15:02+1:00", std::nullopt},
      {"2025-01-13T08:15:02+24:00", std::nullopt},
      {"2025-01-13T08:15:60Z", std::nullopt},  // leap second
      {"2025-01-13T24:00:00Z", std::nullopt},
      {"2025-01-13T08:15Z", std::nullopt},
      {"2025-01-13T08:15:02.Z", std::nullopt},
      {"2025-01-13T08:15:02Z ", std::nullopt},
      {"2025-01-13X08:15:02Z", std::nullopt},
      {"2025-02-30T08:15:02Z", std::nullopt},
      {"2025-1-13T08:15:02Z", std::nullopt},
      {"0001-01-01T00:30:00+01:00", std::nullopt},  // before the range once in UTC
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto t = Timestamp::parse_rfc3339(c.text);
    // Both sides must agree on acceptance before the expected text is read, since it is empty for
    // the refused rows.
    ASSERT_EQ(t.has_value(), c.utc.has_value());
    if (t) {
      EXPECT_EQ(t->to_rfc3339(), *c.utc);
    }
  }
}

TEST(TimestampSqlite, BothWays) {
  const Timestamp t = at("2025-03-07T14:05:09.750+00:00");
  // The SQLite form has whole seconds, and the fraction is cut and not rounded: 09.750 is written
  // as 09. A time with a fraction therefore does not survive the round trip.
  EXPECT_EQ(t.to_sqlite(), "2025-03-07 14:05:09");
  EXPECT_EQ(Timestamp::parse_sqlite("2025-03-07 14:05:09"), at("2025-03-07T14:05:09Z"));
  // The reader takes just the form that the writer gives: a T in the middle, a fraction or missing
  // seconds are refused.
  EXPECT_FALSE(Timestamp::parse_sqlite("2025-03-07T14:05:09"));
  EXPECT_FALSE(Timestamp::parse_sqlite("2025-03-07 14:05:09.5"));
  EXPECT_FALSE(Timestamp::parse_sqlite("2025-03-07 14:05"));
  EXPECT_FALSE(Timestamp::parse_sqlite("2025-03-07 24:05:09"));
}

TEST(TimestampUnix, ConversionsAndRange) {
  EXPECT_EQ(Timestamp::from_unix(0)->to_rfc3339(), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(Timestamp::from_unix(1'700'000'000)->to_rfc3339(), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(Timestamp::from_unix(-1)->to_rfc3339(), "1969-12-31T23:59:59+00:00");
  // Times before 1970 round down to the second and keep a positive fraction: -1 ms is second -1
  // plus 999 ms, hence 23:59:59.999.
  EXPECT_EQ(Timestamp::from_unix_millis(-1)->to_rfc3339(), "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(Timestamp::from_unix_millis(1'741'356'309'123)->unix_millis(), 1'741'356'309'123);
  EXPECT_EQ(Timestamp::from_unix_millis(-1)->unix_millis(), -1);
  // The nanoseconds must stay below one full second; a larger number is refused and not carried
  // over into the seconds.
  EXPECT_FALSE(Timestamp::from_unix(0, 1'000'000'000));
  EXPECT_FALSE(Timestamp::from_unix(Timestamp::max().unix_seconds() + 1));
  EXPECT_FALSE(Timestamp::from_unix(Timestamp::min().unix_seconds() - 1));

  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Timestamp::from_system(now).to_system(), now);
  EXPECT_EQ(at("2024-05-01T00:00:00Z").utc_date(), Date::parse("2024-05-01"));
}

TEST(TimestampArithmetic, AddsClampsAndMeasures) {
  const Timestamp t = at("2025-03-01T10:00:00.250+00:00");
  EXPECT_EQ((t + 1h).to_rfc3339(), "2025-03-01T11:00:00.250+00:00");
  EXPECT_EQ((t - 500ms).to_rfc3339(), "2025-03-01T09:59:59.750+00:00");
  EXPECT_EQ((t + std::chrono::hours(24 * 7)).to_rfc3339(), "2025-03-08T10:00:00.250+00:00");
  EXPECT_EQ(t.checked_add_seconds(3600), t + 1h);
  // The checked form gives nothing when the result leaves the range, and the operators below stop
  // at the limit instead. With INT64_MAX seconds the sum must be refused without overflowing on
  // the way.
  EXPECT_FALSE(Timestamp::max().checked_add(1ns));
  EXPECT_EQ(Timestamp::max() + 1ns, Timestamp::max());
  EXPECT_EQ(Timestamp::min() - 1ns, Timestamp::min());
  EXPECT_FALSE(t.checked_add_seconds(INT64_MAX));

  struct Case {
    std::string_view from, to;
    std::int64_t seconds, millis;
  };
  // Both measures come from the full difference, cut towards zero. From 00.900 to 01.100 is 200 ms
  // and so 0 seconds, although the second fields differ by one. In the other direction -119.999 s
  // gives -119, not -120.
  const Case cases[] = {
      {"2025-01-01T00:00:00Z", "2025-01-01T00:01:59.999Z", 119, 119'999},
      {"2025-01-01T00:01:59.999Z", "2025-01-01T00:00:00Z", -119, -119'999},
      {"2025-01-01T00:00:00.900Z", "2025-01-01T00:00:01.100Z", 0, 200},
      {"2025-01-01T00:00:01.100Z", "2025-01-01T00:00:00.900Z", 0, -200},
      {"2025-01-01T00:00:00.5Z", "2025-01-01T00:00:02.25Z", 1, 1750},
      {"2025-01-01T00:00:02.25Z", "2025-01-01T00:00:00.5Z", -1, -1750},
      {"2025-01-01T00:00:00Z", "2025-01-01T23:00:00Z", 82'800, 82'800'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + std::string(c.to));
    EXPECT_EQ(seconds_between(at(c.from), at(c.to)), c.seconds);
    EXPECT_EQ(millis_between(at(c.from), at(c.to)), c.millis);
  }
}

TEST(TimestampZones, CivilFormsAtAnOffset) {
  const Timestamp t = at("2025-01-31T22:59:07.5Z");
  // The offset is in seconds east of UTC. One hour moves 22:59:07 to 23:59:07 on the same day, and
  // the two hours used further down reach 00:59 on the next.
  const CivilTime amsterdam = t.to_civil(3600);
  EXPECT_EQ(amsterdam.date, Date::parse("2025-01-31"));
  EXPECT_EQ(amsterdam.hour, 23u);
  EXPECT_EQ(amsterdam.second, 7u);
  EXPECT_EQ(format_civil(amsterdam, "%Y-%m-%d_%H-%M-%S"), "2025-01-31_23-59-07");
  EXPECT_EQ(format_civil(amsterdam, "tallvane_%Y-%m-%d_%H-%M.db"), "tallvane_2025-01-31_23-59.db");
  EXPECT_EQ(format_civil(t.to_civil(7200), "%Y-%m-%d %H:%M"), "2025-02-01 00:59");
  // A doubled percent sign gives one, and an unknown code such as %q is left as it stands.
  EXPECT_EQ(format_civil(amsterdam, "100%% %q"), "100% %q");

  // Unlike to_rfc3339, this form drops the fraction and writes Z for a zero offset. The -16200
  // below is minus four and a half hours.
  EXPECT_EQ(format_rfc3339_at_offset(t, 0), "2025-01-31T22:59:07Z");
  EXPECT_EQ(format_rfc3339_at_offset(t, 3600), "2025-01-31T23:59:07+01:00");
  EXPECT_EQ(format_rfc3339_at_offset(t, -16200), "2025-01-31T18:29:07-04:30");

  // The equality includes the half second, so the civil form has to carry the fraction as well.
  EXPECT_EQ(Timestamp::from_civil(amsterdam, 3600), t);
}

// Sets TZ for the duration of a test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // getenv gives null when TZ is not set. old_ then stays empty, which tells the destructor to
    // remove the variable. The text is copied because the setenv call may invalidate the pointer.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps its own reading of TZ, so it is told to read the variable again after
    // each change.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimestampZones, SystemLocalOffsetFollowsDaylightSaving) {
  // In this notation the sign is reversed, so CET-1 lies one hour east of UTC. Summer time starts
  // on the last Sunday of March at 02:00 local time, which is 01:00 UTC on 30 March 2025; the
  // checks below stand on both sides of that second.
  const ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");  // the Dutch rules, no tzdata needed
  EXPECT_EQ(system_local_offset(at("2025-01-15T12:00:00Z")), 3600);
  EXPECT_EQ(system_local_offset(at("2025-07-15T12:00:00Z")), 7200);
  EXPECT_EQ(system_local_offset(at("2025-03-30T00:59:59Z")), 3600);
  EXPECT_EQ(system_local_offset(at("2025-03-30T01:00:00Z")), 7200);

  const SystemClock clock;
  const Timestamp summer = at("2025-07-15T22:30:00Z");
  EXPECT_EQ(clock.local_offset(summer), 7200);
  // 22:30 UTC plus two hours is 00:30 on the next day.
  EXPECT_EQ(summer.to_civil(clock.local_offset(summer)).date, Date::parse("2025-07-16"));
}

TEST(Clocks, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(at("2025-03-01T23:30:00Z"), 3600);
  EXPECT_EQ(clock.now(), at("2025-03-01T23:30:00Z"));
  EXPECT_EQ(clock.now_rfc3339(), "2025-03-01T23:30:00+00:00");
  EXPECT_EQ(clock.now_sqlite(), "2025-03-01 23:30:00");
  EXPECT_EQ(clock.local_today(), Date::parse("2025-03-02"));  // already tomorrow locally
  EXPECT_EQ(clock.local_now().hour, 0u);

  const auto m0 = clock.monotonic_now();
  // advance moves the wall clock and the monotonic reading together, while set moves the wall
  // clock alone.
  clock.advance(90s);
  EXPECT_EQ(clock.now(), at("2025-03-01T23:31:30Z"));
  EXPECT_EQ(clock.monotonic_now() - m0, 90s);

  clock.set(at("2020-01-01T00:00:00Z"));  // a wall-clock jump leaves the monotonic reading
  EXPECT_EQ(clock.now(), at("2020-01-01T00:00:00Z"));
  EXPECT_EQ(clock.monotonic_now() - m0, 90s);

  clock.set_local_offset(-3600);
  // One hour before midnight UTC on 1 January falls in the previous year.
  EXPECT_EQ(clock.local_today(), Date::parse("2019-12-31"));

  const FixedClock fixed(at("2024-02-29T12:00:00Z"));
  EXPECT_EQ(fixed.local_today(), Date::parse("2024-02-29"));
}

TEST(Clocks, SystemClockReadsTheRealClocks) {
  const Clock& clock = system_clock();
  const auto before = std::chrono::system_clock::now();
  const Timestamp now = clock.now();
  const auto after = std::chrono::system_clock::now();
  // The reading must lie between two direct readings of the same clock; equality is allowed
  // because the clock may not tick in between.
  EXPECT_LE(Timestamp::from_system(before), now);
  EXPECT_LE(now, Timestamp::from_system(after));
  const auto m1 = clock.monotonic_now();
  const auto m2 = clock.monotonic_now();
  EXPECT_LE(m1, m2);
}

}  // namespace
}  // namespace tallvane::core
