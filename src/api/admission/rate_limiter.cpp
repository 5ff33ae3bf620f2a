#include "api/admission/rate_limiter.hpp"

#include <algorithm>
#include <chrono>
#include <string>

namespace tallvane::api {

RateLimiter::RateLimiter(std::uint32_t max_hits, std::uint32_t window_minutes,
                         const core::Clock& clock)
    : max_hits_(max_hits),
      window_minutes_(window_minutes),
      clock_(clock),
      last_sweep_(clock.now()) {}

core::Timestamp RateLimiter::cutoff(const core::Timestamp& now) const {
  return now - std::chrono::minutes(window_minutes_);
}

bool RateLimiter::limited_locked(std::string_view key, const core::Timestamp& now) {
  auto it = hits_.find(key);
  if (it == hits_.end()) return false;
  const core::Timestamp limit = cutoff(now);
  Hits& hits = it->second;
  // A hit exactly at the cut-off has left the window.
  while (!hits.empty() && hits.front() <= limit) hits.pop_front();
  if (hits.empty()) {
    hits_.erase(it);
    return false;
  }
  return hits.size() >= max_hits_;
}

std::int64_t RateLimiter::wait_locked(std::string_view key, const core::Timestamp& now) {
  if (!limited_locked(key, now)) return 0;
  const Hits& hits = hits_.find(key)->second;
  // Free once all but max_hits - 1 of the hits have left: the hit that must
  // leave last is the one max_hits places from the newest (the newest itself
  // for a limit of none).
  const core::Timestamp leaves = hits[hits.size() - std::max<std::size_t>(max_hits_, 1)] +
                                 std::chrono::minutes(window_minutes_);
  const std::int64_t rest = core::millis_between(now, leaves);
  return std::max<std::int64_t>(1, (rest + 999) / 1000);
}

void RateLimiter::sweep_locked(const core::Timestamp& now) {
  // Once per window is enough: a key swept late has only hits that no longer
  // count, so the answers never change, only the memory they hold.
  if (now - std::chrono::minutes(window_minutes_) < last_sweep_) return;
  last_sweep_ = now;
  const core::Timestamp limit = cutoff(now);
  std::erase_if(hits_, [&limit](const auto& entry) {
    // Hits are appended in clock order, so the newest is last; a clock that
    // went backwards only keeps a key a little longer.
    return entry.second.empty() || entry.second.back() <= limit;
  });
}

bool RateLimiter::is_rate_limited(std::string_view key) {
  std::lock_guard lock(mu_);
  const core::Timestamp now = clock_.now();
  sweep_locked(now);
  return limited_locked(key, now);
}

void RateLimiter::record_rate_limit_hit(std::string_view key) {
  std::lock_guard lock(mu_);
  const core::Timestamp now = clock_.now();
  sweep_locked(now);
  auto it = hits_.find(key);
  if (it == hits_.end()) it = hits_.emplace(std::string(key), Hits{}).first;
  it->second.push_back(now);
}

void RateLimiter::reset_rate_limit(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = hits_.find(key); it != hits_.end()) hits_.erase(it);
}

bool RateLimiter::check_and_record(std::string_view key) {
  std::lock_guard lock(mu_);
  const core::Timestamp now = clock_.now();
  sweep_locked(now);
  if (limited_locked(key, now)) return true;
  auto it = hits_.find(key);
  if (it == hits_.end()) it = hits_.emplace(std::string(key), Hits{}).first;
  it->second.push_back(now);
  return false;
}

std::int64_t RateLimiter::seconds_limited(std::string_view key) {
  std::lock_guard lock(mu_);
  const core::Timestamp now = clock_.now();
  sweep_locked(now);
  return wait_locked(key, now);
}

std::size_t RateLimiter::key_count() const {
  std::lock_guard lock(mu_);
  return hits_.size();
}

std::shared_ptr<RateLimiter> new_rate_limiter(std::uint32_t max_hits, std::uint32_t window_minutes,
                                              const core::Clock& clock) {
  return std::make_shared<RateLimiter>(max_hits, window_minutes, clock);
}

RateLimitCheck check_rate_limit(RateLimiter& limiter, std::string_view client,
                                std::string_view scope) {
  std::string key;
  key.reserve(client.size() + 1 + scope.size());
  key.append(client).append(":").append(scope);
  if (!limiter.check_and_record(key)) return {};
  // Asked again apart from the check: a refused call adds no hit, so the
  // key's hits can only have aged meanwhile (at least a second is named).
  return RateLimitCheck{std::max<std::int64_t>(1, limiter.seconds_limited(key))};
}

}  // namespace tallvane::api
