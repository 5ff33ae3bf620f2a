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

bool ThreadPool::post(Job job) {
  std::vector<std::thread> ended;
  std::shared_ptr<Idle> woken;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    ended.swap(ended_);
    // Wake a sleeper only for a job no woken or starting thread is already
    // coming for; waking more costs a context switch each and gains nothing.
    // With every thread busy, add one rather than let the job wait.
    if (jobs_.size() > signalled_ + starting_) {
      if (!idle_.empty()) {
        // The latest to go idle: the longest idle are left to end.
        woken = std::move(idle_.back());
        idle_.pop_back();
        woken->woken = true;
        ++signalled_;
      } else if (threads_.size() < max_threads_) {
        ++starting_;
        threads_.emplace_back([this] { run(); });
      }
    }
  }
  // Marked under the lock, told outside it (a wake that finds the thread
  // gone on, or waiting again, costs it one look at `woken`).
  if (woken) woken->wake.notify_one();
  // Each has left run() or is about to: the join is short.
  for (std::thread& t : ended) t.join();
  return true;
}

void ThreadPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    for (std::thread& t : ended_) threads.push_back(std::move(t));
    ended_.clear();
    for (const std::shared_ptr<Idle>& idle : idle_) {
      idle->woken = true;
      idle->wake.notify_one();
    }
    idle_.clear();
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

void ThreadPool::run() {
  {
    std::lock_guard lock(mutex_);
    --starting_;
  }
  const auto me = std::make_shared<Idle>();
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      while (!stopping_ && jobs_.empty()) {
        me->woken = false;
        idle_.push_back(me);
        const bool timed_out =
            !me->wake.wait_for(lock, idle_exit_, [&] { return me->woken || stopping_; });
        if (me->woken) {
          if (signalled_ > 0) --signalled_;
        } else {
          // Not woken: still listed, and no post may mark it once it leaves.
          idle_.erase(std::find(idle_.begin(), idle_.end(), me));
        }
        // Beyond the base, a thread no job came for ends; a job posted
        // meanwhile is taken instead.
        if (timed_out && jobs_.empty() && !stopping_ && threads_.size() > base_threads_) {
          const auto at = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
            return t.get_id() == std::this_thread::get_id();
          });
          if (at != threads_.end()) {
            ended_.push_back(std::move(*at));
            threads_.erase(at);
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

PoolLane::PoolLane(ThreadPool& pool, std::size_t limit)
    : pool_(pool), state_(std::make_shared<State>()) {
  state_->limit = std::max<std::size_t>(limit, 1);
}

void PoolLane::post(ThreadPool::Job job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running >= state_->limit) {
      state_->waiting.push_back(std::move(job));
      return;
    }
    ++state_->running;
  }
  if (pool_.post([state = state_, job = std::move(job)]() mutable {
        run_from(state, std::move(job));
      })) {
    return;
  }
  // The pool has stopped: nothing of the lane runs any more, and what waits
  // is let go (it may hold what holds the lane's owner).
  std::deque<ThreadPool::Job> dropped;
  {
    std::lock_guard lock(state_->mutex);
    --state_->running;
    dropped.swap(state_->waiting);
  }
}

std::size_t PoolLane::waiting() {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

void PoolLane::run_from(const std::shared_ptr<State>& state, ThreadPool::Job job) {
  for (;;) {
    job();
    job = nullptr;  // what it held goes before the next one runs
    std::lock_guard lock(state->mutex);
    if (state->waiting.empty()) {
      --state->running;
      return;
    }
    job = std::move(state->waiting.front());
    state->waiting.pop_front();
  }
}

}  // namespace tallvane::http
