// The long writes of a company that wait to begin: they begin in the order
// they came, also when the company's reads' turn came between, and one that
// waited behind another finds its write turn within a write's wait from the
// moment it may begin, or is refused as that other write's own refusal,
// never as a busy database. Each test uses a company of its own: the notes
// are the process's.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db_test_util.hpp"
#include "storage/db.hpp"
#include "storage/long_write.hpp"
#include "storage/long_write_wait.hpp"
#include "storage/migrate.hpp"

namespace tallvane::storage {
namespace {

using test_db::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class LongWriteLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = Pool::open(PoolOptions{.path = dir_.file("tallvane.db"), .write_wait = kWriteWait});
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto migrated = migrate(**conn);
    ASSERT_TRUE(migrated) << migrated.error().display();
  }

  // Until `company`'s line holds `n` writes (bounded).
  static void await_in_line(const std::string& company, std::size_t n) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (long_writes_in_line(company) != n && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(long_writes_in_line(company), n);
  }

  // A statement upload of `company` that runs, paused: it holds the line
  // and not the write turn.
  static Result<LongWrite> running_paused(Connection& conn, const std::string& company) {
    auto write = LongWrite::begin(conn, company, "statement_upload");
    if (!write) return write;
    if (auto paused = write->pause(); !paused) return std::unexpected(paused.error());
    return write;
  }

  static constexpr milliseconds kWriteWait{1000};
  TempDir dir_;
  std::shared_ptr<Pool> pool_;
};

// Four writes queued one after another behind a write during which a read
// was refused: when its readers' window closes they begin in their order.
TEST_F(LongWriteLineTest, WritesQueuedBehindALongWriteBeginInTheOrderTheyCame) {
  const std::string company = "line-order";
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn);
  auto first = running_paused(**conn, company);
  ASSERT_TRUE(first) << first.error().display();
  note_read_refused(company, milliseconds(0));

  std::mutex mu;
  std::vector<int> begun;
  std::vector<std::string> failures;
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      auto own = pool_->acquire();
      if (!own) return;
      auto write = LongWrite::begin(**own, company, "csv_import", milliseconds(30000));
      std::lock_guard lock(mu);
      if (!write) {
        failures.push_back(write.error().display());
        return;
      }
      begun.push_back(i);
      (void)write->finish(nullptr);
    });
    await_in_line(company, static_cast<std::size_t>(i) + 1);
  }
  ASSERT_TRUE(first->resume());
  ASSERT_TRUE(first->finish(nullptr));
  for (std::thread& t : writers) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(begun, (std::vector<int>{0, 1, 2, 3}));
}

// A write queued behind a long write, in a request whose own write bound
// passed while it waited, finds the write turn held by another writer when
// the long write ends: it waits a write's wait for it from then, and when
// the turn does not come within that it is refused as the long write it
// waited behind, with that write's kind.
TEST_F(LongWriteLineTest, AWriteThatWaitedHasAWritesWaitForItsTurnOrTheRefusalOfWhatItWaitedFor) {
  struct Case {
    const char* company;
    milliseconds held;  // how long another writer holds the turn
    bool begins;
  } cases[] = {
      {"line-turn-short", milliseconds(300), true},
      {"line-turn-long", kWriteWait * 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.company);
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto first = running_paused(**conn, c.company);
    ASSERT_TRUE(first) << first.error().display();

    std::optional<Result<void>> second;
    std::thread queued([&] {
      auto own = pool_->acquire();
      if (!own) return;
      // The request's bound, set where its write first waits, passes.
      const WriteDeadline bound(Clock::now() + milliseconds(100));
      auto write = LongWrite::begin(**own, c.company, "csv_import", milliseconds(20000));
      if (!write) {
        second = std::unexpected(write.error());
        return;
      }
      second = write->finish(nullptr);
    });
    await_in_line(c.company, 1);

    // Another writer stands in line for the turn while the long write ends.
    ASSERT_TRUE(first->resume());
    auto other = pool_->acquire();
    ASSERT_TRUE(other);
    std::shared_ptr<WriteQueue> queue = (*other)->write_queue();
    std::thread holder([&] {
      if (!queue->acquire(std::chrono::seconds(20))) return;
      std::this_thread::sleep_for(c.held);
      queue->release();
    });
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (queue->waiting() == 0 && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(queue->waiting(), 1u);
    ASSERT_TRUE(first->finish(nullptr));
    holder.join();
    queued.join();

    ASSERT_TRUE(second);
    if (c.begins) {
      EXPECT_TRUE(*second) << second->error().display();
    } else {
      ASSERT_FALSE(*second);
      EXPECT_EQ(second->error().kind, DomainError::Kind::LongWriteRunning)
          << second->error().display();
      EXPECT_EQ(second->error().write_kind, "statement_upload");
      EXPECT_EQ(second->error().company, c.company);
    }
  }
}

// Behind a running write and another in line, a write waits its bound for
// each of them: the second ends after the third's own bound, within twice it.
TEST_F(LongWriteLineTest, AWriteBehindSeveralWaitsItsBoundForEach) {
  const std::string company = "line-several";
  const milliseconds bound(2000);
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn);
  auto first = running_paused(**conn, company);
  ASSERT_TRUE(first) << first.error().display();

  std::optional<Result<void>> second;
  std::optional<Result<void>> third;
  const auto writer = [&](std::optional<Result<void>>& out, milliseconds holds) {
    auto own = pool_->acquire();
    if (!own) return;
    auto write = LongWrite::begin(**own, company, "statement_upload", bound);
    if (!write) {
      out = std::unexpected(write.error());
      return;
    }
    // Its registration holds the line, not the write turn.
    if (auto paused = write->pause(); !paused) {
      out = std::unexpected(paused.error());
      return;
    }
    std::this_thread::sleep_for(holds);
    if (auto resumed = write->resume(); !resumed) {
      out = std::unexpected(resumed.error());
      return;
    }
    out = write->finish(nullptr);
  };
  std::thread queued_second(writer, std::ref(second), bound * 4 / 5);
  await_in_line(company, 1);
  std::thread queued_third(writer, std::ref(third), milliseconds(0));
  await_in_line(company, 2);
  std::this_thread::sleep_for(bound * 3 / 5);
  ASSERT_TRUE(first->resume());
  ASSERT_TRUE(first->finish(nullptr));
  queued_second.join();
  queued_third.join();
  ASSERT_TRUE(second && third);
  EXPECT_TRUE(*second) << second->error().display();
  EXPECT_TRUE(*third) << third->error().display();
}

// A write refused in the line keeps its place for the one who asked it: when
// he asks again as told, he begins before the write that came after him. One
// that names no one has no place kept and comes back behind it.
TEST_F(LongWriteLineTest, AWriteRefusedInTheLineKeepsItsPlaceForWhoAskedIt) {
  struct Case {
    const char* company;
    const char* waiter;
    std::vector<std::string> order;
  } cases[] = {
      {"line-kept", "anna", {"anna", "bob"}},
      {"line-not-kept", "", {"bob", "anna"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.company);
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto first = running_paused(**conn, c.company);
    ASSERT_TRUE(first) << first.error().display();

    std::mutex mu;
    std::vector<std::string> begun;
    const auto ask = [&](const std::string& who, const std::string& waiter, milliseconds wait) {
      auto own = pool_->acquire();
      if (!own) return std::optional<DomainError>(DomainError::storage("no connection"));
      auto write = LongWrite::begin(**own, c.company, "csv_import", wait, waiter);
      if (!write) return std::optional<DomainError>(write.error());
      {
        std::lock_guard lock(mu);
        begun.push_back(who);
      }
      (void)write->finish(nullptr);
      return std::optional<DomainError>();
    };
    std::optional<DomainError> anna_first;
    std::thread anna([&] { anna_first = ask("anna", c.waiter, milliseconds(0)); });
    await_in_line(c.company, 1);
    std::thread bob([&] { (void)ask("bob", "bob", milliseconds(30000)); });
    await_in_line(c.company, 2);
    anna.join();
    ASSERT_TRUE(anna_first.has_value());
    EXPECT_EQ(anna_first->kind, DomainError::Kind::LongWriteRunning) << anna_first->display();

    std::thread anna_again([&] { (void)ask("anna", c.waiter, milliseconds(30000)); });
    await_in_line(c.company, 2);
    ASSERT_TRUE(first->resume());
    ASSERT_TRUE(first->finish(nullptr));
    anna_again.join();
    bob.join();
    EXPECT_EQ(begun, c.order);
  }
}

}  // namespace
}  // namespace tallvane::storage
