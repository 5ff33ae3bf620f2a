// The company-register look-up (GET /api/v1/relations/lookup-kvk) against a
// fake register on 127.0.0.1: the request it sends, reading the answer, the
// register's refusals as coded errors, and a register that does not answer.
#include <gtest/gtest.h>

#include <mutex>

#include "api/app_state.hpp"
#include "api_fixture.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "http/test_server.hpp"
#include "ledger/company_register.hpp"
#include "storage/secret_settings.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// One request as the register got it, copied out because the tests look at it after the handler
// has returned. apikey stays nullopt when the header is absent, so a missing key and an empty one
// are told apart.
struct Seen {
  std::string target;
  std::optional<std::string> apikey;
  bool user_agent = false;
};

class KvkTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    auto master = core::random_array<32>();
    ASSERT_TRUE(master);
    storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(*master));
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    register_ = std::make_unique<http::testing::TestServer>([this](http::Request& r) {
      {
        // The lock covers the recording and is dropped before answer(), which can block on
        // release_ for 00000999; held any longer, it would make seen() wait too.
        std::lock_guard lock(mutex_);
        seen_.push_back(
            {r.target,
             r.header("apikey") ? std::optional<std::string>(*r.header("apikey")) : std::nullopt,
             r.header("user-agent").has_value()});
      }
      return answer(r);
    });
    start();
  }
  void TearDown() override {
    // Comes before the server is destroyed, so that a handler still waiting in answer() can return
    // and does not hold up the shutdown.
    release_.set();
    register_.reset();
    storage::set_secret_settings_key(nullptr);
    ApiTest::TearDown();
  }

  // The number after the first "=" picks the reply. Without a "=" find() returns npos, npos + 1
  // wraps to 0, and the whole query is compared and ends at the last line.
  http::Response answer(const http::Request& r) {
    const std::string nr = r.query.substr(r.query.find('=') + 1);
    if (nr == "12345678") {
      // A careless reading would show here: the number is not the one asked for, the postal
      // address stands before the visiting address, and a second result follows the first.
      return http::Response::json_text(
          200, R"({"resultaten":[{"kvkNummer":"99999999","handelsnaam":"Bakkerij Jansen",)"
               R"("rechtsvorm":"BV","adressen":[{"type":"postadres","straatnaam":"Postbus",)"
               R"("plaats":"Elders"},{"type":"bezoekadres","straatnaam":"Dorpsstraat",)"
               R"("huisnummer":12,"postcode":"1234AB","plaats":"Utrecht","land":"Nederland"}]},)"
               R"({"handelsnaam":"Tweede"}]})");
    }
    if (nr == "00000404") return http::Response::text(404, "Geen resultaten");
    if (nr == "00000401") return http::Response::text(401, body_401_);
    if (nr == "00000500") return http::Response::text(500, "kapot");
    if (nr == "00000204") return http::Response::empty(204);
    if (nr == "00000999") release_.wait();
    // Reached by a number without a case above, such as 00000200, and by 00000999 once it is
    // released: a 200 whose body is not JSON.
    return http::Response::text(200, "geen json");
  }
  // The API key is stored sealed, as the settings screens keep it.
  void set(const std::string& key, const std::string& value) {
    if (key == "kvk_api_key") {
      ASSERT_TRUE(storage::seal_secret_setting(*pool_, "default", key, value));
      return;
    }
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', ?1, ?2)",
         {key, value});
  }
  // The port is known once SetUp() has started the register. The trailing slashes must be gone
  // from the request: the first test expects /api/v1/zoeken?kvkNummer=12345678.
  void configure() {
    set("kvk_api_key", "sleutel 1");
    set("kvk_api_url",
        "http://127.0.0.1:" + std::to_string(register_->port()) + "/api/v1/zoeken///");
  }
  http::ClientResponse lookup(const std::string& query) {
    return send("GET", "/api/v1/relations/lookup-kvk?" + query, session_headers(admin_));
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::string admin_;
  std::string body_401_;
  std::unique_ptr<http::testing::TestServer> register_;
  http::testing::Event release_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(KvkTest, FindsACompanyAndSendsTheRegistersRequest) {
  configure();
  auto r = lookup("nr=%2012345678%20&company_id=default");
  ASSERT_EQ(r.status, 200) << r.body;
  // kvk_nummer is the trimmed number from the query, not the 99999999 of the reply, and straat
  // joins the street and house number of the bezoekadres. Comparing the whole text also fixes the
  // order of the fields.
  EXPECT_EQ(r.body, R"({"kvk_nummer":"12345678","naam":"Bakkerij Jansen","rechtsvorm":"BV",)"
                    R"("straat":"Dorpsstraat 12","postcode":"1234AB","plaats":"Utrecht",)"
                    R"("land":"Nederland"})");
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, "/api/v1/zoeken?kvkNummer=12345678");
  EXPECT_EQ(requests[0].apikey, "sleutel 1");
  EXPECT_FALSE(requests[0].user_agent);
}

TEST_F(KvkTest, RefusesBadNumbersAndMissingKeysWithoutAsking) {
  // Seven digits, nine digits, a letter, an empty value and no parameter at all. The last query
  // decodes to eight characters of three bytes each, none an ASCII digit, so counting characters
  // is not enough.
  for (const char* q :
       {"nr=1234567", "nr=123456789", "nr=1234567a", "nr=", "",
        "nr=%EF%BC%91%EF%BC%92%EF%BC%93%EF%BC%94%EF%BC%95%EF%BC%96%EF%BC%97%EF%BC%98"}) {
    auto r = lookup(q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body,
              R"({"error":"error.kvk.invalid_number","error_key":"error.kvk.invalid_number",)"
              R"("error_params":{}})")
        << q << " " << r.body;
  }
  auto no_key = lookup("nr=12345678");
  EXPECT_EQ(no_key.status, 400);
  EXPECT_NE(no_key.body.find(R"("error_key":"error.kvk.api_key_missing")"), std::string::npos);
  set("kvk_api_key", "k");
  set("kvk_api_url", "http://register.example.nl/api/v1/zoeken");
  auto plain_http = lookup("nr=12345678");
  EXPECT_EQ(plain_http.status, 400);
  EXPECT_NE(plain_http.body.find("error.kvk.url_not_allowed"), std::string::npos);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(lookup("nr=1&nr=2").status, 400);
}

TEST_F(KvkTest, RegisterRefusalsBecomeCodedErrors) {
  configure();
  // An excerpt with "&" and "=" stays one parameter, cut after 200 characters.
  body_401_ = "fout&extra=1 ";
  for (int i = 0; i < 300; ++i) body_401_ += "\u00e9";
  auto unauthorised = lookup("nr=00000401");
  EXPECT_EQ(unauthorised.status, 400);
  json j = json::parse(unauthorised.body);
  EXPECT_EQ(j["error_key"], "error.kvk.api_key_invalid");
  // An "&" left as it was would split off extra=1 as a third parameter.
  ASSERT_EQ(j["error_params"].size(), 2U) << unauthorised.body;
  EXPECT_EQ(j["error_params"]["status"], "401 Unauthorized");
  std::string expected = "fout%26extra=1 ";
  // The text before the accents is 13 characters, so 200 - 13 = 187 of them remain. The "&" counts
  // as one although it comes out as %26, and an accented letter as one although it takes two
  // bytes.
  for (int i = 0; i < 187; ++i) expected += "\u00e9";
  EXPECT_EQ(j["error_params"]["body"], expected);

  auto not_found = json::parse(lookup("nr=00000404").body);
  EXPECT_EQ(not_found["error_key"], "error.kvk.not_found");
  EXPECT_EQ(not_found["error_params"].dump(),
            R"({"status":"404 Not Found","body":"Geen resultaten"})");
  auto failed = json::parse(lookup("nr=00000500").body);
  EXPECT_EQ(failed["error_key"], "error.kvk.lookup_failed");
  EXPECT_EQ(failed["error_params"]["status"], "500 Internal Server Error");

  for (const char* q : {"nr=00000204", "nr=00000200"}) {
    auto r = lookup(q);
    EXPECT_EQ(r.status, 500) << q;
    EXPECT_NE(r.body.find(R"("error_key":"error.storage")"), std::string::npos);
  }
}

TEST_F(KvkTest, UsesTheKeySavedThroughTheSettingsAndNeverAClearRow) {
  configure();
  auto saved = send("POST", "/api/v1/settings", session_headers(admin_),
                    R"({"key":"kvk_api_key","value":"via scherm"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(lookup("nr=12345678").status, 200);
  ASSERT_EQ(seen().size(), 1U);
  EXPECT_EQ(seen()[0].apikey, "via scherm");

  // A value written in clear past the settings screens is not sent anywhere.
  exec(
      "UPDATE settings SET value = 'in clear' WHERE company_id = 'default' AND "
      "key = 'kvk_api_key'");
  auto refused = lookup("nr=12345678");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body.find("in clear"), std::string::npos);
  // Still the one request of the first look-up: the second stopped before it reached the register.
  EXPECT_EQ(seen().size(), 1U);
}

TEST_F(KvkTest, ARegisterThatDoesNotAnswerTimesOut) {
  configure();
  // Called directly and not through the server, to pass a limit of 300 ms.
  auto r = tallvane::ledger::lookup_kvk(*pool_, "00000999", std::chrono::milliseconds(300));
  release_.set();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, storage::DomainError::Kind::Storage);
  EXPECT_TRUE(r.error().message.starts_with("kvk lookup failed: ")) << r.error().message;
}

}  // namespace
}  // namespace tallvane::api::testing
