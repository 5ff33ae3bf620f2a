/*
 * Schedules callbacks for moments on the steady clock and checks the order they run in,
 * cancelling, and waking early. Callbacks run on the service's own thread, so the tests wait on a
 * promise that a callback fulfils and guard shared values with a mutex or an atomic.
 */
#include "core/deadlines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace tallvane::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(Deadlines, RunEachCallbackOnceInTheOrderOfTheirMomentsNotOfScheduling) {
  Deadlines service;
  std::mutex mu;
  std::vector<int> ran;
  std::promise<void> all;
  // The 50 ms lead lets all five entries be scheduled before the first is due.
  const auto base = steady_clock::now() + milliseconds(50);
  // Scheduled latest first: the order they run in is the order of moments.
  for (int i = 4; i >= 0; --i) {
    service.schedule(base + milliseconds(10 * i), [&, i] {
      std::lock_guard lock(mu);
      ran.push_back(i);
      if (ran.size() == 5) all.set_value();
    });
  }
  all.get_future().wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  // The promise is fulfilled inside the last callback, which may still be running here, so an
  // entry has to leave the count before its callback is called.
  EXPECT_EQ(service.pending(), 0U);
}

TEST(Deadlines, ACancelledEntryNeverRunsAndOneThatRanCannotBeCancelled) {
  Deadlines service;
  std::atomic<bool> cancelled_ran{false};
  std::promise<void> later_ran;
  const auto at = steady_clock::now() + milliseconds(30);
  const Deadlines::Id gone = service.schedule(at, [&] { cancelled_ran = true; });
  // Runs after the cancelled one's moment: by then that one would have run.
  const Deadlines::Id kept =
      service.schedule(at + milliseconds(20), [&] { later_ran.set_value(); });
  EXPECT_TRUE(service.cancel(gone));
  EXPECT_FALSE(service.cancel(gone));
  later_ran.get_future().wait();
  EXPECT_FALSE(cancelled_ran.load());
  EXPECT_FALSE(service.cancel(kept));
}

TEST(Deadlines, AnEarlierEntryWakesTheServiceSleepingUntilALaterOne) {
  Deadlines service;
  std::atomic<bool> far_ran{false};
  service.schedule(steady_clock::now() + std::chrono::hours(1), [&] { far_ran = true; });
  std::promise<void> near_ran;
  // A past moment runs at once, though the thread sleeps until the hour.
  service.schedule(steady_clock::now() - milliseconds(1), [&] { near_ran.set_value(); });
  near_ran.get_future().wait();
  EXPECT_FALSE(far_ran.load());
  // The entry an hour away is still pending when the test ends, so destroying the service must not
  // wait for it.
  EXPECT_EQ(service.pending(), 1U);
}

TEST(Deadlines, ACallbackMayScheduleAndCancelAndOneThatThrowsLeavesTheServiceRunning) {
  Deadlines service;
  std::promise<void> second;
  // An exception that escaped the service's thread would terminate the whole process.
  service.schedule(steady_clock::now(), [] { throw std::runtime_error("dropped"); });
  service.schedule(steady_clock::now(), [&] {
    // Calling back into the service would deadlock if it held its lock while running a callback.
    const Deadlines::Id never =
        service.schedule(steady_clock::now() + std::chrono::hours(1), [] {});
    EXPECT_TRUE(service.cancel(never));
    service.schedule(steady_clock::now(), [&] { second.set_value(); });
  });
  second.get_future().wait();
  EXPECT_EQ(service.pending(), 0U);
}

}  // namespace
}  // namespace tallvane::core
