// The reads' turn between a company's long writes: once a write ends during
// which reads of its company were refused, the company's next long write
// begins only after those readers' window has closed and the reads begun in
// it have ended; without a refusal it begins at once, a read begun after the
// window holds it back not at all, and no read holds it past its own bound.
// Each test uses a company of its own: the notes are the process's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

class LongWriteReadTurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short write wait: the bound of a write that waits for reads.
    auto pool = Pool::open(PoolOptions{.path = dir_.file("tallvane.db"), .write_wait = kWriteWait});
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto migrated = migrate(**conn);
    ASSERT_TRUE(migrated) << migrated.error().display();
  }

  // Begins and ends a first write of `company`, `refused` noting a read
  // refused while it ran (told to come back after `retry_after`); `during`
  // runs while it is registered. Returns when it ended.
  Clock::time_point first_write(const std::string& company, bool refused,
                                milliseconds retry_after = milliseconds(0),
                                const std::function<void()>& during = {}) {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn);
    if (!conn) return Clock::now();
    auto write = LongWrite::begin(**conn, company, "statement_upload");
    EXPECT_TRUE(write) << write.error().display();
    if (!write) return Clock::now();
    EXPECT_TRUE(write->pause());
    if (refused) note_read_refused(company, retry_after);
    if (during) during();
    EXPECT_TRUE(write->resume());
    EXPECT_TRUE(write->finish(nullptr));
    return Clock::now();
  }

  // Begins (and finishes) the next write of `company`; returns when it
  // began, or nullopt when it was refused.
  std::optional<Clock::time_point> next_write(const std::string& company,
                                              milliseconds wait = milliseconds(0)) {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn);
    if (!conn) return std::nullopt;
    auto write = LongWrite::begin(**conn, company, "csv_import", wait);
    if (!write) {
      ADD_FAILURE() << write.error().display();
      return std::nullopt;
    }
    const auto begun = Clock::now();
    EXPECT_TRUE(write->finish(nullptr));
    return begun;
  }

  static constexpr milliseconds kWriteWait{2000};
  TempDir dir_;
  std::shared_ptr<Pool> pool_;
};

// A write queued behind the first begins only once the refused reader's
// window has closed and the read that reader began in it has ended.
TEST_F(LongWriteReadTurnsTest, TheNextWriteWaitsForTheWindowAndTheReadsBegunInIt) {
  const std::string company = "turns-window";
  std::optional<Clock::time_point> second_begun;
  std::thread second;
  const auto retry_after = milliseconds(300);
  Clock::time_point refused_at;
  const Clock::time_point ended = first_write(company, true, retry_after, [&] {
    refused_at = Clock::now();
    // Queued behind the first, with a wait of its own.
    second = std::thread([&] { second_begun = next_write(company, milliseconds(10000)); });
    std::this_thread::sleep_for(milliseconds(100));
  });
  // The reader comes back after its Retry-After and reads for a while. The
  // time is taken just before the read ends: the write may begin the moment
  // it does, before this thread could look at the clock again.
  Clock::time_point read_ending;
  std::thread reader([&] {
    std::this_thread::sleep_until(refused_at + retry_after);
    std::optional<CompanyRead> read(std::in_place, company);
    std::this_thread::sleep_for(milliseconds(1500));
    read_ending = Clock::now();
    read.reset();
  });
  reader.join();
  second.join();
  ASSERT_TRUE(second_begun);
  EXPECT_GE(*second_begun, read_ending);
  EXPECT_GE(*second_begun, ended);
}

// Without a refusal during the first write, a read running then holds the
// next write back not at all; nor does a read begun after a window closed.
TEST_F(LongWriteReadTurnsTest, ReadsOutsideAWindowHoldNoWriteBack) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "a read begun after the window" : "no read refused");
    const std::string company = refused ? "turns-after" : "turns-none";
    std::thread held;
    std::atomic<bool> release{false};
    const auto hold_a_read = [&] {
      held = std::thread([&] {
        const CompanyRead read(company);
        while (!release) std::this_thread::sleep_for(milliseconds(10));
      });
      std::this_thread::sleep_for(milliseconds(50));
    };
    // Refused and told to come back at once: the window is the slack alone.
    const Clock::time_point ended = first_write(company, refused, milliseconds(0), [&] {
      if (!refused) hold_a_read();
    });
    if (refused) {
      std::this_thread::sleep_until(ended + kReadTurnSlack + milliseconds(100));
      hold_a_read();
    }
    const auto asked = Clock::now();
    const std::optional<Clock::time_point> begun = next_write(company);
    release = true;
    held.join();
    ASSERT_TRUE(begun);
    EXPECT_LT(*begun - asked, milliseconds(300));
  }
}

// A person told to come back after 2 s who clicks again 3 s late still has
// his turn: the next write waits for the read he then begins.
TEST_F(LongWriteReadTurnsTest, AReaderWhoComesBackAFewSecondsLateStillHasHisTurn) {
  const std::string company = "turns-late";
  std::optional<Clock::time_point> second_begun;
  std::thread second;
  const auto retry_after = milliseconds(2000);
  Clock::time_point refused_at;
  first_write(company, true, retry_after, [&] {
    refused_at = Clock::now();
    second = std::thread([&] { second_begun = next_write(company, milliseconds(20000)); });
    std::this_thread::sleep_for(milliseconds(100));
  });
  Clock::time_point read_ending;
  std::thread reader([&] {
    std::this_thread::sleep_until(refused_at + retry_after + milliseconds(3000));
    std::optional<CompanyRead> read(std::in_place, company);
    std::this_thread::sleep_for(milliseconds(500));
    read_ending = Clock::now();
    read.reset();
  });
  reader.join();
  second.join();
  ASSERT_TRUE(second_begun);
  EXPECT_GE(*second_begun, read_ending);
}

// The installation's next write waits for a read of any company begun in its
// window, and for none begun after it.
TEST_F(LongWriteReadTurnsTest, TheInstallationsNextWriteWaitsForACompanysReadBegunInItsWindow) {
  const std::string installation(kInstallationLongWrite);
  std::optional<Clock::time_point> second_begun;
  std::thread second;
  const auto retry_after = milliseconds(200);
  Clock::time_point refused_at;
  first_write(installation, true, retry_after, [&] {
    refused_at = Clock::now();
    second = std::thread([&] { second_begun = next_write(installation, milliseconds(20000)); });
    std::this_thread::sleep_for(milliseconds(100));
  });
  Clock::time_point read_ending;
  std::thread reader([&] {
    std::this_thread::sleep_until(refused_at + retry_after);
    std::optional<CompanyRead> read(std::in_place, "turns-installation-reader");
    // Reads of other companies end meanwhile, in every shard.
    for (int i = 0; i < 200; ++i) const CompanyRead other("turns-other-" + std::to_string(i));
    std::this_thread::sleep_for(milliseconds(800));
    read_ending = Clock::now();
    read.reset();
  });
  reader.join();
  second.join();
  ASSERT_TRUE(second_begun);
  EXPECT_GE(*second_begun, read_ending);
}

// A read begun in the window that runs on past the write's bound for the
// reads' turn holds the write back to that bound, no longer: the write then
// begins.
TEST_F(LongWriteReadTurnsTest, AReadHoldsTheNextWriteNoLongerThanItsBound) {
  const std::string company = "turns-bound";
  // Told to come back at once: the window (the slack alone) closes before
  // the bound.
  first_write(company, true, milliseconds(0));
  std::atomic<bool> release{false};
  std::thread reader([&] {
    const CompanyRead read(company);
    while (!release) std::this_thread::sleep_for(milliseconds(10));
  });
  const auto asked = Clock::now();
  // Its bound for the reads' turn: kReadTurnsMost, longer than four fifths
  // of the connection's write wait.
  ASSERT_GT(kReadTurnsMost, long_write_share_of(kWriteWait));
  const std::optional<Clock::time_point> begun = next_write(company);
  release = true;
  reader.join();
  ASSERT_TRUE(begun);
  EXPECT_GE(*begun - asked, kReadTurnsMost - milliseconds(20));
  EXPECT_LT(*begun - asked, kReadTurnsMost + milliseconds(1500));
}

}  // namespace
}  // namespace tallvane::storage
