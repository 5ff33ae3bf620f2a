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
  // Ends the turn taken by acquire() and wakes the next caller in line.
  void release();
  // Callers waiting for their turn, for tests.
  std::size_t waiting();

 private:
  struct Waiter {
    std::condition_variable cv;
  };
  std::mutex mu_;
  bool held_ = false;
  std::deque<Waiter*> line_;
};

}  // namespace tallvane::storage
