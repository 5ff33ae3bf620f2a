// A client that leaves while its requests wait in its caller's line gives
// their places back at once, through the real server: reset HTTP/2 streams
// and closed HTTP/1.1 connections are taken out of the screen line and the
// heavy line while the turns they waited for are still taken, so the
// person's next request does not wait behind requests no one will read; a
// read already running for a client that left stops where it is and gives
// its turn back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "answer_waits.hpp"
#include "api_fixture.hpp"
#include "http/test_clients.hpp"
#include "storage/db.hpp"

namespace tallvane::api::testing {
namespace {

class GoneClientTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("klant", {{"acme", "Klant"}, {"acme", "Readonly"}}, {"acme"});
  }

  // Takes his two screen turns and two heavy places for the test.
  void take_his_turns_and_places(std::vector<std::shared_ptr<void>>& held) {
    for (int i = 0; i < 2; ++i) {
      held.push_back(caller_shares_->enter("user:klant"));
      ASSERT_TRUE(held.back());
      HeavyReads::Entered place = heavy_reads_->enter("user:klant");
      ASSERT_TRUE(place);
      held.push_back(std::move(place.place));
    }
  }
};

TEST_F(GoneClientTest, RequestsWhoseClientLeftLeaveTheLineWhileTheTurnsAreStillTaken) {
  // Waits far longer than the test: only their leaving takes them out of line.
  CallerShares::Limits share_limits;
  share_limits.wait = std::chrono::minutes(10);
  caller_shares_ = std::make_shared<CallerShares>(share_limits);
  HeavyReads::Limits read_limits = heavy_read_limits(4);
  read_limits.wait = std::chrono::minutes(10);
  heavy_reads_ = std::make_shared<HeavyReads>(read_limits);
  start();
  const std::string his = add_session("klant");
  // Seen once: his later requests wait for their turns parked.
  ASSERT_EQ(as(his, "GET", "/api/v1/auth/me").status, 200);
  std::vector<std::shared_ptr<void>> held;
  take_his_turns_and_places(held);
  ASSERT_FALSE(HasFatalFailure());
  const std::string light = "/api/v1/relations?company_id=acme";
  const std::string heavy = "/api/v1/search?q=x&company_id=acme";
  constexpr std::size_t kEach = 20;

  using Unread = http::testing::UnreadH2Connection;
  {
    Unread conn(port_);
    std::vector<std::int32_t> streams;
    for (std::size_t i = 0; i < kEach; ++i) {
      streams.push_back(conn.get(light, {{"x-session-id", his}}));
      streams.push_back(conn.get(heavy, {{"x-session-id", his}}));
      ASSERT_GT(streams.back(), 0);
    }
    auto all_wait = [&] {
      return caller_shares_->waiting("user:klant") == kEach && heavy_reads_->waiting() == kEach;
    };
    conn.pump_until(all_wait, std::chrono::seconds(60));
    ASSERT_TRUE(all_wait()) << caller_shares_->waiting("user:klant") << " light, "
                            << heavy_reads_->waiting() << " heavy waiting";
    for (const std::int32_t id : streams) conn.reset(id);
    auto none_wait = [&] {
      return caller_shares_->waiting("user:klant") == 0 && heavy_reads_->waiting() == 0;
    };
    conn.pump_until(none_wait, std::chrono::seconds(60));
    EXPECT_TRUE(none_wait()) << caller_shares_->waiting("user:klant") << " light, "
                             << heavy_reads_->waiting() << " heavy waiting after the resets";
    EXPECT_FALSE(conn.ended());
  }

  {
    std::vector<std::unique_ptr<http::testing::RawClient>> clients;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::string& target = i % 2 == 0 ? light : heavy;
      clients.push_back(std::make_unique<http::testing::RawClient>(port_));
      ASSERT_TRUE(clients.back()->send(
          "GET " + target + " HTTP/1.1\r\nhost: t\r\nx-session-id: " + his + "\r\n\r\n"));
    }
    ASSERT_TRUE(comes_true([&] {
      return caller_shares_->waiting("user:klant") == 2 && heavy_reads_->waiting() == 2;
    }));
    clients.clear();  // the connections close while their requests wait
    EXPECT_TRUE(comes_true([&] {
      return caller_shares_->waiting("user:klant") == 0 && heavy_reads_->waiting() == 0;
    })) << caller_shares_->waiting("user:klant")
        << " light, " << heavy_reads_->waiting() << " heavy waiting after the closes";
  }

  // Nothing of them is left to run: his next request is next in turn.
  held.clear();
  EXPECT_EQ(as(his, "GET", "/api/v1/auth/me").status, 200);
  EXPECT_EQ(as(his, "GET", light).status, 200);
}

// A read that would scan for minutes, standing in for a large report: it
// tells when it starts and how its statement ended.
class EndlessRead {
 public:
  ModuleOverrides modules() {
    return {{"/api/v1/relations", [this](const SharedState& state) {
               http::Router router;
               router.get("/", [this, state](http::Request&) {
                 started();
                 auto conn = state->db->acquire();
                 if (!conn) return http::Response::text(500, "no connection");
                 auto rows = (*conn)->query(
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                     "WHERE i < 1000000000) SELECT count(*) FROM n");
                 ended(rows.has_value());
                 return http::Response::text(200, "counted");
               });
               return router;
             }}};
  }
  bool wait_started(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return started_ >= n; });
  }
  // Whether the `n`-th read ended within the wait, and how.
  bool wait_ended(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return static_cast<int>(finished_.size()) >= n; });
  }
  std::vector<bool> finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  int started_count() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  void started() {
    {
      std::lock_guard lock(mu_);
      ++started_;
    }
    changed_.notify_all();
  }
  void ended(bool whole) {
    {
      std::lock_guard lock(mu_);
      finished_.push_back(whole);
    }
    changed_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  std::vector<bool> finished_;
};

TEST_F(GoneClientTest, AReadRunningForAClientThatLeftStopsAndGivesItsTurnBack) {
  EndlessRead read;
  start(read.modules());
  const std::string his = add_session("klant");
  ASSERT_EQ(as(his, "GET", "/api/v1/auth/me").status, 200);
  const std::string target = "/api/v1/relations?company_id=acme";

  using Unread = http::testing::UnreadH2Connection;
  Unread conn(port_);
  const std::int32_t id = conn.get(target, {{"x-session-id", his}});
  ASSERT_GT(id, 0);
  conn.pump_until([&] { return read.started_count() == 1; }, std::chrono::seconds(60));
  ASSERT_TRUE(read.wait_started(1));
  conn.reset(id);
  conn.pump_until([&] { return read.finished().size() == 1; }, std::chrono::seconds(60));
  ASSERT_TRUE(read.wait_ended(1)) << "the read ran on after its stream was reset";
  EXPECT_FALSE(read.finished()[0]);  // stopped, not counted to the end

  {
    http::testing::RawClient h1(port_);
    ASSERT_TRUE(
        h1.send("GET " + target + " HTTP/1.1\r\nhost: t\r\nx-session-id: " + his + "\r\n\r\n"));
    ASSERT_TRUE(read.wait_started(2));
  }  // closed while it runs
  ASSERT_TRUE(read.wait_ended(2)) << "the read ran on after its connection closed";
  EXPECT_FALSE(read.finished()[1]);

  EXPECT_TRUE(turns_given_back(*caller_shares_, "user:klant"));
  EXPECT_EQ(as(his, "GET", "/api/v1/auth/me").status, 200);
}

// A stop ends within its grace whatever is running: the reads still running
// then (over HTTP/1.1 and HTTP/2) are stopped where they are.
TEST_F(GoneClientTest, AStopEndsWithinItsGraceInterruptingTheReadsStillRunning) {
  EndlessRead read;
  shutdown_grace_ = std::chrono::seconds(1);
  start(read.modules());
  const std::string his = add_session("klant");
  ASSERT_EQ(as(his, "GET", "/api/v1/auth/me").status, 200);
  const std::string target = "/api/v1/relations?company_id=acme";
  http::testing::RawClient h1(port_);
  ASSERT_TRUE(
      h1.send("GET " + target + " HTTP/1.1\r\nhost: t\r\nx-session-id: " + his + "\r\n\r\n"));
  ASSERT_TRUE(read.wait_started(1));
  using Unread = http::testing::UnreadH2Connection;
  Unread conn(port_);
  ASSERT_GT(conn.get(target, {{"x-session-id", his}}), 0);
  conn.pump_until([&] { return read.started_count() == 2; }, std::chrono::seconds(60));
  ASSERT_TRUE(read.wait_started(2));

  auto stopped = std::async(std::launch::async, [this] { server_->stop(); });
  conn.pump_until(
      [&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(60));
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the stop waited for the reads";
  ASSERT_EQ(read.finished().size(), 2u);
  EXPECT_FALSE(read.finished()[0]);
  EXPECT_FALSE(read.finished()[1]);
  EXPECT_TRUE(h1.peer_closed());
}

}  // namespace
}  // namespace tallvane::api::testing
