// http::ThreadPool — the plain threads that run request handlers and pull
// streamed bodies, so blocking work never lands on an I/O thread. It starts
// with `threads` and adds one, up to `max_threads`, whenever a job would
// otherwise wait behind busy ones: a few slow handlers (OCR, an outside
// service) never hold up the quick ones. A thread beyond the first `threads`
// that found no job for `idle_exit` ends, so the pool shrinks back once a
// flood is over: a job wakes the thread that went idle last, so under a
// steady trickle of jobs the same few threads serve and the rest find none
// (woken in turn, every thread of a flood would keep serving one now and
// then, and none would end). post() may be called from any thread;
// shutdown() runs what is queued, then joins. Owned by the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tallvane::http {

class ThreadPool {
 public:
  using Job = std::move_only_function<void()>;

  static constexpr std::chrono::milliseconds kIdleExit{std::chrono::seconds(30)};
  // `max_threads` below `threads` means a fixed pool of `threads`.
  explicit ThreadPool(std::size_t threads, std::size_t max_threads = 0,
                      std::chrono::milliseconds idle_exit = kIdleExit);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job. After shutdown() the job is dropped, and false is returned.
  bool post(Job job);
  // Threads running now (started, not ended for want of work).
  std::size_t size();
  // Finishes every queued job and joins the threads. Idempotent.
  // REQUIRES: not called from one of the pool's own threads.
  void shutdown();

 private:
  // Where a thread waits for a job. Shared with a post that woke it, which
  // tells it after the lock is let go: told under the lock, the woken
  // thread would at once block again on the lock the poster still holds.
  struct Idle {
    std::condition_variable wake;
    bool woken = false;  // taken off `idle_` for a job (or the stop)
  };

  void run();

  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::vector<std::shared_ptr<Idle>> idle_;  // threads waiting for a job, the latest last
  std::size_t signalled_ = 0;                // woken for a job, not yet looking for it
  std::size_t starting_ = 0;                 // started, not yet looking for a job
  std::size_t base_threads_ = 0;
  std::size_t max_threads_ = 0;
  std::chrono::milliseconds idle_exit_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  // Threads that ended for want of work, joined by the next post or shutdown.
  std::vector<std::thread> ended_;
};

// A share of a ThreadPool for one kind of job: at most `limit` of the jobs
// posted through it run at once, the rest wait in the order they came,
// holding no thread, and a job that ends runs the next waiting one on its
// own thread. A burst of such jobs (thousands of request heads at once)
// then costs the pool `limit` threads, not one thread each. post() may be
// called from any thread; the lane must not outlive its pool.
class PoolLane {
 public:
  PoolLane(ThreadPool& pool, std::size_t limit);
  void post(ThreadPool::Job job);
  // Jobs waiting for a place now, for tests.
  std::size_t waiting();

 private:
  struct State {
    std::mutex mutex;
    std::deque<ThreadPool::Job> waiting;
    std::size_t running = 0;
    std::size_t limit = 1;
  };
  static void run_from(const std::shared_ptr<State>& state, ThreadPool::Job job);

  ThreadPool& pool_;
  std::shared_ptr<State> state_;
};

}  // namespace tallvane::http
