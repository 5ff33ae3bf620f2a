// http::ThreadPool — the plain threads that run request handlers and pull
// streamed bodies, so blocking work never lands on an I/O thread. It starts
// with `threads` and adds one, up to `max_threads`, whenever a job would
// otherwise wait behind busy ones: a few slow handlers (OCR, an outside
// service) never hold up the quick ones. A thread beyond the first `threads`
// that found no job for `idle_exit` ends, so the pool shrinks back once a
// flood is over. post() may be called from any thread; shutdown() runs what
// is queued, then joins. Owned by the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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

  // Queues a job. After shutdown() the job is dropped.
  void post(Job job);
  // Threads running now (started, not ended for want of work).
  std::size_t size();
  // Finishes every queued job and joins the threads. Idempotent.
  // REQUIRES: not called from one of the pool's own threads.
  void shutdown();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;       // threads waiting for a job
  std::size_t signalled_ = 0;  // of those, already woken for a job
  std::size_t starting_ = 0;   // started, not yet looking for a job
  std::size_t base_threads_ = 0;
  std::size_t max_threads_ = 0;
  std::chrono::milliseconds idle_exit_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  // Threads that ended for want of work, joined by the next post or shutdown.
  std::vector<std::thread> ended_;
};

}  // namespace tallvane::http
