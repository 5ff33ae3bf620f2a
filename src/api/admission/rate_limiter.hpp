// api::RateLimiter — counts hits per key inside a sliding window, in memory,
// and answers whether a key is over its limit. The application state holds two
// (sign-in: 5 per 15 minutes; costly actions: 20 per 5 minutes). Callers build
// their keys from the caller's address (client_identity_key) and, for sign-in,
// also from the account, so one client cannot escape by changing a header.
// Counters are lost at a restart. Keys whose hits have all left the window are
// swept at most once per window, so memory stays bounded by the keys active in
// the last two windows. Thread-safety: every operation holds the limiter's own
// lock for in-memory work only; safe from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/timestamp.hpp"

namespace tallvane::api {

class RateLimiter {
 public:
  // `clock` must outlive the limiter.
  RateLimiter(std::uint32_t max_hits, std::uint32_t window_minutes,
              const core::Clock& clock = core::system_clock());

  // True when `key` has at least max_hits hits later than now - window. Drops
  // the key's expired hits (and the key when none remain); records nothing.
  bool is_rate_limited(std::string_view key);
  // Adds one hit at the current instant.
  void record_rate_limit_hit(std::string_view key);
  // Forgets every hit of `key`.
  void reset_rate_limit(std::string_view key);
  // Check and count in one hold of the lock: refused (true) calls add no hit.
  bool check_and_record(std::string_view key);
  // The seconds (rounded up, at least 1) until `key` is no longer limited,
  // that is until enough of its hits have left the window; 0 when it is not
  // limited now. Drops expired hits as is_rate_limited does; records nothing.
  // What a refusal puts in its Retry-After.
  std::int64_t seconds_limited(std::string_view key);

  std::uint32_t max_hits() const { return max_hits_; }
  std::uint32_t window_minutes() const { return window_minutes_; }
  // Number of keys held now (for tests of the sweep).
  std::size_t key_count() const;

 private:
  using Hits = std::deque<core::Timestamp>;
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // REQUIRES: mu_ held.
  bool limited_locked(std::string_view key, const core::Timestamp& now);
  std::int64_t wait_locked(std::string_view key, const core::Timestamp& now);
  void sweep_locked(const core::Timestamp& now);
  core::Timestamp cutoff(const core::Timestamp& now) const;

  const std::uint32_t max_hits_;
  const std::uint32_t window_minutes_;
  const core::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Hits, StringHash, std::equal_to<>> hits_;
  core::Timestamp last_sweep_;
};

std::shared_ptr<RateLimiter> new_rate_limiter(std::uint32_t max_hits, std::uint32_t window_minutes,
                                              const core::Clock& clock = core::system_clock());

// What check_rate_limit answers: true when refused, with the seconds until
// the key is free again for the refusal's Retry-After.
struct RateLimitCheck {
  std::int64_t retry_after = 0;  // 0: admitted (and counted)
  explicit operator bool() const { return retry_after > 0; }
};

// The check-and-count of rate-limited actions under the key "{client}:{scope}".
RateLimitCheck check_rate_limit(RateLimiter& limiter, std::string_view client,
                                std::string_view scope);

}  // namespace tallvane::api
