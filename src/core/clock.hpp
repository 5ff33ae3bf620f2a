// core::Clock — where the system reads the time: wall clock (UTC), monotonic
// clock, and the local zone's offset. Code takes a `const Clock&` (normally
// system_clock()); tests pass a ManualClock and move it by hand.
// Thread-safety: every Clock may be read from many threads; ManualClock's
// setters may run concurrently with readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/date.hpp"
#include "core/timestamp.hpp"

namespace tallvane::core {

class Clock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The current instant (UTC).
  virtual Timestamp now() const = 0;
  // A reading that never goes backwards; only differences mean anything.
  virtual MonotonicTime monotonic_now() const = 0;
  // Offset of the server's local time zone at `at`, seconds east of UTC.
  virtual std::int32_t local_offset(const Timestamp& at) const = 0;

  // The local wall-clock reading now, and today's local date.
  CivilTime local_now() const;
  Date local_today() const { return local_now().date; }
  // now() in the server's RFC 3339 form ("…+00:00").
  std::string now_rfc3339() const { return now().to_rfc3339(); }
  // now() as SQLite's "%Y-%m-%d %H:%M:%S" in UTC.
  std::string now_sqlite() const { return now().to_sqlite(); }
};

// The real clocks: system_clock, steady_clock and the process's time zone (TZ).
class SystemClock final : public Clock {
 public:
  Timestamp now() const override;
  MonotonicTime monotonic_now() const override;
  std::int32_t local_offset(const Timestamp& at) const override;
};

// The one shared SystemClock.
const Clock& system_clock();

// A clock that moves only when told: set() jumps the wall clock (the monotonic
// reading stays), advance() moves both by the same amount.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start = Timestamp(), std::int32_t local_offset_seconds = 0);

  Timestamp now() const override;
  MonotonicTime monotonic_now() const override;
  std::int32_t local_offset(const Timestamp& at) const override;

  void set(const Timestamp& t);
  void advance(std::chrono::nanoseconds d);
  void set_local_offset(std::int32_t seconds);

 private:
  mutable std::mutex mutex_;
  Timestamp now_;
  MonotonicTime monotonic_;
  std::int32_t offset_;
};

// A clock for tests that need one fixed moment; the same type, so it can still be moved.
using FixedClock = ManualClock;

}  // namespace tallvane::core
