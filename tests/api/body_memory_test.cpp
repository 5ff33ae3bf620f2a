// Request bodies through the real server, over HTTP/1.1 and HTTP/2: a body
// larger than a caller not signed in may send (or than a sign-in route
// takes) is answered the coded 413 before its first byte is read; a body
// read into memory counts against the server's byte budget and its caller's
// part of it from before its first byte until its handler returned, also
// while it waits parked for its caller's turn, and one that does not fit is
// refused with the coded 503.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "answer_waits.hpp"
#include "api_fixture.hpp"
#include "http/test_clients.hpp"

namespace tallvane::api::testing {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

class BodyMemoryTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("klant", {{"acme", "Boekhouder"}}, {"acme"});
  }

  MemoryBudget& budget() { return *memory_budget_; }

  // A POST head announcing `length` bytes of JSON, and none of them.
  static std::string post_head(const std::string& target, std::uint64_t length,
                               const std::string& session) {
    std::string head = "POST " + target +
                       " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                       "content-length: " +
                       std::to_string(length) + "\r\n";
    if (!session.empty()) head += "x-session-id: " + session + "\r\n";
    return head + "\r\n";
  }

  static std::string json_of(std::uint64_t length) {
    std::string body = R"({"name":")";
    body.append(length - body.size() - 2, 'x');
    return body + "\"}";
  }
};

std::string body_error_param(const http::testing::ClientResponse& r, const std::string& name) {
  auto j = nlohmann::ordered_json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("error_params")) return {};
  return j["error_params"].value(name, std::string());
}

std::string body_error_key(const http::testing::ClientResponse& r) {
  auto j = nlohmann::ordered_json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("error_key", std::string()) : std::string();
}

// The head alone is sent: an answer can only come before the body is read.
TEST_F(BodyMemoryTest, LargeBodiesOfCallersNotSignedInAreRefusedBeforeTheirFirstByte) {
  start();
  const std::string known = add_session("klant");
  ASSERT_EQ(as(known, "GET", "/api/v1/auth/me").status, 200);
  struct Case {
    const char* what;
    std::string target;
    std::uint64_t length;
    std::string session;
  };
  const std::vector<Case> cases = {
      {"a sign-in of 2 MiB", "/api/v1/auth/login", 2 * kMiB, ""},
      {"a sign-in just over its limit, signed in", "/api/v1/auth/login", kSmallBodyLimit + 1,
       known},
      {"a booking of 1 MiB without a session", "/api/v1/transactions?company_id=acme", kMiB, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::testing::RawClient client(port_);
    ASSERT_TRUE(client.send(post_head(c.target, c.length, c.session)));
    std::optional<http::testing::ClientResponse> answer = client.read_response();
    ASSERT_TRUE(answer) << "no answer before the body";
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(body_error_key(*answer), "error.request.too_large");
    EXPECT_EQ(body_error_param(*answer, "max_bytes"), std::to_string(kSmallBodyLimit));
    EXPECT_EQ(budget().lent(), 0u);
  }
  // A credential not seen before is looked up first: one that signs no one
  // in is refused before its body too, one that does has its body read.
  {
    http::testing::RawClient client(port_);
    ASSERT_TRUE(client.send(post_head("/api/v1/transactions?company_id=acme", kMiB, "nobody")));
    std::optional<http::testing::ClientResponse> answer = client.read_response();
    ASSERT_TRUE(answer) << "no answer before the body";
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(body_error_key(*answer), "error.auth.invalid_session");
  }
  const http::ClientResponse read =
      as(add_session("klant"), "POST", "/api/v1/relations?company_id=acme", json_of(kMiB));
  EXPECT_NE(read.status, 413) << read.body;
  EXPECT_NE(read.status, 401) << read.body;
  // The same over HTTP/2: the stream is answered without a byte of its body.
  http::testing::H2Request login;
  login.method = "POST";
  login.path = "/api/v1/auth/login";
  login.headers = {{"content-type", "application/json"},
                   {"content-length", std::to_string(2 * kMiB)}};
  login.body = json_of(2 * kMiB);
  login.stall_after = 0;
  std::vector<http::testing::H2Result> answers = http::testing::h2_exchange(port_, {login});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].response.status, 413);
  EXPECT_EQ(body_error_key(answers[0].response), "error.request.too_large");
  // A sign-in of its usual size is read and answered as before.
  EXPECT_EQ(
      send("POST", "/api/v1/auth/login", {}, R"({"username":"klant","password":"wrong"})").status,
      401);
}

// His two turns taken, four bodies of 1 MiB of one person wait parked (two
// over HTTP/1.1, two over HTTP/2) and hold his part of the budget (a quarter
// of 16 MiB); a fifth is refused, and what they held goes back once they
// are handled.
TEST_F(BodyMemoryTest, ParkedBodiesCountUntilHandledAndBeyondTheirCallersPartAreRefused) {
  memory_budget_ = std::make_shared<MemoryBudget>(shared_budget(16 * kMiB));
  start();
  const std::string session = add_session("klant");
  ASSERT_EQ(as(session, "GET", "/api/v1/auth/me").status, 200);
  ASSERT_TRUE(turns_given_back(*caller_shares_, "user:klant"));
  std::vector<std::shared_ptr<void>> turns;
  for (int i = 0; i < 2; ++i) {
    turns.push_back(caller_shares_->enter("user:klant"));
    ASSERT_TRUE(turns.back());
  }
  const std::string target = "/api/v1/relations?company_id=acme";
  const std::string body = json_of(kMiB);
  std::vector<std::unique_ptr<http::testing::RawClient>> parked;
  for (int i = 0; i < 2; ++i) {
    parked.push_back(std::make_unique<http::testing::RawClient>(port_));
    ASSERT_TRUE(parked.back()->send(post_head(target, kMiB, session) + body));
  }
  std::vector<http::testing::H2Request> streams(2);
  for (http::testing::H2Request& r : streams) {
    r.method = "POST";
    r.path = target;
    r.headers = {{"x-session-id", session},
                 {"content-type", "application/json"},
                 {"content-length", std::to_string(kMiB)}};
    r.body = body;
  }
  auto h2 = std::async(std::launch::async,
                       [this, &streams] { return http::testing::h2_exchange(port_, streams); });
  ASSERT_TRUE(comes_true([&] {
    return caller_shares_->waiting("user:klant") == 4 && budget().lent_to("user:klant") == 4 * kMiB;
  })) << caller_shares_->waiting("user:klant")
      << " waiting, " << budget().lent_to("user:klant") << " bytes held";
  EXPECT_EQ(budget().lent(), 4 * kMiB);

  http::testing::RawClient fifth(port_);
  ASSERT_TRUE(fifth.send(post_head(target, kMiB, session)));
  std::optional<http::testing::ClientResponse> refused = fifth.read_response();
  ASSERT_TRUE(refused) << "no answer before the body";
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(body_error_key(*refused), "error.request.busy");
  EXPECT_EQ(body_error_param(*refused, "limit"), "4");
  EXPECT_TRUE(refused->header("retry-after"));
  EXPECT_EQ(caller_shares_->waiting("user:klant"), 4u);

  turns.clear();
  for (auto& client : parked) {
    std::optional<http::testing::ClientResponse> answer = client->read_response();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->status, 503);
  }
  for (const http::testing::H2Result& r : h2.get()) EXPECT_NE(r.response.status, 503);
  EXPECT_TRUE(comes_true([&] { return budget().lent() == 0; })) << budget().lent();
  EXPECT_EQ(budget().lent_to("user:klant"), 0u);
}

}  // namespace
}  // namespace tallvane::api::testing
