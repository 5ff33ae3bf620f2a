// The integrations routes through the real server with a fake connector: a
// connection set up, read, changed, tested and removed by an administrator,
// the create refusals, the catalogue and provider list, and another
// company's integration. Who is refused lives in integration_screens_test.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "storage/companies.hpp"
#include "support/fake_integration_connector.hpp"
#include "support/test_services.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Calls the integration routes over the real server with a single fake connector registered.
// call() sends a request as one of two users, checks the status and returns the parsed answer,
// while the tests read the database directly to see what was written. An administrator sets
// connections up; a second user in another group tests and changes them. Refusals are checked by
// comparing integration_state() before and after, or by counting rows. The master key and the
// registry are filled in before start().
class IntegrationRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The base SetUp can fail without stopping this one, and nothing below makes sense without its
    // database.
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    // Fills the key with 11, 14, 17 and so on, so neighbouring bytes differ; the cast keeps the
    // low eight bits.
    for (std::size_t i = 0; i < integration_master_key_.size(); ++i) {
      integration_master_key_[i] = static_cast<std::uint8_t>(11 + i * 3);
    }
    // No other kind has a connector here. The refusal of "stripe" and the one-item provider list
    // below both depend on that.
    integration_registry_ = tallvane::testing::fake_integration_registry({mollie_});
    start();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("clerk", {{"default", "Boekhouder"}}, {"default"});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
  }

  // Uses EXPECT, so the answer is returned even after a wrong status. A body that is not JSON
  // becomes a discarded value instead of an exception, and nullopt sends no body.
  json call(const std::string& token, const std::string& method, const std::string& target,
            std::optional<std::string> body, int expected_status) {
    auto r = as(token, method, target, std::move(body));
    EXPECT_EQ(r.status, expected_status) << method << " " << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // "good" is the key with which the fake connector's test succeeds; the first test below uses
  // another one and sees it refused.
  std::string create_webshop(const std::string& secret = "good") {
    json made = call(boss_, "POST", "/api/v1/integrations",
                     json{{"provider", "mollie"},
                          {"name", "Webshop"},
                          {"credentials", {{"api_key", secret}}},
                          {"config", {{"mock_base_url", "http://127.0.0.1:9"}}}}
                         .dump(),
                     200);
    return made.is_object() ? made.value("id", "") : "";
  }

  // Includes updated_at, so a refused change that touched only the timestamp would show as well.
  // In SQL, || gives NULL once any part is NULL, so a nullable column added here needs coalesce().
  std::string integration_state(const std::string& id) {
    auto r = db().query_one(
        "SELECT name || '|' || enabled || '|' || config_json || '|' || sync_interval_minutes || "
        "'|' || updated_at || '|' || hex(credentials_encrypted) FROM integrations WHERE id = ?1",
        {id});
    return r && *r ? (*r)->str(0) : "<none>";
  }

  // Created with the fixture, before SetUp() puts it in the registry.
  std::shared_ptr<tallvane::testing::FakeIntegrationConnector> mollie_ =
      std::make_shared<tallvane::testing::FakeIntegrationConnector>("mollie");
  std::string boss_;
  std::string clerk_;
};

// One connection goes through the whole test, and the audit trail is compared in order at the end,
// so a successful step added in between may change that list.
TEST_F(IntegrationRoutesTest, AnAdministratorSetsUpTestsChangesAndRemovesAConnection) {
  // Serves two ends: the text is distinctive enough to search for in the database files, and as it
  // is not "good", the first connection test must fail.
  const std::string secret = "live_ROUTE_SECRET_8d1e";
  json made = call(boss_, "POST", "/api/v1/integrations?company_id=default",
                   json{{"provider", "mollie"},
                        {"name", "Webshop"},
                        {"credentials", {{"api_key", secret}}},
                        {"config", {{"mock_base_url", "http://127.0.0.1:9"}}},
                        {"sync_interval_minutes", 5}}
                       .dump(),
                   200);
  ASSERT_TRUE(made.is_object());
  const std::string id = made.value("id", "");
  std::vector<std::string> keys;
  for (const auto& [k, v] : made.items()) keys.push_back(k);
  // ordered_json keeps the order of the answer, so this fixes the names and their order, and a
  // credentials field added to the answer would fail it.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "company_id", "provider", "name", "enabled", "sandbox",
                                      "config", "sync_journal_id", "sync_interval_minutes",
                                      "last_sync_at", "last_sync_status", "last_sync_error",
                                      "last_cursor", "more_to_fetch", "created_at",
                                      "updated_at"}));
  EXPECT_EQ(made["config"], (json{{"mock_base_url", "http://127.0.0.1:9"}}));
  EXPECT_TRUE(made["created_at"].get<std::string>().ends_with("+00:00"));
  // Recent writes may still be only in SQLite's write-ahead log, so that file is searched along
  // with the database itself.
  for (const std::string suffix : {"", "-wal"}) {
    std::ifstream in((dir_ / ("tallvane.db" + suffix)).string(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(secret), std::string::npos) << "clear credential in tallvane.db" << suffix;
  }

  EXPECT_EQ(call(boss_, "GET", "/api/v1/integrations/get?id=" + id, std::nullopt, 200), made);
  json listed = call(boss_, "GET", "/api/v1/integrations", std::nullopt, 200);
  EXPECT_EQ(listed, (json{{"items", json::array({made})}}));
  EXPECT_EQ(
      call(boss_, "GET", "/api/v1/integrations/providers", std::nullopt, 200),
      (json{{"providers",
             json::array({{{"kind", "mollie"}, {"label_key", "integrations.provider.mollie"}}})}}));
  // The catalogue also lists kinds without a connector, whereas the provider list above holds only
  // what is registered; in_registry tells the two apart.
  json catalog = call(boss_, "GET", "/api/v1/integrations/catalog", std::nullopt, 200);
  ASSERT_EQ(catalog["items"].size(), 12u);
  EXPECT_EQ(catalog["items"].front()["kind"], "mollie");
  EXPECT_EQ(catalog["items"].front()["in_registry"], true);
  EXPECT_EQ(catalog["items"].back()["kind"], "twinfield");
  EXPECT_EQ(catalog["items"].back()["in_registry"], false);
  // end() lies past the last member, so the step back gives the last key of the entry.
  EXPECT_EQ(std::prev(catalog["items"].front().end()).key(), "in_registry");

  // A new test service without new credentials would carry the stored key to
  // a host it was not given for.
  const std::string before = integration_state(id);
  json refused = call(boss_, "POST", "/api/v1/integrations/update?id=" + id,
                      json{{"config", {{"mock_base_url", "http://127.0.0.2:9"}}}}.dump(), 400);
  EXPECT_EQ(refused["error_key"], "error.integrations.address_change_needs_credentials");
  EXPECT_EQ(integration_state(id), before);
  // Creation accepted an interval of 5; 1 lies below that minimum. The state check after it shows
  // that not even updated_at moved.
  json short_interval = call(boss_, "POST", "/api/v1/integrations/update?id=" + id,
                             json{{"sync_interval_minutes", 1}}.dump(), 400);
  EXPECT_EQ(short_interval["error_key"], "error.integrations.config");
  EXPECT_EQ(integration_state(id), before);

  // The refused updates left the first key in place, and the connector does not accept it.
  json failed_test = call(clerk_, "POST", "/api/v1/integrations/test?id=" + id, std::nullopt, 400);
  EXPECT_EQ(failed_test["error_key"], "error.integrations.invalid_credentials");
  EXPECT_EQ(failed_test["error_params"], json::object());
  // The address refused before is taken now because credentials come with it. enabled is sent as
  // null, which keeps the stored value, as the check for true below shows.
  json changed = call(clerk_, "POST", "/api/v1/integrations/update?id=" + id,
                      json{{"name", "Winkel"},
                           {"config", {{"mock_base_url", "http://127.0.0.2:9"}}},
                           {"credentials", {{"api_key", "good"}}},
                           {"enabled", nullptr}}
                          .dump(),
                      200);
  EXPECT_EQ(changed["name"], "Winkel");
  EXPECT_EQ(changed["enabled"], true);
  EXPECT_EQ(changed["config"], (json{{"mock_base_url", "http://127.0.0.2:9"}}));
  // Succeeds where the earlier test failed, since the update replaced the stored key with "good".
  EXPECT_EQ(call(clerk_, "POST", "/api/v1/integrations/test?id=" + id, std::nullopt, 200),
            (json{{"status", "ok"}}));
  // Two connection tests have run by now and neither counts as a sync run.
  EXPECT_EQ(call(boss_, "GET", "/api/v1/integrations/runs?id=" + id, std::nullopt, 200),
            (json{{"items", json::array()}}));

  EXPECT_EQ(call(boss_, "POST", "/api/v1/integrations/delete?id=" + id, std::nullopt, 200),
            (json{{"deleted", true}}));
  // An unknown id is answered with 400 and a key, not with 404; deleting it a second time gives
  // the same.
  json gone = call(boss_, "GET", "/api/v1/integrations/get?id=" + id, std::nullopt, 400);
  EXPECT_EQ(gone["error_key"], "error.integrations.not_found");
  EXPECT_EQ(
      call(boss_, "POST", "/api/v1/integrations/delete?id=" + id, std::nullopt, 400)["error_key"],
      "error.integrations.not_found");

  // coalesce() turns missing details into "-", as otherwise the whole joined text would be NULL.
  auto audit = db().query(
      "SELECT action || '|' || coalesce(details, '-') FROM audit_log WHERE entity_type = "
      "'integration' AND entity_id = ?1 ORDER BY id",
      {id});
  ASSERT_TRUE(audit);
  std::vector<std::string> actions;
  for (const storage::Row& r : *audit) actions.push_back(r.str(0));
  // Four entries only: the two refused updates, the failed connection test and the second delete
  // left none.
  EXPECT_EQ(actions, (std::vector<std::string>{"integration.create|provider=mollie, name=Webshop",
                                               "integration.update|-", "integration.test|ok",
                                               "integration.delete|-"}));
}

TEST_F(IntegrationRoutesTest, AManualSyncIsRecordedAndWaitsForARunningOne) {
  const std::string id = create_webshop();
  // The fake connector delivers no events, so the counts are zero and the run is recorded as
  // no_changes, not as a failure.
  json synced = call(boss_, "POST", "/api/v1/integrations/sync?id=" + id, std::nullopt, 200);
  EXPECT_EQ(synced, (json{{"events_processed", 0},
                          {"events_skipped", 0},
                          {"new_cursor", nullptr},
                          {"note", nullptr}}));
  json runs = call(boss_, "GET", "/api/v1/integrations/runs?id=" + id, std::nullopt, 200);
  ASSERT_EQ(runs["items"].size(), 1u);
  EXPECT_EQ(runs["items"][0]["status"], "no_changes");
  EXPECT_EQ(runs["items"][0]["trigger"], "manual");
  EXPECT_EQ(runs["items"][0]["error"], nullptr);

  // Another run holds the integration: neither a second sync nor a delete
  // goes ahead.
  exec("UPDATE integrations SET sync_lease_owner = 'elders', sync_lease_until = ?2 WHERE id = ?1",
       {id, (clock_.now() + std::chrono::minutes(5)).to_rfc3339()});
  // The lease runs until five minutes past the fixture's clock, so it is still held during both
  // calls.
  for (const std::string path : {"/sync", "/delete"}) {
    SCOPED_TRACE(path);
    json busy = call(boss_, "POST", "/api/v1/integrations" + path + "?id=" + id, std::nullopt, 409);
    EXPECT_EQ(busy["error_key"], "error.integrations.sync_in_progress");
  }
  // Still the one run from before: a sync turned away by the lease is not recorded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs WHERE integration_id = ?1", {id}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integrations WHERE id = ?1", {id}), 1);

  exec(
      "UPDATE integrations SET sync_lease_owner = NULL, sync_lease_until = NULL, enabled = 0 "
      "WHERE id = ?1",
      {id});
  // The lease was cleared in the same statement that disabled the integration, so the refusal can
  // only be about it being disabled.
  json off = call(boss_, "POST", "/api/v1/integrations/sync?id=" + id, std::nullopt, 400);
  EXPECT_EQ(off["error_key"], "error.integrations.disabled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs WHERE integration_id = ?1", {id}), 1);
}

TEST_F(IntegrationRoutesTest, CreateRefusalsWriteNothing) {
  // Label, fields to change in a valid body, expected status and expected key. An empty key means
  // that only the status is checked.
  const std::tuple<std::string, json, int, std::string> cases[] = {
      {"interval below five", json{{"sync_interval_minutes", 4}}, 400, "error.integrations.config"},
      {"coming soon", json{{"provider", "twinfield"}}, 400, "error.integrations.config"},
      {"other case", json{{"provider", "Mollie"}}, 400, "error.integrations.unknown_provider"},
      {"no connector", json{{"provider", "stripe"}}, 400, "error.integrations.unknown_provider"},
      {"internal test service", json{{"config", {{"mock_base_url", "http://192.168.0.2"}}}}, 400,
       "error.integrations.address_refused"},
      {"interval as text", json{{"sync_interval_minutes", "15"}}, 422, ""},
      {"credentials null", json{{"credentials", nullptr}}, 400,
       "error.integrations.credentials_not_object"},
  };
  for (const auto& [label, change, status, key] : cases) {
    SCOPED_TRACE(label);
    json body = {{"provider", "mollie"},
                 {"name", label},
                 {"credentials", {{"api_key", "good"}}},
                 {"config", json::object()}};
    // Replaces whole fields: "coming soon" becomes a valid body whose provider is "twinfield", so
    // one thing at a time is wrong.
    for (const auto& [k, v] : change.items()) body[k] = v;
    auto r = as(boss_, "POST", "/api/v1/integrations", body.dump());
    EXPECT_EQ(r.status, status) << r.body;
    if (!key.empty()) {
      EXPECT_EQ(json::parse(r.body, nullptr, false)["error_key"], key);
    }
    // The label doubles as the integration's name, so the count looks at this case alone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM integrations WHERE name = ?1", {label}),
              status == 200 ? 1 : 0);
  }
  // Leaving credentials out altogether gives 422 with the field named in the answer, whereas null
  // above gives 400 with a key.
  auto r =
      as(boss_, "POST", "/api/v1/integrations", json{{"provider", "mollie"}, {"name", "x"}}.dump());
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_TRUE(r.body.find("credentials") != std::string::npos) << r.body;
}

TEST_F(IntegrationRoutesTest, AnotherCompanysIntegrationIsNotFoundOnEveryRoute) {
  ASSERT_TRUE(storage::create_company_ready_for_use(db(), "andere", "Andere", 2025, std::nullopt));
  // An administrator of their own company, so the refusals below are not about missing rights.
  add_user("neighbour", {{"andere", "Admin"}}, {"andere"});
  const std::string neighbour = add_session("neighbour");
  const std::string id = create_webshop();
  const std::string before = integration_state(id);
  // Each route takes the id as a parameter; the list route has none and is checked separately
  // below.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/get"},     {"POST", "/test"},   {"GET", "/runs"},
      {"POST", "/delete"}, {"POST", "/update"}, {"POST", "/sync"}};
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // Only the update gets a body. The neighbour names their own company with an id from another
    // one, and the answer is the same as for an id that no longer exists.
    json r = call(neighbour, method, "/api/v1/integrations" + path + "?company_id=andere&id=" + id,
                  method == "POST" && path == "/update"
                      ? std::optional<std::string>(json{{"name", "Buur"}}.dump())
                      : std::nullopt,
                  400);
    EXPECT_EQ(r["error_key"], "error.integrations.not_found");
  }
  EXPECT_EQ(call(neighbour, "GET", "/api/v1/integrations?company_id=andere", std::nullopt, 200),
            (json{{"items", json::array()}}));
  // Checked after all the routes, so it covers the update, the sync and the delete together.
  EXPECT_EQ(integration_state(id), before);
}

}  // namespace
}  // namespace tallvane::api::testing
