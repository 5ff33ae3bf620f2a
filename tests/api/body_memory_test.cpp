// Request bodies through the real server, over HTTP/1.1 and HTTP/2: a body
// larger than a caller not signed in may send (or than a sign-in route
// takes) is answered the coded 413 before its first byte is read; a body
// read into memory counts against the server's byte budget and its caller's
// part of it from before its first byte until its handler returned, also
// while it waits parked for its caller's turn, and one that does not fit is
// refused with the coded 503.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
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

// Logins of one company that keep booking bodies coming: each head
// announces 1 MiB and no byte follows, so each is ended with its 408 after
// its window (1 s) and sent again at once, and the budget (16 MiB, a quarter
// a caller) is held to the brim by them. Another person, of another
// company, books a relation every 100 ms meanwhile.
class TrickledBodiesTest : public BodyMemoryTest {
 protected:
  struct Trickles {
    std::atomic<int> ended{0};    // 408 after their window
    std::atomic<int> refused{0};  // 503 before their body
    std::vector<std::atomic<int>> refused_of;  // per login
    explicit Trickles(std::size_t logins) : refused_of(logins) {}
  };

  // How many of the person's bookings were not answered 2xx while `logins`
  // logins trickled four bodies each, sent again as each was answered.
  // `seen`: the logins were signed in through the share before (else their
  // credentials are new to it when they trickle). The person also signs in
  // (with a wrong password: any answer but the 503 of the bytes) from the
  // same address as the trickles.
  int bookings_refused_beside(std::size_t logins, bool seen = true) {
    memory_budget_ = std::make_shared<MemoryBudget>(MemoryBudget::Limits{16 * kMiB});
    upload_window_ = std::chrono::seconds(1);
    add_company("beta");
    add_user("boekhouder", {{"beta", "Admin"}}, {"beta"});
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < logins; ++i) {
      add_user("trage" + std::to_string(i), {{"acme", "Boekhouder"}}, {"acme"});
      tokens.push_back(add_session("trage" + std::to_string(i)));
    }
    start();
    const std::string person = add_session("boekhouder");
    for (const std::string& token : tokens) {
      if (seen) EXPECT_EQ(as(token, "GET", "/api/v1/auth/me").status, 200);
    }
    EXPECT_EQ(as(person, "GET", "/api/v1/auth/me").status, 200);

    Trickles trickles(logins);
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < logins; ++i) {
      for (int c = 0; c < 4; ++c) {
        senders.emplace_back([&, i] {
          const std::string head =
              post_head("/api/v1/relations?company_id=acme", kMiB, tokens[i]);
          while (!stop.load()) {
            http::testing::RawClient client(port_);
            if (!client.send(head)) continue;
            std::optional<http::testing::ClientResponse> answer = client.read_response();
            if (!answer) continue;
            if (answer->status == 408) {
              trickles.ended.fetch_add(1);
            } else if (answer->status == 503) {
              trickles.refused.fetch_add(1);
              trickles.refused_of[i].fetch_add(1);
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
          }
        });
      }
    }
    // Every login holds what it may: each was refused once.
    EXPECT_TRUE(comes_true(
        [&] {
          return std::all_of(trickles.refused_of.begin(), trickles.refused_of.end(),
                             [](const std::atomic<int>& n) { return n.load() > 0; });
        },
        std::chrono::seconds(30)))
        << trickles.refused.load() << " refused";
    int refused = 0;
    for (int n = 0; n < 30; ++n) {
      const std::string relation =
          R"({"company_id":"beta","id":"P)" + std::to_string(n) +
          R"(","name":"Drukkerij Vos","tax_registration_country":"NL","street_address":{"street":"Markt 1","city":"Utrecht","postal_code":"3511AA","country":"NL"},"bank_accounts":[]})";
      const http::ClientResponse booked = as(person, "POST", "/api/v1/relations", relation);
      if (booked.status / 100 != 2) {
        ++refused;
        ADD_FAILURE() << booked.status << " " << booked.body.substr(0, 300);
      }
      const http::ClientResponse signed_in =
          send("POST", "/api/v1/auth/login", {},
               R"({"username":"boekhouder","password":"niet-het-wachtwoord"})");
      if (signed_in.status != 401) {
        ++refused;
        ADD_FAILURE() << "sign-in " << signed_in.status << " " << signed_in.body.substr(0, 300);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // They were ended and sent again meanwhile, and refused what they hold.
    EXPECT_GT(trickles.ended.load(), 0);
    EXPECT_GT(trickles.refused.load(), 0);
    stop = true;
    for (std::thread& t : senders) t.join();
    return refused;
  }
};

TEST_F(TrickledBodiesTest, FourLoginsSendingTrickledBodiesAgainNeverRefuseAnotherPersonsBookings) {
  EXPECT_EQ(bookings_refused_beside(4), 0);
}

TEST_F(TrickledBodiesTest, EightLoginsSendingTrickledBodiesAgainNeverRefuseAnotherPersonsBookings) {
  EXPECT_EQ(bookings_refused_beside(8), 0);
}

// Logins whose credentials the share has not seen yet: their bodies are
// theirs, not their address's, so a sign-in from that address still has
// room.
TEST_F(TrickledBodiesTest, LoginsNotSeenYetSendingTrickledBodiesNeverRefuseASignInBesideThem) {
  EXPECT_EQ(bookings_refused_beside(4, false), 0);
}

}  // namespace
}  // namespace tallvane::api::testing
