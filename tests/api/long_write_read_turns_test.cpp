// Another person's recap asked while statement uploads of his company follow
// one another back to back: refused with the coded 503 while one runs, and
// answered 200 when he comes back after its Retry-After, before the next
// upload queued behind it begins, which then begins within its own bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "long_write_refusal.hpp"
#include "storage/long_write.hpp"

namespace tallvane::api::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class LongWriteReadTurnsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("acme");
    add_user("acme-reader", {{"acme", "Admin"}}, {"acme"});
    reader_ = add_session("acme-reader");
    start();
    // The first visit stores where the recap looks from; the next ones count.
    auto first_visit = as(reader_, "GET", "/api/v1/recap?company_id=acme");
    ASSERT_EQ(first_visit.status, 200) << first_visit.body;
  }

  // Begins an upload's long write of acme that stores staging line `n` (a
  // table the recap reads), its slice committed: registered, held until the
  // caller goes on. Waits up to `wait` for one running before it.
  std::optional<storage::LongWrite> begin_upload(storage::Connection& conn, int n,
                                                 milliseconds wait = milliseconds(0)) {
    auto write = storage::LongWrite::begin(conn, "acme", "statement_upload", wait);
    if (!write) {
      ADD_FAILURE() << write.error().display();
      return std::nullopt;
    }
    auto stored = conn.execute(
        "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
        "description, dedup_hash) VALUES ('acme', '2026-03-01', '10.00', 'Credit', ?1, ?2)",
        {"line " + std::to_string(n), "upload-" + std::to_string(n)});
    EXPECT_TRUE(stored) << stored.error().display();
    EXPECT_TRUE(write->record_last_inserted("bank_staging_lines"));
    EXPECT_TRUE(write->pause());
    return std::move(*write);
  }

  static void end_upload(storage::LongWrite& write) {
    EXPECT_TRUE(write.resume());
    EXPECT_TRUE(write.finish(nullptr));
  }

  std::string reader_;
};

TEST_F(LongWriteReadTurnsTest, ARecapRetriedAfterItsRetryAfterIsAnsweredBetweenQueuedUploads) {
  auto first_conn = pool_->acquire();
  auto second_conn = pool_->acquire();
  ASSERT_TRUE(first_conn && second_conn);
  std::optional<storage::LongWrite> first = begin_upload(**first_conn, 1);
  ASSERT_TRUE(first);

  // The reader asks, and after a refusal comes back when its Retry-After
  // says, as a client does, until answered 200 (for 30 s at most).
  std::atomic<int> refusals{0};
  std::optional<Clock::time_point> answered;
  std::string other_answer;
  std::jthread reader([&] {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      const http::ClientResponse r = as(reader_, "GET", "/api/v1/recap?company_id=acme");
      if (r.status == 200) {
        answered = Clock::now();
        return;
      }
      if (!refused_by_long_write(r, "acme")) {
        other_answer = std::to_string(r.status) + " " + r.body;
        return;
      }
      ++refusals;
      const std::string retry(r.headers.get("retry-after").value_or("0"));
      const int seconds = std::atoi(retry.c_str());
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
  });

  // The next upload is queued behind the first, waiting in its begin; once
  // begun it runs longer than two Retry-Afters.
  std::optional<Clock::time_point> second_begun;
  std::jthread second([&] {
    const auto asked = Clock::now();
    std::optional<storage::LongWrite> write = begin_upload(**second_conn, 2, milliseconds(10000));
    if (!write) return;
    second_begun = Clock::now();
    EXPECT_LT(*second_begun - asked, milliseconds(10000));
    std::this_thread::sleep_for(milliseconds(5000));
    end_upload(*write);
  });

  const auto waited_from = Clock::now();
  while (refusals == 0 && Clock::now() - waited_from < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GT(refusals.load(), 0) << other_answer;
  // Ended a moment after the refusal, before the reader is due back.
  std::this_thread::sleep_for(milliseconds(500));
  end_upload(*first);
  second.join();
  reader.join();

  ASSERT_TRUE(other_answer.empty()) << other_answer;
  ASSERT_TRUE(answered) << "refused " << refusals.load() << " times in 30 s";
  ASSERT_TRUE(second_begun);
  EXPECT_LT(*answered, *second_begun)
      << "answered " << std::chrono::duration_cast<milliseconds>(*answered - *second_begun).count()
      << " ms after the next upload began";
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = 'acme'"), 2);
}

}  // namespace
}  // namespace tallvane::api::testing
