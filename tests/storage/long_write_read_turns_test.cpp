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

  // A first write of `company` during which a read was refused and told to
  // come back after `retry_after`, a second write queued behind it, and the
  // reader back `late` after his Retry-After, reading `reader_company` for
  // `read_for` (`meanwhile` runs in his read). Returns when the second write
  // began, when the first ended and when the read was ending (the time taken
  // just before the read ends: the write may begin the moment it does).
  struct Turns {
    std::optional<Clock::time_point> second_begun;
    Clock::time_point first_ended, read_ending;
  };
  Turns reader_back_between_writes(const std::string& company, milliseconds retry_after,
                                   milliseconds late, const std::string& reader_company,
                                   milliseconds read_for,
                                   const std::function<void()>& meanwhile = {}) {
    Turns out;
    std::thread second;
    Clock::time_point refused_at;
    out.first_ended = first_write(company, true, retry_after, [&] {
      refused_at = Clock::now();
      // Queued behind the first, with a wait of its own.
      second = std::thread([&] { out.second_begun = next_write(company, milliseconds(20000)); });
      std::this_thread::sleep_for(milliseconds(100));
    });
    std::thread reader([&] {
      std::this_thread::sleep_until(refused_at + retry_after + late);
      std::optional<CompanyRead> read(std::in_place, reader_company);
      if (meanwhile) meanwhile();
      std::this_thread::sleep_for(read_for);
      out.read_ending = Clock::now();
      read.reset();
    });
    reader.join();
    second.join();
    return out;
  }

  static constexpr milliseconds kWriteWait{2000};
  TempDir dir_;
  std::shared_ptr<Pool> pool_;
};

// A write queued behind the first begins only once the refused reader's
// window has closed and the read that reader began in it has ended.
TEST_F(LongWriteReadTurnsTest, TheNextWriteWaitsForTheWindowAndTheReadsBegunInIt) {
  const Turns turns = reader_back_between_writes("turns-window", milliseconds(300),
                                                 milliseconds(0), "turns-window",
                                                 milliseconds(1500));
  ASSERT_TRUE(turns.second_begun);
  EXPECT_GE(*turns.second_begun, turns.read_ending);
  EXPECT_GE(*turns.second_begun, turns.first_ended);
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
  const Turns turns = reader_back_between_writes("turns-late", milliseconds(2000),
                                                 milliseconds(3000), "turns-late",
                                                 milliseconds(500));
  ASSERT_TRUE(turns.second_begun);
  EXPECT_GE(*turns.second_begun, turns.read_ending);
}

// The installation's next write waits for a read of any company begun in its
// window, while reads of other companies end meanwhile in every shard.
TEST_F(LongWriteReadTurnsTest, TheInstallationsNextWriteWaitsForACompanysReadBegunInItsWindow) {
  const Turns turns = reader_back_between_writes(
      std::string(kInstallationLongWrite), milliseconds(200), milliseconds(0),
      "turns-installation-reader", milliseconds(800), [] {
        for (int i = 0; i < 200; ++i) const CompanyRead other("turns-other-" + std::to_string(i));
      });
  ASSERT_TRUE(turns.second_begun);
  EXPECT_GE(*turns.second_begun, turns.read_ending);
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
