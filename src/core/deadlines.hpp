// core::Deadlines — runs a callback when its moment comes, on one thread of
// its own that sleeps until the earliest moment: what waits for a turn
// (a parked request) needs a wake-up for the end of its wait, not a thread.
// An entry cancelled before its moment never runs. Callbacks run outside the
// service's lock, one at a time, so they must be short (hand work on, never
// block); one that throws is dropped. shared() is the process's one service.
// Thread-safety: every operation may be called from any thread, also from a
// callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tallvane::core {

class Deadlines {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Id = std::uint64_t;

  Deadlines();
  // Stops the thread; entries still to come never run.
  ~Deadlines();
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Runs `callback` at `at` (at once, on the service's thread, when `at`
  // has passed). The id cancels it.
  Id schedule(TimePoint at, std::function<void()> callback);
  // True when the entry had not run yet and now never will.
  bool cancel(Id id);
  // Entries still to run, for tests.
  std::size_t pending() const;

  static const std::shared_ptr<Deadlines>& shared();

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::multimap<TimePoint, Id> order_;
  struct Entry {
    std::multimap<TimePoint, Id>::iterator place;
    std::function<void()> callback;
  };
  std::unordered_map<Id, Entry> entries_;
  Id next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tallvane::core
