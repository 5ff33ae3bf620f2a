#include "http/thread_pool.hpp"

#include <algorithm>

namespace tallvane::http {

ThreadPool::ThreadPool(std::size_t threads, std::size_t max_threads,
                       std::chrono::milliseconds idle_exit)
    : idle_exit_(idle_exit) {
  if (threads == 0) threads = 1;
  base_threads_ = threads;
  max_threads_ = std::max(threads, max_threads);
  std::lock_guard lock(mutex_);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    ++starting_;
    threads_.emplace_back([this] { run(); });
  }
}

std::size_t ThreadPool::size() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::post(Job job) {
  bool wake = false;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    ended.swap(ended_);
    // Wake a sleeper only for a job no woken or starting thread is already
    // coming for; waking more costs a context switch each and gains nothing.
    // With every thread busy, add one rather than let the job wait.
    if (jobs_.size() > signalled_ + starting_) {
      if (idle_ > signalled_) {
        ++signalled_;
        wake = true;
      } else if (threads_.size() < max_threads_) {
        ++starting_;
        threads_.emplace_back([this] { run(); });
      }
    }
  }
  if (wake) wake_.notify_one();
  // Each has left run() or is about to: the join is short.
  for (std::thread& t : ended) t.join();
}

void ThreadPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    for (std::thread& t : ended_) threads.push_back(std::move(t));
    ended_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

void ThreadPool::run() {
  {
    std::lock_guard lock(mutex_);
    --starting_;
  }
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      while (!stopping_ && jobs_.empty()) {
        ++idle_;
        const bool timed_out = wake_.wait_for(lock, idle_exit_) == std::cv_status::timeout;
        --idle_;
        // Counted down on any wake, as one woken at its timeout may have
        // taken the notification: too low a count wakes one thread too many,
        // too high would leave a job unwoken.
        if (signalled_ > 0) --signalled_;
        // Beyond the base, a thread no job came for ends; a job posted
        // meanwhile is taken instead.
        if (timed_out && jobs_.empty() && !stopping_ && threads_.size() > base_threads_) {
          const auto me = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
            return t.get_id() == std::this_thread::get_id();
          });
          if (me != threads_.end()) {
            ended_.push_back(std::move(*me));
            threads_.erase(me);
            return;
          }
        }
      }
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace tallvane::http
