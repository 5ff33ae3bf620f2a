// Answers held in memory through the real server: any route's answer counts
// its bytes against the byte budget and its caller's part of it until its
// last byte has gone out, also over HTTP/2 at window 0; while his unread
// answers fill his part, what that caller asks next is refused with the
// coded 503, and another person is served.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "answer_waits.hpp"
#include "api_fixture.hpp"
#include "http/test_clients.hpp"

namespace tallvane::api::testing {
namespace {

class AnswerMemoryTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("klant", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("collega", {{"acme", "Boekhouder"}}, {"acme"});
    // A page of relations (about 15 KB) over a caller's part of the budget below.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO relations (company_id, id, name) "
        "SELECT 'acme', 'R' || i, 'Relatie ' || i FROM n");
  }

  // Starts the server with a budget whose caller's part is 8 KiB.
  MemoryBudget& start_with_a_small_part() {
    memory_budget_ = std::make_shared<MemoryBudget>(shared_budget(32 * 1024));
    start();
    return *memory_budget_;
  }
};

TEST_F(AnswerMemoryTest, AnUnreadAnswerOfAnyRouteCountsUntilItsStreamEnds) {
  MemoryBudget& budget = start_with_a_small_part();
  const std::string his = add_session("klant");
  const std::string colleague = add_session("collega");
  const std::string list = "/api/v1/relations?company_id=acme";
  using Unread = http::testing::UnreadH2Connection;
  {
    Unread conn(port_);
    ASSERT_GE(conn.get(list, {{"x-session-id", his}}), 0);
    conn.pump_until([&] { return conn.count(Unread::Event::Kind::head) == 1; },
                    std::chrono::seconds(60));
    ASSERT_EQ(conn.count(Unread::Event::Kind::head), 1u);
    EXPECT_GE(budget.lent_to("user:klant"), budget.per_caller());

    const http::ClientResponse refused = as(his, "GET", "/api/v1/auth/me");
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(answer_error_key(refused), "error.request.busy");
    EXPECT_TRUE(refused.headers.get("retry-after"));

    // Another person holds nothing: his own large answer is served whole.
    const http::ClientResponse theirs = as(colleague, "GET", list);
    EXPECT_EQ(theirs.status, 200);
    EXPECT_TRUE(comes_true([&] { return budget.lent_to("user:collega") == 0; }));
    EXPECT_GE(budget.lent_to("user:klant"), budget.per_caller());
  }
  EXPECT_TRUE(comes_true([&] { return budget.lent() == 0; })) << budget.lent();
  EXPECT_EQ(as(his, "GET", "/api/v1/auth/me").status, 200);
}

// Small answers are not counted whole, except those a client does not read:
// many of them, unread on one connection, fill their caller's part as one
// large answer does, and are given back with the connection.
TEST_F(AnswerMemoryTest, SmallAnswersThatCannotGoOutCountUntilTheirStreamsEnd) {
  MemoryBudget& budget = start_with_a_small_part();
  const std::string his = add_session("klant");
  using Unread = http::testing::UnreadH2Connection;
  {
    Unread conn(port_);
    // Each answer (a few hundred bytes) is under the size counted whole.
    constexpr int kAsked = 100;
    for (int i = 0; i < kAsked; ++i) {
      ASSERT_GE(conn.get("/api/v1/auth/me", {{"x-session-id", his}}), 0);
    }
    conn.pump_until([&] { return conn.count(Unread::Event::Kind::head) == kAsked; },
                    std::chrono::seconds(60));
    ASSERT_EQ(conn.count(Unread::Event::Kind::head), static_cast<std::size_t>(kAsked));
    // Some of them the caller's part refused; those it let in are held unsent.
    EXPECT_GE(budget.lent_to("user:klant"), budget.per_caller());
    const http::ClientResponse refused = as(his, "GET", "/api/v1/auth/me");
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(answer_error_key(refused), "error.request.busy");
  }
  EXPECT_TRUE(comes_true([&] { return budget.lent() == 0; })) << budget.lent();
  EXPECT_EQ(as(his, "GET", "/api/v1/auth/me").status, 200);
}

}  // namespace
}  // namespace tallvane::api::testing
