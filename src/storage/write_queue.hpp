// WriteQueue: the in-process line the writers of one database stand in
// before they take SQLite's write lock. SQLite's busy handler makes a blocked
// writer sleep and retry, so under load a booking waited for its luck rather
// than for the writers ahead of it; here each waits for its turn in the order
// it asked and is woken the moment the turn before it ends. SQLite's busy
// time-out still covers writers of other processes.
// Thread-safety: thread-safe; a turn is released by the thread that took it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace tallvane::storage {

class WriteQueue {
 public:
  // Waits for the caller's turn, first come first served. False when the
  // turn did not come within `timeout` (the caller then leaves the line).
  bool acquire(std::chrono::milliseconds timeout);
  // For a long writer's next slice: lets every writer in line, and every
  // one that comes while the turn is held, go first, for up to `defer`;
  // then stands in line as acquire() does, within `timeout` in all.
  bool acquire_after_others(std::chrono::milliseconds defer, std::chrono::milliseconds timeout);
  // Ends the turn taken by acquire() and wakes the next caller in line.
  void release();
  // Callers waiting for their turn, for tests.
  std::size_t waiting();
  // Whether a turn is held now, for tests.
  bool held();

 private:
  struct Waiter {
    std::condition_variable cv;
  };
  std::mutex mu_;
  bool held_ = false;
  // Woken when the turn ends with nobody in line.
  std::condition_variable idle_;
  std::deque<Waiter*> line_;
};

}  // namespace tallvane::storage
