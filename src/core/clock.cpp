/*
 * Reads time either from the operating system or from values held under a mutex, and derives the
 * local civil time from whichever source the clock object supplies.
 */
#include "core/clock.hpp"

namespace tallvane::core {

CivilTime Clock::local_now() const {
  // One reading serves both the offset lookup and the conversion; two calls to now() could
  // straddle a daylight-saving change and pair an instant with the wrong offset.
  const Timestamp t = now();
  return t.to_civil(local_offset(t));
}

Timestamp SystemClock::now() const {
  return Timestamp::from_system(std::chrono::system_clock::now());
}

Clock::MonotonicTime SystemClock::monotonic_now() const { return std::chrono::steady_clock::now(); }

std::int32_t SystemClock::local_offset(const Timestamp& at) const {
  return system_local_offset(at);
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(Timestamp start, std::int32_t local_offset_seconds)
    : now_(start), monotonic_(), offset_(local_offset_seconds) {}

Timestamp ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::MonotonicTime ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

std::int32_t ManualClock::local_offset(const Timestamp&) const {
  std::lock_guard lock(mutex_);
  return offset_;
}

void ManualClock::set(const Timestamp& t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  now_ = now_ + d;
  // The cast is explicit because the tick of steady_clock is implementation-defined, and
  // nanoseconds do not convert implicitly to a coarser one.
  monotonic_ += std::chrono::duration_cast<MonotonicTime::duration>(d);
}

void ManualClock::set_local_offset(std::int32_t seconds) {
  std::lock_guard lock(mutex_);
  offset_ = seconds;
}

}  // namespace tallvane::core
