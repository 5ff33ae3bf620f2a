// The Pipedrive connector against a stand-in on 127.0.0.1 that pages its
// organizations by offset, the token in the query: 1,001 organizations in
// three pages become relations, a second run updates the changed ones and
// skips a relation gone from the database; the company domain is one host
// label under the API domain or refused; organizations that cannot be read;
// the error answers; and no failure text or log line holds the token or a
// request's query.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/base_url.hpp"
#include "integrations/pipedrive/pipedrive.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "integrations/sync_run.hpp"
#include "support/fake_provider.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/self_signed_cert.hpp"
#include "support/test_services.hpp"

namespace tallvane::integrations::pipedrive {
namespace {

using core::json::Json;
using storage::Value;
using testing::FakeProvider;
using testing::FakeReply;
using testing::RecordedRequest;

// A token with bytes that mean something in a query: sent unencoded, the
// stand-in would read another value.
const std::string kToken = "7c1e/a+b&c=d%f00d";

// Builds an organization whose id differs from its number: number 12 gets id 512, phone
// 06-10000012 and the address Stationsweg 12. Tests can therefore tell an external id from a list
// index. The first email value is left empty on purpose, so that a reader taking the first entry
// blindly gets no address.
Json organization(int nr, const std::string& name) {
  return {{"id", 500 + nr},
          {"name", name},
          {"email", Json::array({{{"label", "work"}, {"value", ""}},
                                 {{"label", "work"}, {"value", "info@org" + std::to_string(nr) + ".nl"}}})},
          {"phone", Json::array({{{"value", "06-" + std::to_string(10000000 + nr)}}})},
          {"website", "https://org" + std::to_string(nr) + ".nl"},
          {"address", "Stationsweg " + std::to_string(nr) + ", 9726 AC Groningen"},
          {"active_flag", true}};
}

// GET /organizations?api_token=&start=&limit=: a page of `data` and
// /additional_data/pagination/more_items_in_collection; GET /users/me.
class FakePipedrive {
 public:
  // Registers the two handlers. They check the token themselves and the first one reads
  // organizations_ under the lock, so a test may replace or rename organizations between runs.
  FakePipedrive() {
    fake_.on("GET", "/organizations", [this](const RecordedRequest& r) {
      // A request that also carries an Authorization header is refused, which makes a connector
      // that sends the token in a second place fail.
      if (r.param("api_token") != kToken || !r.header("Authorization").empty()) {
        return FakeReply::json({{"success", false}, {"error", "unauthorized"}}, 401);
      }
      std::lock_guard lock(mu_);
      // std::stoul throws on text without a number, so each page request has to carry both start
      // and limit.
      const std::size_t start = std::stoul(r.param("start"));
      const std::size_t limit = std::stoul(r.param("limit"));
      Json data = Json::array();
      for (std::size_t i = start; i < organizations_.size() && i < start + limit; ++i) {
        data.push_back(organizations_[i]);
      }
      // With 1001 organizations and a limit of 500, start 0 and start 500 report more (500 and
      // 1000 are below 1001), and start 1000 does not (1500).
      const bool more = start + limit < organizations_.size();
      // An empty page is sent as null rather than as an empty list, so the connector has to accept
      // both forms.
      return FakeReply::json(
          {{"success", true},
           {"data", data.empty() ? Json() : data},
           {"additional_data",
            {{"pagination",
              {{"start", start}, {"limit", limit}, {"more_items_in_collection", more}}}}}});
    });
    fake_.on("GET", "/users/me", [](const RecordedRequest& r) {
      if (r.param("api_token") != kToken) return FakeReply::json({{"success", false}}, 401);
      return FakeReply::json({{"success", true}, {"data", {{"id", 1}}}});
    });
  }
  void set(std::vector<Json> organizations) {
    std::lock_guard lock(mu_);
    organizations_ = std::move(organizations);
  }
  // The index is not checked; it must lie within the list last given to set.
  void rename(std::size_t i, const std::string& name) {
    std::lock_guard lock(mu_);
    organizations_[i]["name"] = name;
  }
  FakeProvider& fake() { return fake_; }

 private:
  FakeProvider fake_;
  // Guards organizations_, which the page handler reads while answering and the test changes
  // through set and rename.
  std::mutex mu_;
  std::vector<Json> organizations_;
};

const ProviderClientFactory kTestClients{std::chrono::seconds(5), std::nullopt, {}};

class PipedriveTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be asked
    // for here before the database is used.
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
  }
  // The context carries no cursor, so a sync started with it reads from offset 0. It is built by
  // hand: no integration row named int-pd is created, and tests that need a stored cursor make
  // their own integration.
  ProviderContext context(Json credentials = {{"api_token", kToken}}) {
    return ProviderContext{*pool(), "int-pd", "default",
                           Json{{"mock_base_url", pipedrive_.fake().base_url()}},
                           std::move(credentials), std::nullopt, false};
  }
  IntegrationResult<SyncOutcome> sync() { return provider_.sync(context()); }
  std::int64_t relations() { return count("SELECT COUNT(*) FROM relations"); }
  std::int64_t page_requests() { return pipedrive_.fake().request_count("/organizations"); }

  FakePipedrive pipedrive_;
  // The second argument is the page cap. Fifty pages of 500 is far above what the tests here
  // serve, so only tests that pass a smaller cap reach it.
  PipedriveProvider provider_{kTestClients, 50};
};

TEST_F(PipedriveTest, ThousandAndOneOrganizationsInThreePagesThenUpdatedAndAGoneOneSkipped) {
  std::vector<Json> organizations;
  // 1001 is one more than two full pages, so the third page holds a single organization.
  for (int i = 0; i < 1001; ++i) {
    organizations.push_back(organization(i, "Organisatie " + std::to_string(i)));
  }
  pipedrive_.set(organizations);

  auto first = sync();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, (SyncOutcome{1001, 0, std::nullopt, std::nullopt}));
  const auto requests = pipedrive_.fake().requests();
  ASSERT_EQ(requests.size(), 3U);
  std::vector<std::string> starts;
  for (const RecordedRequest& r : requests) {
    starts.push_back(r.param("start") + "/" + r.param("limit"));
    // The token as it was given, in the query alone.
    EXPECT_EQ(r.param("api_token"), kToken);
    EXPECT_EQ(r.header("Authorization"), "");
  }
  // The offset grows by the page size, and the last request still asks for a full 500 although one
  // organization is left.
  EXPECT_EQ(starts, (std::vector<std::string>{"0/500", "500/500", "1000/500"}));
  EXPECT_EQ(relations(), 1001);
  // External id 512 belongs to organization number 12, the one whose fields are checked next and
  // which is deleted further down.
  const std::string id = text(
      "SELECT relation_id FROM relation_external_mappings WHERE source = 'pipedrive' AND "
      "external_id = '512'");
  // The address arrives as one text and is kept whole in the street column; city and postal code
  // stay empty instead of being cut out of it. The email is the second entry, as the first is
  // empty.
  EXPECT_EQ(text("SELECT name || '|' || email || '|' || telephone || '|' || website || '|' || "
                 "street_address_street || '|' || street_address_city || '|' || "
                 "street_address_postal_code || '|' || street_address_country || '|' || "
                 "IFNULL(tax_ident, '<null>') FROM relations WHERE id = ?1",
                 {Value(id)}),
            "Organisatie 12|info@org12.nl|06-10000012|https://org12.nl|Stationsweg 12, 9726 AC "
            "Groningen|||NL|<null>");

  // The three renamed organizations sit on different pages: index 0 on the first, 999 at the end
  // of the second and 1000 alone on the third.
  pipedrive_.rename(0, "Organisatie nul BV");
  pipedrive_.rename(999, "Organisatie 999 BV");
  pipedrive_.rename(1000, "Organisatie duizend BV");
  // With foreign keys on, the delete could be refused or take the mapping along. Switching them
  // off leaves a mapping that points to a relation no longer there, which is the state the second
  // run has to cope with. They go back on before that run.
  exec("PRAGMA foreign_keys = OFF");
  exec("DELETE FROM relations WHERE id = ?1", {Value(id)});
  exec("PRAGMA foreign_keys = ON");
  auto second = sync();
  ASSERT_TRUE(second) << second.error().display();
  // The 1000 counts every organization whose relation still exists, changed or not; the one
  // skipped is the deleted relation.
  EXPECT_EQ(*second, (SyncOutcome{1000, 1, std::nullopt, std::nullopt}));
  EXPECT_EQ(relations(), 1000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE name LIKE '% BV'"), 3);
  // Only the three renamed relations leave an audit entry; the unchanged ones are counted in the
  // outcome but not logged as updates.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'crm_sync_update'"), 3);
  // The orphaned mapping stays, so the deleted relation is not created again under a new id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_external_mappings WHERE source = 'pipedrive'"),
            1001);
}

TEST_F(PipedriveTest, TheBaseAddressIsTheMockOrTheCompanyDomainUnderTheApiDomain) {
  exec("INSERT INTO settings (company_id, key, value) VALUES ('default', ?1, "
       "'https://pipedrive.com/api/v1')",
       {Value(provider_base_url_setting("pipedrive"))});
  // A case with a base expects success; one without expects the error, whose detail is matched as
  // a prefix only.
  struct Case {
    Json config;
    Json credentials;
    std::optional<std::string> base;  // none: the error
    IntegrationError error = {};
  };
  const Json token = {{"api_token", "t"}};
  const IntegrationError missing = IntegrationError::config("company_domain missing");
  const IntegrationError not_label =
      address_refused_error("company_domain is not one host-name label");
  std::vector<Case> cases = {
      {{{"company_domain", "acme"}}, token, "https://acme.pipedrive.com/api/v1"},
      {{{"company_domain", "Acme-2"}, {"other", 1}}, token, "https://Acme-2.pipedrive.com/api/v1"},
      {Json::array({"acme"}), token, "https://acme.pipedrive.com/api/v1"},
      // The test service's address replaces all; the domain is not read.
      {{{"mock_base_url", "http://127.0.0.1:9/x"}, {"company_domain", 42}}, token,
       "http://127.0.0.1:9/x"},
      // The token first, whatever the configuration lacks.
      {Json::object(), Json::object(), std::nullopt,
       IntegrationError::invalid_credentials("api_token missing")},
      {{{"company_domain", "acme"}}, {{"api_token", ""}}, std::nullopt,
       IntegrationError::invalid_credentials("api_token missing")},
      {Json::object(), token, std::nullopt, missing},
      {{{"company_domain", ""}}, token, std::nullopt, missing},
      {{{"company_domain", nullptr}}, token, std::nullopt, missing},
      {{{"company_domain", 42}}, token, std::nullopt, missing},
      {Json::array({"a", "b"}), token, std::nullopt, missing},
      {{{"mock_base_url", "http://10.0.0.5/"}}, token, std::nullopt,
       IntegrationError::config("base address refused: ")},
  };
  // Anything but one label would let the address name another host.
  for (const std::string& refused : std::vector<std::string>{
           "acme.evil.example", "evil.example/x", "acme evil", "-acme", "acme-", "x@evil.example",
        "127.0.0.1", "acme:8080", "acme?x=1", "acme#", "%61cme", "acme\n", std::string(64, 'a'),
        "ac_me", "\xC3\xA4" "cme", "acme\xFF"}) {
    // All of these give the same error, whether the trouble is a dot, a port, an escape, a hyphen
    // at either end, a byte outside ASCII or a length of 64.
    cases.push_back({{{"company_domain", refused}}, token, std::nullopt, not_label});
  }
  for (const Case& c : cases) {
    auto access = read_pipedrive_credentials(*pool(), c.config, c.credentials);
    // One refused domain ends in a byte that is not valid UTF-8. The default dump throws on it, so
    // the label is made with replacement characters.
    const std::string label = c.config.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (c.base) {
      ASSERT_TRUE(access) << label << ": " << access.error().display();
      EXPECT_EQ(access->base_url, *c.base) << label;
      EXPECT_EQ(access->api_token, "t");
    } else {
      ASSERT_FALSE(access) << label;
      EXPECT_EQ(access.error().kind, c.error.kind) << label;
      EXPECT_TRUE(access.error().detail.starts_with(c.error.detail))
          << label << ": " << access.error().detail;
    }
  }
  // The longest label DNS allows is 63 characters, the counterpart of the 64 refused above.
  EXPECT_TRUE(http::is_dns_label(std::string(63, 'a')));

  // A refused domain sends nothing, in the test as in the sync.
  ProviderContext refused = context();
  // Replacing the whole configuration also drops the mock address, which would otherwise win over
  // the domain.
  refused.config = Json{{"company_domain", "evil.example/x?"}};
  EXPECT_EQ(provider_.sync(refused).error(), not_label);
  EXPECT_EQ(provider_.test_connection(refused).error(), not_label);
  EXPECT_EQ(pipedrive_.fake().request_count(), 0);

  // Without the installation's address there is none to put the domain in.
  exec("DELETE FROM settings WHERE key = ?1", {Value(provider_base_url_setting("pipedrive"))});
  auto unset = read_pipedrive_credentials(*pool(), {{"company_domain", "acme"}}, token);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), IntegrationError::config("no base address for pipedrive"));
}

// The company domain reaches the service itself: the account's host under
// the installation's API domain, over TLS (the test's own certificate and a
// fixed name answer stand in for the outside world).
TEST_F(PipedriveTest, TheCompanyDomainNamesTheHostTheSyncReaches) {
  // The certificate has to name the full host, account label included, or the client's host name
  // check would fail.
  testing::SelfSignedCert tls("acme.pipedrive.test", "DNS:acme.pipedrive.test");
  ASSERT_TRUE(tls.ok()) << "openssl could not make a certificate";
  httplib::SSLServer server(tls.cert().c_str(), tls.key().c_str());
  // The handler runs on a server thread, so its writes to seen are guarded.
  std::mutex mu;
  std::vector<std::string> seen;
  server.Get("/api/v1/organizations", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      seen.push_back(req.get_header_value("Host") + " " + req.get_param_value("api_token") + " " +
                     req.get_param_value("start"));
    }
    // The answer has no pagination part, so the sync stops after this page.
    res.set_content(Json{{"data", {organization(1, "Via TLS BV")}}}.dump(), "application/json");
  });
  // Binding before the thread starts makes the free port known for the settings row and the name
  // answer below.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // Waits up to about five seconds for the server to be running, so that the sync does not start
  // too early and a server that fails to start cannot hang the loop.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  exec("INSERT INTO settings (company_id, key, value) VALUES ('default', ?1, ?2)",
       {Value(provider_base_url_setting("pipedrive")),
        Value("https://pipedrive.test:" + std::to_string(port) + "/api/v1")});
  // The certificate file is what the client trusts, and the last entry answers the host name and
  // port with 127.0.0.1. Its port must match the one in the base address for the entry to apply.
  const PipedriveProvider provider(ProviderClientFactory{
      std::chrono::seconds(5), tls.cert().string(),
      {"acme.pipedrive.test:" + std::to_string(port) + ":127.0.0.1"}});
  ProviderContext ctx = context();
  ctx.config = Json{{"company_domain", "acme"}};
  auto outcome = provider.sync(ctx);
  // The server is stopped and the thread joined before the first assertion on the outcome.
  // ASSERT_TRUE returns from the test, and destroying a thread that is still joinable ends the
  // whole program.
  server.stop();
  serving.join();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, (SyncOutcome{1, 0, std::nullopt, std::nullopt}));
  // Exactly one request arrived, with the account label in its Host header and the token decoded
  // back to its original text. After the join, seen can be read without the lock.
  EXPECT_EQ(seen, (std::vector<std::string>{"acme.pipedrive.test:" + std::to_string(port) + " " +
                                            kToken + " 0"}));
  EXPECT_EQ(text("SELECT name FROM relations"), "Via TLS BV");
}

TEST_F(PipedriveTest, TestConnectionAnswers) {
  struct Case {
    std::optional<FakeReply> reply;
    std::optional<IntegrationError> error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {FakeReply::json({{"success", false}}, 401),
       IntegrationError::invalid_credentials("Pipedrive wees het API-token af (401)")},
      {FakeReply::text(500, ""),
       IntegrationError::provider("Pipedrive /users/me returned 500 Internal Server Error: ")},
      {FakeReply::text(404, "no such user"),
       IntegrationError::provider("Pipedrive /users/me returned 404 Not Found: no such user")},
  };
  for (const Case& c : cases) {
    if (c.reply) pipedrive_.fake().script("GET", "/users/me", {}, *c.reply);
    auto result = provider_.test_connection(context());
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().display();
    }
  }
  EXPECT_EQ(pipedrive_.fake().requests().front().param("api_token"), kToken);
  // A token that is missing or not a text gives an error naming the field, and not the message for
  // a token the service turned down.
  for (const Json& credentials : {Json::object(), Json{{"api_token", 7}}}) {
    EXPECT_EQ(provider_.test_connection(context(credentials)).error(),
              IntegrationError::invalid_credentials("api_token missing"));
  }
}

TEST(PipedriveRecords, OrganizationsAreReadByTheirIdNameAndContacts) {
  struct Case {
    std::string json;
    std::optional<std::string> external_id;  // none: skipped
  };
  // An id must be a whole number that fits 64 signed bits. 42.0 passes as "42" and both ends of
  // the range pass, but one above the maximum, 1e19, 4.5 and the text "42" skip the organization.
  // The name has to be a text, though it may be empty.
  const std::vector<Case> cases = {
      {R"({"id":42,"name":"A"})", "42"},
      {R"({"id":-7,"name":"A"})", "-7"},
      {R"({"id":42.0,"name":"A"})", "42"},
      {R"({"id":9223372036854775807,"name":"A"})", "9223372036854775807"},
      {R"({"id":-9223372036854775808,"name":"A"})", "-9223372036854775808"},
      {R"({"id":9223372036854775808,"name":"A"})", std::nullopt},
      {R"({"id":1e19,"name":"A"})", std::nullopt},
      {R"({"id":4.5,"name":"A"})", std::nullopt},
      {R"({"id":"42","name":"A"})", std::nullopt},
      {R"({"id":null,"name":"A"})", std::nullopt},
      {R"({"name":"A"})", std::nullopt},
      {R"({"id":42,"name":null})", std::nullopt},
      {R"({"id":42})", std::nullopt},
      {R"({"id":42,"name":""})", "42"},
      {R"([42])", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto record = pipedrive_organization_record(Json::parse(c.json));
    EXPECT_EQ(record.has_value(), c.external_id.has_value()) << c.json;
    // Both are tested so that a mismatch already reported above does not lead to dereferencing an
    // empty optional.
    if (record && c.external_id) {
      EXPECT_EQ(record->external_id, *c.external_id) << c.json;
    }
  }

  const Json full = Json::parse(R"({"id":1,"name":"Noord","website":"","address":"Markt 1, Assen",
    "email":[{"value":""},"x",{"value":3},{"label":"w"},{"value":"b@noord.nl"},{"value":"c@noord.nl"}],
    "phone":{"value":"06"}})");
  const auto record = pipedrive_organization_record(full);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->email, "b@noord.nl");
  EXPECT_EQ(record->telephone, std::nullopt);  // not a list
  EXPECT_EQ(record->website, "");              // a value: replaces a stored website
  EXPECT_EQ(record->street, "Markt 1, Assen");
  EXPECT_EQ(record->city, std::nullopt);
  // The record leaves the country out, while the relation stored in the paging test above has NL,
  // so that value does not come from the organization.
  EXPECT_EQ(record->country, std::nullopt);
  const auto bare = pipedrive_organization_record(Json::parse(R"({"id":2,"name":"B","website":null})"));
  ASSERT_TRUE(bare);
  // A null website means no value, unlike the empty text above.
  EXPECT_EQ(bare->website, std::nullopt);
  EXPECT_EQ(bare->email, std::nullopt);
  EXPECT_EQ(first_contact_value(Json::parse(R"({"phone":[{"value":"06-1"}]})"), "phone"), "06-1");
  // An empty contact value counts as none, whereas an empty website is kept as a value.
  EXPECT_EQ(first_contact_value(Json::parse(R"({"phone":[{"value":""}]})"), "phone"), std::nullopt);
}

TEST_F(PipedriveTest, PagingEndsWithoutDataOrMoreItemsAndAtThePageCap) {
  struct Case {
    std::string label;
    Json body;
  };
  // Paging goes on only when a page has data and the flag is the boolean true. Missing data ends
  // it even if more is promised, and the text "true" does not count as the flag.
  const std::vector<Case> cases = {
      {"data null, more said", {{"data", nullptr},
                                {"additional_data", {{"pagination", {{"more_items_in_collection", true}}}}}}},
      {"data empty", {{"data", Json::array()},
                      {"additional_data", {{"pagination", {{"more_items_in_collection", true}}}}}}},
      {"more false", {{"data", {organization(1, "Een")}},
                      {"additional_data", {{"pagination", {{"more_items_in_collection", false}}}}}}},
      {"more missing", {{"data", {organization(1, "Een")}}}},
      {"more as text", {{"data", {organization(1, "Een")}},
                        {"additional_data", {{"pagination", {{"more_items_in_collection", "true"}}}}}}},
      {"no object", Json::array({organization(1, "Een")})},
  };
  for (const Case& c : cases) {
    // The request counter runs on across the cases, so each one measures its own difference.
    const auto before = page_requests();
    pipedrive_.fake().script("GET", "/organizations", {}, FakeReply::json(c.body));
    auto outcome = sync();
    ASSERT_TRUE(outcome) << c.label << ": " << outcome.error().display();
    EXPECT_EQ(page_requests() - before, 1) << c.label;
  }
  // Three cases delivered organization 501. The first created its relation and the others found it
  // again through the mapping.
  EXPECT_EQ(relations(), 1);

  std::vector<Json> organizations;
  for (int i = 0; i < 1001; ++i) organizations.push_back(organization(i, "O " + std::to_string(i)));
  pipedrive_.set(organizations);
  // Two pages of 500 reach offset 1000, so one of the 1001 organizations is left and the cursor
  // keeps the offset to go on from. The 1000 relations counted below include organization 501 from
  // the earlier cases, which is updated and not added twice.
  const PipedriveProvider capped(kTestClients, 2);
  auto result = capped.sync(context());
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->note, std::optional<std::string>(kMoreToFetchNote));
  EXPECT_EQ(result->new_cursor, std::optional<std::string>("resume:1000"));
  EXPECT_EQ(relations(), 1000);
  // The next run goes on from there to the end, and then reads from the top.
  ProviderContext next = context();
  // Nothing here stores the cursor, so it is passed on by hand.
  next.last_cursor = result->new_cursor;
  auto rest = capped.sync(next);
  ASSERT_TRUE(rest) << rest.error().display();
  EXPECT_FALSE(rest->note);
  // The finished run returns an empty text and not an absent cursor, which replaces the resume
  // position. A full run that began without a cursor returns none at all.
  EXPECT_EQ(rest->new_cursor, std::optional<std::string>(""));
  EXPECT_EQ(relations(), 1001);
}

TEST_F(PipedriveTest, SyncFailuresQuoteNeitherTheTokenNorTheQuery) {
  std::vector<Json> organizations;
  // 600 organizations make a full first page and a second of 100, so a failure at start 500 comes
  // after data has already been stored.
  for (int i = 0; i < 600; ++i) organizations.push_back(organization(i, "O " + std::to_string(i)));
  pipedrive_.set(organizations);
  auto registry = std::make_shared<ProviderRegistry>();
  registry->register_provider(std::make_shared<PipedriveProvider>(kTestClients));
  IntegrationContext ctx{pool(), {}, registry};
  ctx.master_key.fill(0x44);
  // Creates an integration through the store, since run_integration_sync works from a stored row.
  // On failure it reports the error and returns an empty id.
  const auto add = [&](const std::string& name, const std::string& base) {
    NewIntegration n;
    n.company_id = "default";
    n.provider = "pipedrive";
    n.name = name;
    n.config = Json{{"mock_base_url", base}};
    n.credentials = Json{{"api_token", kToken}};
    auto id = create_integration(ctx, n);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  };
  const std::string live = add("CRM", pipedrive_.fake().base_url());
  // Nothing listens on this address, which gives the network error looked for in the log.
  const std::string gone = add("CRM weg", FakeProvider::closed_port_url());
  // A service that echoes the request in its error, token and all.
  pipedrive_.fake().script(
      "GET", "/organizations", {{"start", "500"}},
      FakeReply::text(500, "GET /api/v1/organizations?api_token=" +
                               http::percent_encode_component(kToken) +
                               "&start=500 failed; token " + kToken + " rate limited"));

  testing::LogCapture log("info");
  // The capture has to exist before the first run, or that run's log lines would be missed.
  auto echoed = run_integration_sync(ctx, live, "default", kManualTrigger);
  ASSERT_FALSE(echoed);
  EXPECT_EQ(relations(), 500);  // the first page stays
  // The next run asks the failed page again, not the ones before it.
  EXPECT_EQ(text("SELECT last_cursor FROM integrations WHERE id = ?1", {Value(live)}),
            "resume:500");
  // This run resumes at 500, so the scripted reply meets its very first request. The body breaks
  // off right after the token, because a parser's message may quote the text where it stopped.
  pipedrive_.fake().script("GET", "/organizations", {{"start", "500"}},
                           FakeReply::text(200, "{\"data\": [" + kToken));
  auto garbled = run_integration_sync(ctx, live, "default", kManualTrigger);
  ASSERT_FALSE(garbled);
  auto unreachable = run_integration_sync(ctx, gone, "default", kManualTrigger);
  ASSERT_FALSE(unreachable);
  // Called directly and without a cursor, the sync reads both pages from the top. It brings the
  // relations to the 600 counted at the end and shows that the failures left nothing blocked.
  auto direct = provider_.sync(context());
  ASSERT_TRUE(direct) << direct.error().display();

  const std::string logged = log.text();
  // The failures were logged, so the absence below means something.
  EXPECT_NE(logged.find("Pipedrive /organizations returned 500 Internal Server Error: GET "
                        "/api/v1/organizations failed; token *** rate limited"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("parse JSON"), std::string::npos) << logged;
  EXPECT_NE(logged.find("network error"), std::string::npos) << logged;
  // The token is looked for raw and percent-encoded, and also by its opening characters, which
  // would remain if only the part after a special character were cut. The parameter name must be
  // gone too, since it would show that a query was logged.
  for (const std::string& secret :
       {kToken, http::percent_encode_component(kToken), std::string("7c1e"), std::string("api_token")}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in " << logged;
  }
  // The row holds a message key for the user, not the error's detail.
  EXPECT_EQ(text("SELECT last_sync_error FROM integrations WHERE id = ?1", {Value(gone)}),
            "error.integrations.network");
  EXPECT_EQ(relations(), 600);
}

TEST(PipedriveScrub, TokensAndQueriesAreCut) {
  // The query is cut from the question mark up to the next space, so the words after the address
  // stay readable.
  EXPECT_EQ(pipedrive_scrubbed("Failed https://x.test/a?api_token=abc&start=0 now", "abc"),
            "Failed https://x.test/a now");
  // The token is replaced in both its raw and its percent-encoded form, also outside an address.
  EXPECT_EQ(pipedrive_scrubbed("token a/b or a%2Fb", "a/b"), "token *** or ***");
  // A question mark followed by a space starts no query, so ordinary sentences are left whole.
  EXPECT_EQ(pipedrive_scrubbed("why? because", "zzz"), "why? because");
}

TEST(PipedriveDescriptor, WhatTheFormsShow) {
  const PipedriveProvider provider;
  EXPECT_EQ(provider.id(), "pipedrive");
  EXPECT_EQ(provider.label_key(), "integrations.provider.pipedrive");
  EXPECT_EQ(provider.api_version(), "v1");
  EXPECT_FALSE(provider.supports_sandbox());
  const auto credentials = provider.credential_fields();
  ASSERT_EQ(credentials.size(), 1U);
  EXPECT_EQ(credentials[0].id, "api_token");
  EXPECT_EQ(credentials[0].kind, FieldKind::Password);
  EXPECT_EQ(credentials[0].help_key, "integrations.help.pipedrive_api_token");
  EXPECT_EQ(credentials[0].placeholder, "Pipedrive API-token");
  const auto config = provider.config_fields();
  ASSERT_EQ(config.size(), 1U);
  EXPECT_EQ(config[0].id, "company_domain");
  EXPECT_EQ(config[0].kind, FieldKind::Text);
  EXPECT_EQ(config[0].label_key, "integrations.field.company_domain");
  EXPECT_EQ(config[0].help_key, "integrations.help.pipedrive_company_domain");
  EXPECT_EQ(config[0].placeholder, "uwbedrijf");
  EXPECT_TRUE(config[0].required);
  // Looks the connector up in the full registry, because a provider that works on its own but is
  // not registered could not be found by its id.
  const ProviderRegistry registry = build_provider_registry();
  EXPECT_TRUE(registry.get_provider("pipedrive"));
  EXPECT_TRUE(registry.get_provider("hubspot"));
}

}  // namespace
}  // namespace tallvane::integrations::pipedrive
