#include "http/thread_pool.hpp"

#include <algorithm>

namespace tallvane::http {

ThreadPool::ThreadPool(std::size_t threads, std::size_t max_threads) {
  if (threads == 0) threads = 1;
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
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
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
}

void ThreadPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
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
        wake_.wait(lock);
        --idle_;
        if (signalled_ > 0) --signalled_;
      }
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace tallvane::http
