// http::ThreadPool — the fixed set of plain threads that run request handlers
// and pull streamed bodies, so blocking work never lands on an I/O thread.
// post() may be called from any thread; shutdown() runs what is queued, then
// joins. Owned by the server.
#pragma once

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

  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job. After shutdown() the job is dropped.
  void post(Job job);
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
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tallvane::http
