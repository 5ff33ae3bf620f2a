/*
 * Limits SQLite's lock wait to what is left of an attempt's deadline, and finds a busy refusal
 * even when a later error wraps it.
 */
#include "storage/lock_wait.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <string>

namespace tallvane::storage {

namespace {

int lock_wait_millis(std::chrono::steady_clock::duration d) {
  // Rounds up, so 0.4 ms left still waits 1 ms; a passed deadline clamps to 0, which makes SQLite
  // report busy at once.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

}  // namespace

bool met_a_lock(const DomainError& e) {
  if (is_storage_busy(e)) return true;
  return std::any_of(e.causes.begin(), e.causes.end(),
                     [](const std::string& cause) { return is_storage_busy_text(cause); });
}

LockAttempt::LockAttempt(Connection& conn, std::chrono::steady_clock::time_point deadline)
    : conn_(conn), bound_(deadline) {
  sqlite3_busy_timeout(conn_.raw(),
                       lock_wait_millis(deadline - std::chrono::steady_clock::now()));
}

LockAttempt::~LockAttempt() {
  sqlite3_busy_timeout(conn_.raw(), lock_wait_millis(conn_.write_wait()));
}

}  // namespace tallvane::storage
