#include "support/write_lock_race.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tallvane::testing {

namespace {

// States of a change run on another thread.
enum class Progress { Running, WaitingForLock, Done };

// Busy handler: notes that the connection found the write lock taken, then
// keeps waiting for it.
int note_busy_and_retry(void* progress, int /*attempt*/) {
  auto* p = static_cast<std::atomic<Progress>*>(progress);
  Progress running = Progress::Running;
  if (p->compare_exchange_strong(running, Progress::WaitingForLock)) p->notify_all();
  sqlite3_sleep(1);
  return 1;
}

}  // namespace

void run_behind_write_lock(storage::Connection& waiter,
                           const std::function<void(storage::Connection&)>& change,
                           const std::function<void()>& release, std::string_view name) {
  std::atomic<Progress> progress{Progress::Running};
  sqlite3_busy_handler(waiter.raw(), note_busy_and_retry, &progress);
  {
    std::jthread run([&] {
      change(waiter);
      progress.store(Progress::Done);
      progress.notify_all();
    });
    // The change waits either in this process's line for the write turn (a
    // connection of the holder's pool) or in SQLite's busy handler.
    const auto& line = waiter.write_queue();
    bool in_line = false;
    while (progress.load() == Progress::Running) {
      if (line && line->waiting() > 0) {
        in_line = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(in_line || progress.load() == Progress::WaitingForLock)
        << name << ": never took the lock";
    release();
  }
  // Back to the connection's usual busy time-out.
  sqlite3_busy_timeout(waiter.raw(), 5000);
}

}  // namespace tallvane::testing
