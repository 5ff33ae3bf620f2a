#include "http/thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "test_server.hpp"

namespace tallvane::http {
namespace {

using testing::Event;

TEST(ThreadPool, GrowsWhenEveryThreadIsBusyUpToItsLimit) {
  ThreadPool pool(2, 4);
  Event release;
  std::atomic<int> started{0};
  std::vector<Event> running(4);
  for (int i = 0; i < 4; ++i) {
    pool.post([&, i] {
      ++started;
      running[static_cast<std::size_t>(i)].set();
      release.wait();
    });
  }
  // Four blocked jobs on a pool that started with two: all four run at once.
  for (Event& e : running) ASSERT_TRUE(e.wait());
  EXPECT_EQ(pool.size(), 4u);
  // At the limit a fifth job waits for a thread to come free.
  Event fifth;
  pool.post([&] { fifth.set(); });
  EXPECT_FALSE(fifth.is_set());
  EXPECT_EQ(pool.size(), 4u);
  release.set();
  EXPECT_TRUE(fifth.wait());
  pool.shutdown();
  EXPECT_EQ(started.load(), 4);
}

TEST(ThreadPool, QuickJobsReuseIdleThreads) {
  ThreadPool pool(2, 64);
  for (int i = 0; i < 200; ++i) {
    Event done;
    pool.post([&] { done.set(); });
    ASSERT_TRUE(done.wait());
  }
  // One job at a time runs on the threads there are. A thread still on its
  // way back from a finished job counts as busy, so the odd thread may be
  // added, but nowhere near one per job.
  EXPECT_LE(pool.size(), 8u);
}

// After a flood the threads added for it end once idle, down to the base,
// and the pool serves and grows again as before.
TEST(ThreadPool, ShrinksBackToItsBaseOnceAFloodIsOver) {
  ThreadPool pool(2, 16, std::chrono::milliseconds(20));
  for (int flood = 0; flood < 2; ++flood) {
    SCOPED_TRACE(flood);
    Event release;
    std::vector<Event> running(16);
    for (std::size_t i = 0; i < running.size(); ++i) {
      pool.post([&, i] {
        running[i].set();
        release.wait();
      });
    }
    for (Event& e : running) ASSERT_TRUE(e.wait());
    EXPECT_EQ(pool.size(), 16u);
    release.set();
    // Bounded: the threads above the base end after 20 ms without a job.
    bool shrunk = false;
    for (int i = 0; i < 2000 && !shrunk; ++i) {
      shrunk = pool.size() == 2;
      if (!shrunk) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(shrunk) << pool.size() << " threads";
    Event done;
    pool.post([&] { done.set(); });
    EXPECT_TRUE(done.wait());
  }
  pool.shutdown();
}

// A server is seldom quiet after a flood: a trickle of quick jobs goes on.
// It is served by the threads that went idle last; the others, finding no
// job, still end.
TEST(ThreadPool, ShrinksBackUnderATrickleOfJobsAfterAFlood) {
  ThreadPool pool(2, 16, std::chrono::milliseconds(200));
  Event release;
  std::vector<Event> running(16);
  for (std::size_t i = 0; i < running.size(); ++i) {
    pool.post([&, i] {
      running[i].set();
      release.wait();
    });
  }
  for (Event& e : running) ASSERT_TRUE(e.wait());
  ASSERT_EQ(pool.size(), 16u);
  release.set();
  // One quick job every 10 ms, each waited for: woken in turn, every one of
  // the sixteen would be woken every 160 ms, within its 200 ms.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::size_t least = pool.size();
  while (std::chrono::steady_clock::now() < until) {
    Event done;
    pool.post([&] { done.set(); });
    ASSERT_TRUE(done.wait());
    least = std::min(least, pool.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(least, 4u) << pool.size() << " threads at the end";
  pool.shutdown();
}

TEST(ThreadPool, ShutdownRunsWhatIsQueuedAndDropsLaterJobs) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(1);
    Event release;
    pool.post([&] { release.wait(); });
    for (int i = 0; i < 10; ++i) pool.post([&] { ++ran; });
    release.set();
    pool.shutdown();
    EXPECT_EQ(ran.load(), 10);
    pool.post([&] { ++ran; });
    pool.shutdown();
  }
  EXPECT_EQ(ran.load(), 10);
}

// A lane's burst runs a few jobs at once, every one of them, on no
// more threads than that; the pool's other jobs are not held up by it.
TEST(PoolLane, RunsABurstAFewAtATimeWithoutAThreadEach) {
  ThreadPool pool(2, 64);
  PoolLane lane(pool, 3);
  Event release;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i) {
    lane.post([&, i] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      release.wait();
      --running;
      ++done;
    });
  }
  // Three run (and block); the other 37 wait in the lane, not in the pool.
  for (int i = 0; i < 200 && running.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(running.load(), 3);
  EXPECT_EQ(lane.waiting(), 37u);
  EXPECT_LE(pool.size(), 4u);
  Event other;
  pool.post([&] { other.set(); });
  EXPECT_TRUE(other.wait());
  release.set();
  for (int i = 0; i < 400 && done.load() < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(done.load(), 40);
  EXPECT_EQ(most.load(), 3);
  ASSERT_EQ(order.size(), 40u);
  // Once the burst is over the lane runs the next job at once.
  Event later;
  lane.post([&] { later.set(); });
  EXPECT_TRUE(later.wait());
  EXPECT_EQ(lane.waiting(), 0u);
}

// One at a time, a lane's jobs run exactly in the order they came.
TEST(PoolLane, RunsItsJobsInTheOrderTheyCame) {
  ThreadPool pool(2, 8);
  PoolLane lane(pool, 1);
  Event release;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    lane.post([&, i] {
      if (i == 0) release.wait();
      std::lock_guard lock(mutex);
      order.push_back(i);
      ++done;
    });
  }
  release.set();
  for (int i = 0; i < 400 && done.load() < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

// After the pool stopped a lane's job is dropped (with what it holds) and
// its place is not lost.
TEST(PoolLane, DropsJobsOnceItsPoolStopped) {
  ThreadPool pool(1);
  PoolLane lane(pool, 1);
  pool.shutdown();
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 3; ++i) lane.post([held] {});
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(lane.waiting(), 0u);
}

}  // namespace
}  // namespace tallvane::http
