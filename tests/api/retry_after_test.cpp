// Every refusal that asks the caller to come back (429 and 503) says when,
// through the real server: a Retry-After of whole positive seconds on each
// refusal a client can provoke, and for a lock-out the seconds until it ends.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "answer_waits.hpp"
#include "auth_fixture.hpp"

namespace tallvane::api::testing {
namespace {

// The Retry-After as whole seconds; 0 when absent or not a positive integer.
long retry_after_seconds(const http::ClientResponse& r) {
  const std::string value(r.headers.get("retry-after").value_or(""));
  if (value.empty() || value.size() > 9) return 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
  }
  return std::stol(value);
}

class RetryAfterTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    if (HasFatalFailure()) return;
    add_user_with_password("u-alice", "alice", "juist-wachtwoord", {}, {"default"});
    add_user("a-klant", {{"acme", "Klant"}}, {"acme"});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    klant_ = add_session("a-klant");
    clerk_ = add_session("clerk");
    // One counted action per caller and scope: the second is refused.
    action_limiter_ = new_rate_limiter(1, 5, clock_);
    HeavyReads::Limits heavy;
    heavy.at_once = 1;
    heavy.waiting = 0;
    heavy_reads_ = std::make_shared<HeavyReads>(heavy);
    CallerShares::Limits shares;
    shares.in_progress = 1;
    shares.waiting = 0;
    caller_shares_ = std::make_shared<CallerShares>(shares);
  }

  http::ClientResponse client_upload() {
    http::ClientRequest request;
    request.method = "POST";
    request.url =
        "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/client/upload?company_id=acme";
    request.headers = session_headers(klant_);
    request.body = http::MultipartBody{{{"file", "bon", "bon.pdf", std::nullopt}}};
    auto r = http::Client().send(std::move(request));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.value_or(http::ClientResponse{});
  }

  // The caller's share is one: a request asked right after an answer waits
  // until that answer's turn has gone back, in either lane, or it would be
  // refused for the share instead of for what the case provokes.
  bool all_turns_given_back(const std::string& caller) {
    return turns_given_back(*caller_shares_, caller) &&
           turns_given_back(*caller_shares_, caller, CallerShares::Lane::Long);
  }

  std::string klant_;
  std::string clerk_;
};

struct ComeBackRefusal {
  const char* name;
  int status;
  std::function<http::ClientResponse()> provoke;  // the refused request, after what it needs
  long at_most;                                   // the longest wait the refusal may name
};

TEST_F(RetryAfterTest, EveryRefusalToComeBackSaysWhen) {
  start_server();
  const std::vector<ComeBackRefusal> refusals = {
      {"login lock-out", 429,
       [&] {
         for (int i = 0; i < 5; ++i) EXPECT_EQ(login("alice", "fout", "198.51.100.40").status, 401);
         return login("alice", "juist-wachtwoord", "198.51.100.40");
       },
       15 * 60},
      {"forgotten password", 429,
       [&] {
         for (int i = 0; i < 5; ++i) {
           post_json("/forgot-password", R"({"email":"niemand@example.nl"})",
                     from("198.51.100.41"));
         }
         return post_json("/forgot-password", R"({"email":"niemand@example.nl"})",
                          from("198.51.100.41"));
       },
       15 * 60},
      {"client upload limit", 429,
       [&] {
         EXPECT_EQ(client_upload().status, 200);
         EXPECT_TRUE(all_turns_given_back("user:a-klant"));
         return client_upload();
       },
       5 * 60},
      {"rate-limited action", 429,
       [&] {
         EXPECT_EQ(as(clerk_, "GET", "/api/v1/audit/export?company_id=acme").status, 200);
         // Refused by the limiter, not by the turn the first still gives back.
         EXPECT_TRUE(all_turns_given_back("user:clerk"));
         return as(clerk_, "GET", "/api/v1/audit/export?company_id=acme");
       },
       5 * 60},
      {"caller's share taken", 429,
       [&] {
         // The person's one share, over all his sessions, once his last
         // request has given its turn back.
         EXPECT_TRUE(all_turns_given_back("user:clerk"));
         std::shared_ptr<void> turn = caller_shares_->enter("user:clerk");
         EXPECT_TRUE(turn);
         return as(clerk_, "GET", "/api/v1/relations?company_id=acme");
       },
       60},
      {"export builds busy", 503,
       [&] {
         EXPECT_TRUE(all_turns_given_back("user:clerk"));
         auto held = export_builds_->enter("user:clerk");
         EXPECT_TRUE(held);
         return as(clerk_, "GET", "/api/v1/exports/accountant?company_id=acme&year=2025");
       },
       60},
      {"heavy reads busy", 503,
       [&] {
         EXPECT_TRUE(all_turns_given_back("user:clerk"));
         HeavyReads::Entered held = heavy_reads_->enter("user:someone-else");
         EXPECT_TRUE(held);
         return as(clerk_, "GET", "/api/v1/search?company_id=acme&q=x");
       },
       60},
  };
  for (const ComeBackRefusal& refusal : refusals) {
    const http::ClientResponse r = refusal.provoke();
    EXPECT_EQ(r.status, refusal.status) << refusal.name << " " << r.body;
    const long seconds = retry_after_seconds(r);
    EXPECT_GT(seconds, 0) << refusal.name << " " << r.headers.get("retry-after").value_or("(none)");
    EXPECT_LE(seconds, refusal.at_most) << refusal.name;
  }
}

// A lock-out names the seconds until it ends, counted from its oldest
// failure; the account's own lock (after the limiter's window) likewise.
TEST_F(RetryAfterTest, ALockOutNamesTheSecondsUntilItEnds) {
  start_server();
  for (int i = 0; i < 5; ++i) login("alice", "fout", "198.51.100.50");
  auto refused = login("alice", "juist-wachtwoord", "198.51.100.50");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(retry_after_seconds(refused), 15 * 60);
  clock_.advance(std::chrono::minutes(5));
  EXPECT_EQ(retry_after_seconds(login("alice", "juist-wachtwoord", "198.51.100.50")), 10 * 60);

  // Four failures age out of the limiter; the fifth locks the account itself.
  exec("UPDATE users SET failed_login_attempts = 4, locked_until = NULL WHERE id = 'u-alice'");
  clock_.advance(std::chrono::minutes(11));
  EXPECT_EQ(login("alice", "fout", "198.51.100.50").status, 401);
  clock_.advance(std::chrono::minutes(1));
  auto locked = login("alice", "juist-wachtwoord", "198.51.100.50");
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(error_key(locked), "error.auth.rate_limited");
  EXPECT_EQ(retry_after_seconds(locked), 14 * 60);
}

}  // namespace
}  // namespace tallvane::api::testing
