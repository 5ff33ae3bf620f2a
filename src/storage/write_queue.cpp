/*
 * Hands out one turn at a time, with `held_` and the line guarded by one mutex. A Waiter lives on
 * its caller's stack while `line_` points to it, so acquire removes it both when the turn comes
 * and on a time-out. release frees the turn and wakes the front of the line, or the deferring
 * callers on `idle_` when nobody stands there.
 */
#include "storage/write_queue.hpp"

#include <algorithm>

namespace tallvane::storage {

bool WriteQueue::acquire(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  // A free turn is not enough: a newcomer may not pass callers already in line.
  if (!held_ && line_.empty()) {
    held_ = true;
    return true;
  }
  Waiter me;
  line_.push_back(&me);
  auto my_turn = [&] { return !held_ && line_.front() == &me; };
  while (!my_turn()) {
    // The turn is tested again after a time-out, so one that came right at the deadline is still
    // taken.
    if (me.cv.wait_until(lock, deadline) == std::cv_status::timeout && !my_turn()) {
      const bool was_first = line_.front() == &me;
      std::erase(line_, &me);
      // Whoever stood behind may now be first and free to go.
      if (was_first && !held_ && !line_.empty()) line_.front()->cv.notify_one();
      if (!held_ && line_.empty()) idle_.notify_all();
      return false;
    }
  }
  line_.pop_front();
  held_ = true;
  return true;
}

bool WriteQueue::acquire_after_others(std::chrono::milliseconds defer,
                                      std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(mu_);
    const bool idle = idle_.wait_until(lock, start + std::min(defer, timeout),
                                       [&] { return !held_ && line_.empty(); });
    if (idle) {
      held_ = true;
      return true;
    }
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // The deferral counts against the time-out: 200 ms waited out of 1000 leaves 800 for the line.
  return acquire(std::max(std::chrono::milliseconds(0), timeout - waited));
}

void WriteQueue::release() {
  std::lock_guard lock(mu_);
  held_ = false;
  if (!line_.empty()) {
    line_.front()->cv.notify_one();
  } else {
    idle_.notify_all();
  }
}

std::size_t WriteQueue::waiting() {
  std::lock_guard lock(mu_);
  return line_.size();
}

bool WriteQueue::held() {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace tallvane::storage
