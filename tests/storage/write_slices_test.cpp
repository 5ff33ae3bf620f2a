// Write slices: they commit without a sync of their own and give the
// connection its own sync level back when the run finishes or is given up,
// and a slice ends early for a writer standing in line.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db_test_util.hpp"
#include "storage/company_build.hpp"
#include "storage/db.hpp"
#include "storage/write_queue.hpp"

namespace tallvane::storage {
namespace {

std::int64_t sync_level(Connection& conn) {
  auto row = conn.query_one("PRAGMA main.synchronous");
  EXPECT_TRUE(row && *row);
  return row && *row ? (**row).int64(0) : -1;
}

TEST(WriteSlicesTest, SlicesRunAtNormalSyncAndTheConnectionsLevelComesBack) {
  test_db::TempDir dir;
  auto opened = Connection::open((dir.path() / "slices.db").string());
  ASSERT_TRUE(opened) << opened.error().display();
  Connection& conn = **opened;
  ASSERT_TRUE(conn.exec_script("PRAGMA synchronous = FULL; CREATE TABLE t (n INTEGER);"));
  ASSERT_EQ(sync_level(conn), 2);

  std::vector<std::int64_t> between;
  set_write_slice_budget(std::chrono::milliseconds(0));
  set_write_slice_observer([&] { between.push_back(sync_level(conn)); });
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "given up");
    between.clear();
    {
      auto slices = WriteSlices::begin(conn);
      ASSERT_TRUE(slices) << slices.error().display();
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(conn.execute("INSERT INTO t (n) VALUES (?1)", {std::int64_t{i}}));
        ASSERT_TRUE(slices->yield());
      }
      if (finished) {
        ASSERT_TRUE(slices->finish());
      }
    }
    EXPECT_EQ(between, (std::vector<std::int64_t>{1, 1, 1}));
    EXPECT_EQ(sync_level(conn), 2);
    EXPECT_FALSE(conn.in_transaction());
  }
  set_write_slice_observer(nullptr);
  set_write_slice_budget(kWriteSliceBudget);
  // Each run's three committed slices stand; nothing was left open.
  auto rows = conn.query_one("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((**rows).int64(0), 6);
}

using test_db::TempDir;
using Clock = std::chrono::steady_clock;

// Restores the default slice budget after a test that set its own.
struct SliceBudget {
  explicit SliceBudget(std::chrono::milliseconds b) { set_write_slice_budget(b); }
  ~SliceBudget() { set_write_slice_budget(kWriteSliceBudget); }
};

// A long write of small statements, whose slices are long enough that a
// writer waiting for a whole one would be seen: the writer that comes in line
// gets its turn after a short part of a slice, while the long write goes on.
TEST(WriteSlicesTest, GiveTheTurnToAWriterInLineBeforeTheirBudgetRunsOut) {
  TempDir dir;
  auto pool = Pool::open(PoolOptions{.path = dir.file("s.db")});
  ASSERT_TRUE(pool) << pool.error().display();
  auto conn = (*pool)->acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute("CREATE TABLE t (v INTEGER)"));
  const SliceBudget budget(std::chrono::milliseconds(4000));

  auto slices = WriteSlices::begin(**conn);
  ASSERT_TRUE(slices) << slices.error().display();
  std::atomic<bool> other_done{false};
  std::future<Clock::duration> other;
  const auto long_write_started = Clock::now();
  for (int i = 0; !other_done.load() && Clock::now() - long_write_started < std::chrono::seconds(8);
       ++i) {
    ASSERT_TRUE(slices->conn().execute("INSERT INTO t VALUES (?1)", {std::int64_t{i}}));
    if (i == 20) {
      other = std::async(std::launch::async, [&] {
        const auto asked = Clock::now();
        auto c = (*pool)->acquire();
        const bool wrote = c && (*c)->execute("INSERT INTO t VALUES (-1)").has_value();
        other_done = wrote;
        return Clock::now() - asked;
      });
      while ((*pool)->stats().writers_waiting == 0) std::this_thread::yield();
    }
    ASSERT_TRUE(slices->yield());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(other_done.load()) << "the writer in line never had its turn";
  ASSERT_TRUE(slices->finish());
  // A quarter of the slice at most, with room for a slow machine: far less
  // than the whole slice it would wait for otherwise.
  EXPECT_LT(other.get(), std::chrono::milliseconds(2500));
  auto rows = (*conn)->query_one("SELECT count(*), min(v) FROM t");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((*rows)->int64(1), -1);
  EXPECT_GT((*rows)->int64(0), 22);
}

// While nobody stands in line a slice goes on well past its budget (each
// commit costs as much as a short slice's work); the moment a writer comes
// in line the open slice ends, so it waits for a short part of a slice, not
// for all the long slice would have done.
TEST(WriteSlicesTest, ASliceGoesOnWhileNobodyWaitsAndEndsSoonOnceOneDoes) {
  using namespace std::chrono_literals;
  TempDir dir;
  auto pool = Pool::open(PoolOptions{.path = dir.file("s.db")});
  ASSERT_TRUE(pool) << pool.error().display();
  auto conn = (*pool)->acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute("CREATE TABLE t (v INTEGER)"));
  const SliceBudget budget(20ms);
  std::mutex mu;
  std::vector<Clock::time_point> ends;
  set_write_slice_observer([&] {
    std::lock_guard lock(mu);
    ends.push_back(Clock::now());
  });
  const auto longest_slice = [&] {
    std::lock_guard lock(mu);
    Clock::duration longest{};
    for (std::size_t i = 1; i < ends.size(); ++i) {
      longest = std::max(longest, ends[i] - ends[i - 1]);
    }
    return longest;
  };

  auto slices = WriteSlices::begin(**conn);
  ASSERT_TRUE(slices) << slices.error().display();
  const auto begun = Clock::now();
  std::int64_t i = 0;
  for (; longest_slice() < 300ms && Clock::now() - begun < 10s; ++i) {
    ASSERT_TRUE(slices->conn().execute("INSERT INTO t VALUES (?1)", {i}));
    ASSERT_TRUE(slices->yield());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(longest_slice(), 300ms) << "no slice went past its budget while nobody waited";

  // A slice as long as that one has just begun; a writer comes in line.
  std::atomic<bool> other_done{false};
  auto other = std::async(std::launch::async, [&] {
    const auto asked = Clock::now();
    auto c = (*pool)->acquire();
    other_done = c && (*c)->execute("INSERT INTO t VALUES (-1)").has_value();
    return Clock::now() - asked;
  });
  for (const auto asked = Clock::now(); !other_done.load() && Clock::now() - asked < 10s; ++i) {
    ASSERT_TRUE(slices->conn().execute("INSERT INTO t VALUES (?1)", {i}));
    ASSERT_TRUE(slices->yield());
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(slices->finish());
  set_write_slice_observer(nullptr);
  ASSERT_TRUE(other_done.load()) << "the writer in line never had its turn";
  // Well within the long slice it came in (at least 300 ms), with room for a
  // slow machine.
  EXPECT_LT(other.get(), 250ms);
}

// A long writer's next slice lets the writers that came while the turn was
// held go first; but after its deferral it stands in line like any other,
// so writers that keep coming cannot hold it off for good.
TEST(WriteSlicesTest, TheNextSliceComesAfterTheWritersInLineButNotForever) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds defer;
    std::vector<std::string> order;
  };
  for (const Case& c : {Case{"within its deferral", 5000ms, {"booking", "slice"}},
                        Case{"after its deferral", 50ms, {"slice", "booking"}}}) {
    SCOPED_TRACE(c.name);
    WriteQueue line;
    ASSERT_TRUE(line.acquire(1000ms));  // the turn the slice before held
    std::mutex mu;
    std::vector<std::string> order;
    const auto take = [&](const char* who, bool got) {
      std::lock_guard lock(mu);
      order.push_back(got ? who : "timed out");
      line.release();
    };
    std::thread slice([&] { take("slice", line.acquire_after_others(c.defer, 10000ms)); });
    std::this_thread::sleep_for(150ms);  // past the short deferral, within the long one
    std::thread booking([&] { take("booking", line.acquire(10000ms)); });
    while (line.waiting() < (c.defer < 150ms ? 2u : 1u)) std::this_thread::yield();
    line.release();
    slice.join();
    booking.join();
    EXPECT_EQ(order, c.order);
  }
}

// The slices put the log's checkpoint off; when they end it runs (on a
// thread of its own), with no other writer to set it going: the pages they
// wrote reach the database file.
TEST(WriteSlicesTest, TheCheckpointTheSlicesPutOffRunsWhenTheyEnd) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  auto pool = Pool::open(PoolOptions{.path = path});
  ASSERT_TRUE(pool) << pool.error().display();
  auto conn = (*pool)->acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute("CREATE TABLE t (v BLOB)"));
  const SliceBudget budget(std::chrono::milliseconds(0));
  {
    auto slices = WriteSlices::begin(**conn);
    ASSERT_TRUE(slices) << slices.error().display();
    // Some 8 MB, a commit each: far past the log's checkpoint threshold.
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(slices->conn().execute("INSERT INTO t VALUES (randomblob(20000))"));
      ASSERT_TRUE(slices->yield());
    }
    EXPECT_LT(std::filesystem::file_size(path), 1024u * 1024) << "checkpointed between slices";
    ASSERT_TRUE(slices->finish());
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (std::filesystem::file_size(path) < 8u * 1000 * 1000 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::filesystem::file_size(path), 8u * 1000 * 1000);
}

std::uintmax_t log_size(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path + "-wal", ec);
  return ec ? 0 : size;
}

// The log the slices grew (some 40 MB) is cut back to its usual size once
// they end, also when a reader still held a snapshot in it at their end,
// while a booker goes on committing through the pool, never refused.
TEST(WriteSlicesTest, TheLogTheSlicesGrewIsCutBackWhenTheyEnd) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  auto pool = Pool::open(PoolOptions{.path = path});
  ASSERT_TRUE(pool) << pool.error().display();
  {
    auto conn = (*pool)->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec_script("CREATE TABLE t (v BLOB); CREATE TABLE b (n INTEGER);"));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> booked{0};
  std::atomic<int> refused{0};
  std::mutex refusal_mu;
  std::string refusal;
  std::thread booker([&] {
    while (!stop.load()) {
      auto conn = (*pool)->acquire();
      auto written = conn ? (*conn)->execute("INSERT INTO b VALUES (1)")
                          : Result<std::int64_t>(std::unexpected(conn.error()));
      if (written) {
        booked.fetch_add(1);
      } else {
        refused.fetch_add(1);
        std::lock_guard lock(refusal_mu);
        refusal = written.error().display();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Stopped and joined however the test ends.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } join{stop, booker};
  auto reader = Connection::open(path);
  ASSERT_TRUE(reader) << reader.error().display();
  int booked_at_end = 0;
  {
    auto conn = (*pool)->acquire();
    ASSERT_TRUE(conn);
    const SliceBudget budget(std::chrono::milliseconds(0));
    auto slices = WriteSlices::begin(**conn);
    ASSERT_TRUE(slices) << slices.error().display();
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(slices->conn().execute("INSERT INTO t VALUES (randomblob(20000))"));
      ASSERT_TRUE(slices->yield());
    }
    ASSERT_GT(log_size(path), 32u * 1024 * 1024);
    // A snapshot in the log, held past the end.
    ASSERT_TRUE((*reader)->exec_script("BEGIN"));
    ASSERT_TRUE((*reader)->query_one("SELECT COUNT(*) FROM t"));
    ASSERT_TRUE(slices->finish());
    booked_at_end = booked.load();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE((*reader)->exec_script("COMMIT"));
  constexpr std::uintmax_t kUsual = 8u * 1024 * 1024;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (log_size(path) >= kUsual && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(log_size(path), kUsual);
  // The booker goes on after the cut.
  const int booked_at_cut = booked.load();
  while (booked.load() < booked_at_cut + 5 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.store(true);
  booker.join();
  EXPECT_EQ(refused.load(), 0) << refusal;
  EXPECT_GT(booked.load(), booked_at_end);
  EXPECT_LT(log_size(path), kUsual);
}

// Under writers that commit in a loop, so the line is never empty, the log the
// slices grew (some 40 MB) is still cut back soon after they end, the file
// as a whole or a step at a time, while short readers come and go; no writer
// is refused, and the database is whole with every committed row in it.
TEST(WriteSlicesTest, TheLogIsCutBackBesideWritersThatKeepTheLineFull) {
  struct Case {
    const char* name;
    std::uintmax_t cut_step;
  };
  const Case cases[] = {
      {"the whole file at once", 4ULL * 1024 * 1024 * 1024},
      {"in steps of 8 MB", 8u * 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("s.db");
    auto pool = Pool::open(PoolOptions{.path = path, .log_cut_step = c.cut_step});
    ASSERT_TRUE(pool) << pool.error().display();
    {
      auto conn = (*pool)->acquire();
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->exec_script(
          "CREATE TABLE t (v BLOB); CREATE TABLE b (n INTEGER PRIMARY KEY, v BLOB);"));
    }
    constexpr int kWriters = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> booked{0};
    std::atomic<int> refused{0};
    std::mutex mu;
    std::string refusal;
    std::vector<std::int64_t> committed;
    std::vector<std::thread> threads;
    const auto start_writers = [&] {
      for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
          for (std::int64_t n = w; !stop.load(); n += kWriters) {
            auto conn = (*pool)->acquire();
            auto written =
                conn ? (*conn)->execute("INSERT INTO b VALUES (?1, randomblob(200))", {n})
                     : Result<std::int64_t>(std::unexpected(conn.error()));
            std::lock_guard lock(mu);
            if (written) {
              committed.push_back(n);
              booked.fetch_add(1);
            } else {
              refused.fetch_add(1);
              refusal = written.error().display();
            }
          }
        });
      }
      // Short reads in the log, one after the other, as a booker's are.
      threads.emplace_back([&] {
        auto reader = Connection::open(path);
        if (!reader) return;
        while (!stop.load()) (void)(*reader)->query_one("SELECT MAX(n) FROM b");
      });
    };
    struct Join {
      std::atomic<bool>& stop;
      std::vector<std::thread>& threads;
      ~Join() {
        stop.store(true);
        for (auto& t : threads) {
          if (t.joinable()) t.join();
        }
      }
    } join{stop, threads};
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    int booked_at_end = 0;
    {
      auto slice_conn = (*pool)->acquire();
      ASSERT_TRUE(slice_conn);
      const SliceBudget budget(std::chrono::milliseconds(0));
      auto slices = WriteSlices::begin(**slice_conn);
      ASSERT_TRUE(slices) << slices.error().display();
      for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(slices->conn().execute("INSERT INTO t VALUES (randomblob(20000))"));
        ASSERT_TRUE(slices->yield());
      }
      ASSERT_GT(log_size(path), 32u * 1024 * 1024);
      start_writers();
      // The writers commit between the slices.
      while (booked.load() < 50 && Clock::now() < deadline) {
        ASSERT_TRUE(slices->yield());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(slices->finish());
      booked_at_end = booked.load();
    }

    constexpr std::uintmax_t kUsual = 8u * 1024 * 1024;
    const auto cut_by = Clock::now() + std::chrono::seconds(30);
    while (log_size(path) >= kUsual && Clock::now() < cut_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(log_size(path), kUsual);
    // The writers go on after the cut.
    const int booked_at_cut = booked.load();
    while (booked.load() < booked_at_cut + 20 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 0) << refusal;
    EXPECT_GT(booked.load(), booked_at_end);

    auto check = (*pool)->acquire();
    ASSERT_TRUE(check);
    auto whole = (*check)->query_one("PRAGMA integrity_check");
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((**whole).str(0), "ok");
    auto rows = (*check)->query_one("SELECT COUNT(*) FROM b");
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ((**rows).int64(0), static_cast<std::int64_t>(committed.size()));
    std::int64_t present = 0;
    for (const std::int64_t n : committed) {
      auto row = (*check)->query_one("SELECT COUNT(*) FROM b WHERE n = ?1", {n});
      ASSERT_TRUE(row && *row);
      present += (**row).int64(0);
    }
    EXPECT_EQ(present, static_cast<std::int64_t>(committed.size()));
    auto big = (*check)->query_one("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(big && *big);
    EXPECT_EQ((**big).int64(0), 2000);
  }
}

// While the slices of a long write grow the log (some 40 MB, at a pace a
// resolve's slices keep beside bookers) and writers commit in a loop beside
// them, so the line is never empty, with short readers coming and going, the
// log is copied back and started over meanwhile: its file stays a few times
// the pool's bound, never the size of all the slices wrote. No writer is
// refused, and the database is whole with every committed row in it.
TEST(WriteSlicesTest, TheLogIsKeptBackWhileTheSlicesGrowIt) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  constexpr std::uintmax_t kKeepUnder = 4u * 1024 * 1024;
  auto pool = Pool::open(PoolOptions{.path = path, .log_keep_under = kKeepUnder});
  ASSERT_TRUE(pool) << pool.error().display();
  {
    auto conn = (*pool)->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec_script(
        "CREATE TABLE t (v BLOB); CREATE TABLE b (n INTEGER PRIMARY KEY, v BLOB);"));
  }
  constexpr int kWriters = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::mutex mu;
  std::string refusal;
  std::vector<std::int64_t> committed;
  std::vector<std::thread> threads;
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop.store(true);
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join{stop, threads};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (std::int64_t n = w; !stop.load(); n += kWriters) {
        auto conn = (*pool)->acquire();
        auto written = conn ? (*conn)->execute("INSERT INTO b VALUES (?1, randomblob(200))", {n})
                            : Result<std::int64_t>(std::unexpected(conn.error()));
        {
          std::lock_guard lock(mu);
          if (written) {
            committed.push_back(n);
          } else {
            refused.fetch_add(1);
            refusal = written.error().display();
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  threads.emplace_back([&] {
    auto reader = Connection::open(path);
    if (!reader) return;
    while (!stop.load()) (void)(*reader)->query_one("SELECT MAX(n) FROM b");
  });

  // 40 MB at 4 MB a second at most: the log would hold all of it at the end.
  constexpr int kSlices = 2000;
  constexpr std::uintmax_t kSliceBytes = 20000;
  constexpr double kBytesPerSecond = 4.0 * 1024 * 1024;
  std::uintmax_t largest = 0;
  {
    auto slice_conn = (*pool)->acquire();
    ASSERT_TRUE(slice_conn);
    const SliceBudget budget(std::chrono::milliseconds(0));
    auto slices = WriteSlices::begin(**slice_conn);
    ASSERT_TRUE(slices) << slices.error().display();
    const auto began = Clock::now();
    const auto deadline = began + std::chrono::seconds(120);
    for (int i = 0; i < kSlices && Clock::now() < deadline; ++i) {
      ASSERT_TRUE(slices->conn().execute("INSERT INTO t VALUES (randomblob(?1))",
                                         {static_cast<std::int64_t>(kSliceBytes)}));
      ASSERT_TRUE(slices->yield());
      largest = std::max(largest, log_size(path));
      const auto due = began + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>((i + 1) * kSliceBytes /
                                                                 kBytesPerSecond));
      std::this_thread::sleep_until(due);
    }
    largest = std::max(largest, log_size(path));
    ASSERT_TRUE(slices->finish());
  }
  EXPECT_LT(largest, 8 * kKeepUnder) << "the log grew while the slices ran";
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0) << refusal;
  EXPECT_GT(committed.size(), 0u);

  auto check = (*pool)->acquire();
  ASSERT_TRUE(check);
  auto whole = (*check)->query_one("PRAGMA integrity_check");
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((**whole).str(0), "ok");
  auto rows = (*check)->query_one("SELECT COUNT(*) FROM b");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((**rows).int64(0), static_cast<std::int64_t>(committed.size()));
  std::int64_t present = 0;
  for (const std::int64_t n : committed) {
    auto row = (*check)->query_one("SELECT COUNT(*) FROM b WHERE n = ?1", {n});
    ASSERT_TRUE(row && *row);
    present += (**row).int64(0);
  }
  EXPECT_EQ(present, static_cast<std::int64_t>(committed.size()));
  auto big = (*check)->query_one("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(big && *big);
  EXPECT_EQ((**big).int64(0), kSlices);
}

}  // namespace
}  // namespace tallvane::storage
