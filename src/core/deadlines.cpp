/*
 * Keeps pending callbacks in two linked containers under one mutex: order_ sorts them by time for
 * the worker, and entries_ finds them by id for cancel. Each entry stores its place in order_, so
 * both must gain or lose it within the same locked section. The worker in run sleeps until the
 * first moment, takes that entry out and calls it unlocked.
 */
#include "core/deadlines.hpp"

namespace tallvane::core {

Deadlines::Deadlines() : thread_([this] { run(); }) {}

Deadlines::~Deadlines() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

Deadlines::Id Deadlines::schedule(TimePoint at, std::function<void()> callback) {
  bool earliest = false;
  Id id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    auto place = order_.emplace(at, id);
    earliest = place == order_.begin();
    entries_.emplace(id, Entry{place, std::move(callback)});
  }
  // Only a new first entry can shorten the worker's sleep, so others need no wake-up.
  if (earliest) changed_.notify_one();
  return id;
}

bool Deadlines::cancel(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  order_.erase(it->second.place);
  dropped = std::move(it->second.callback);
  entries_.erase(it);
  return true;
}

std::size_t Deadlines::pending() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

const std::shared_ptr<Deadlines>& Deadlines::shared() {
  static const std::shared_ptr<Deadlines> service = std::make_shared<Deadlines>();
  return service;
}

void Deadlines::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (order_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const TimePoint first = order_.begin()->first;
    if (std::chrono::steady_clock::now() < first) {
      changed_.wait_until(lock, first);
      continue;
    }
    const Id id = order_.begin()->second;
    // Removed before the call, so cancel returns false once a callback is about to run.
    order_.erase(order_.begin());
    auto it = entries_.find(id);
    std::function<void()> callback = std::move(it->second.callback);
    entries_.erase(it);
    lock.unlock();
    try {
      callback();
    } catch (...) {
      // A callback has no one to report to; the service goes on.
    }
    // Destroys the captures while still unlocked, so their destructors may use this service.
    callback = nullptr;
    lock.lock();
  }
}

}  // namespace tallvane::core
