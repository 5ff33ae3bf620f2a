// storage::run_when_unlocked — a start-up step (one whole-or-nothing write)
// asked again while another connection holds the database's write lock,
// within a bound: the schema update, the seeding, the first administrator.
// Each attempt waits for the lock at most kLockAttempt, so what the step
// waits for is said early, and the whole wait ends at its bound.
// Thread-safety: on the calling thread and its connection.
#pragma once

#include <chrono>
#include <algorithm>
#include <functional>
#include <thread>

#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::storage {

// How long one attempt waits for the lock at most.
inline constexpr std::chrono::milliseconds kLockAttempt{1000};

// Whether `e`, or what it was caused by, says another connection held the
// database (is_storage_busy).
bool met_a_lock(const DomainError& e);

// While one lives, the first write turn of this thread and SQLite's lock
// wait on `conn` end at `deadline`; the connection's own wait after.
class LockAttempt {
 public:
  LockAttempt(Connection& conn, std::chrono::steady_clock::time_point deadline);
  ~LockAttempt();
  LockAttempt(const LockAttempt&) = delete;
  LockAttempt& operator=(const LockAttempt&) = delete;

 private:
  Connection& conn_;
  WriteDeadline bound_;
};

// Runs `step` until it is not refused by a lock another connection holds,
// or `lock_wait` has passed (its last answer returned); `on_wait` runs once,
// when the first attempt has met the lock.
template <typename Step>
auto run_when_unlocked(Connection& conn, std::chrono::milliseconds lock_wait,
                       const std::function<void()>& on_wait, Step step) -> decltype(step()) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + lock_wait;
  bool told = false;
  for (;;) {
    auto r = [&] {
      const LockAttempt attempt(conn, std::min(deadline, Clock::now() + kLockAttempt));
      return step();
    }();
    if (r || !met_a_lock(r.error())) return r;
    if (!told && on_wait) on_wait();
    told = true;
    if (Clock::now() >= deadline) return r;
    // A refusal SQLite gives without waiting is not asked again at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tallvane::storage
