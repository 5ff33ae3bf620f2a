// The sliding-window rate limiter with a hand-moved clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/admission/rate_limiter.hpp"
#include "core/clock.hpp"

namespace tallvane::api {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class RateLimiterTest : public ::testing::Test {
 protected:
  RateLimiterTest() : clock_(*core::Timestamp::parse_rfc3339("2025-06-01T12:00:00+00:00")) {}
  core::ManualClock clock_;
};

TEST_F(RateLimiterTest, TwentyActionsPerFiveMinutes) {
  RateLimiter limiter(20, 5, clock_);
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(check_rate_limit(limiter, "ip:1.2.3.4", "audit_export")) << i;
    clock_.advance(seconds(1));
  }
  EXPECT_TRUE(check_rate_limit(limiter, "ip:1.2.3.4", "audit_export"));
  // The first hit was at 12:00:00; at 12:05:00 it lies exactly on the cut-off
  // and no longer counts.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-06-01T12:04:59+00:00"));
  EXPECT_TRUE(check_rate_limit(limiter, "ip:1.2.3.4", "audit_export"));
  clock_.set(*core::Timestamp::parse_rfc3339("2025-06-01T12:05:00+00:00"));
  EXPECT_FALSE(check_rate_limit(limiter, "ip:1.2.3.4", "audit_export"));
  // That call counted again: the window is full once more.
  EXPECT_TRUE(check_rate_limit(limiter, "ip:1.2.3.4", "audit_export"));
}

TEST_F(RateLimiterTest, RefusedCallsAddNoHit) {
  RateLimiter limiter(2, 5, clock_);
  EXPECT_FALSE(check_rate_limit(limiter, "c", "s"));
  EXPECT_FALSE(check_rate_limit(limiter, "c", "s"));
  for (int i = 0; i < 50; ++i) {
    clock_.advance(seconds(5));
    EXPECT_TRUE(check_rate_limit(limiter, "c", "s"));
  }
  // Free as soon as the two counted hits left the window, whatever was refused meanwhile.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-06-01T12:05:00.000000001+00:00"));
  EXPECT_FALSE(check_rate_limit(limiter, "c", "s"));
}

// A refusal names when the key is free again: once the hit that must leave
// last has left the window, rounded up to whole seconds.
TEST_F(RateLimiterTest, ARefusalNamesTheSecondsUntilTheKeyIsFree) {
  RateLimiter limiter(2, 5, clock_);
  EXPECT_FALSE(check_rate_limit(limiter, "c", "s"));
  clock_.advance(minutes(1));
  EXPECT_FALSE(check_rate_limit(limiter, "c", "s"));
  EXPECT_EQ(check_rate_limit(limiter, "c", "s").retry_after, 4 * 60);
  clock_.advance(std::chrono::milliseconds(3 * 60 * 1000 + 59 * 1000 + 500));
  EXPECT_EQ(limiter.seconds_limited("c:s"), 1);
  EXPECT_EQ(check_rate_limit(limiter, "c", "s").retry_after, 1);
  clock_.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(limiter.seconds_limited("c:s"), 0);
  EXPECT_EQ(limiter.seconds_limited("never-seen"), 0);
}

TEST_F(RateLimiterTest, ClientsAndScopesAreCountedApart) {
  RateLimiter limiter(1, 5, clock_);
  EXPECT_FALSE(check_rate_limit(limiter, "a", "x"));
  EXPECT_TRUE(check_rate_limit(limiter, "a", "x"));
  EXPECT_FALSE(check_rate_limit(limiter, "a", "y"));
  EXPECT_FALSE(check_rate_limit(limiter, "b", "x"));
}

TEST_F(RateLimiterTest, SignInFlowRecordsFailuresAndResetsOnSuccess) {
  RateLimiter limiter(5, 15, clock_);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(limiter.is_rate_limited("login-account:admin"));
    limiter.record_rate_limit_hit("login-account:admin");
    clock_.advance(minutes(2));
  }
  EXPECT_TRUE(limiter.is_rate_limited("login-account:admin"));
  limiter.reset_rate_limit("login-account:admin");
  EXPECT_FALSE(limiter.is_rate_limited("login-account:admin"));
  limiter.reset_rate_limit("never-seen");  // no effect, no failure
}

TEST_F(RateLimiterTest, CheckingAKeyRecordsNothingAndDropsExpiredKeys) {
  RateLimiter limiter(1, 5, clock_);
  EXPECT_FALSE(limiter.is_rate_limited("ghost"));
  EXPECT_EQ(limiter.key_count(), 0U);
  limiter.record_rate_limit_hit("k");
  EXPECT_TRUE(limiter.is_rate_limited("k"));
  clock_.advance(minutes(5));
  EXPECT_FALSE(limiter.is_rate_limited("k"));
  EXPECT_EQ(limiter.key_count(), 0U);
}

TEST_F(RateLimiterTest, KeysNobodyChecksAgainAreSweptAfterAWindow) {
  RateLimiter limiter(3, 5, clock_);
  for (int i = 0; i < 1000; ++i) limiter.record_rate_limit_hit("ip:10.0.0." + std::to_string(i));
  EXPECT_EQ(limiter.key_count(), 1000U);
  clock_.advance(minutes(5) + seconds(1));
  limiter.record_rate_limit_hit("ip:fresh");
  EXPECT_EQ(limiter.key_count(), 1U);
  EXPECT_FALSE(limiter.is_rate_limited("ip:10.0.0.1"));
}

TEST_F(RateLimiterTest, StartUpLimiters) {
  auto login = new_rate_limiter(5, 15, clock_);
  auto action = new_rate_limiter(20, 5, clock_);
  EXPECT_EQ(login->max_hits(), 5U);
  EXPECT_EQ(login->window_minutes(), 15U);
  // Separate objects: a hit in one is never seen by the other.
  for (int i = 0; i < 5; ++i) login->record_rate_limit_hit("k");
  EXPECT_TRUE(login->is_rate_limited("k"));
  EXPECT_FALSE(action->is_rate_limited("k"));
}

}  // namespace
}  // namespace tallvane::api
