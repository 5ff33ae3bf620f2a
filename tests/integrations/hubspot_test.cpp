// The HubSpot connector against a stand-in on 127.0.0.1 that pages its
// companies by an "after" position: 1,001 companies become relations, a
// second run updates the changed ones, a relation gone from the database is
// skipped, runs one after another or at once link nothing twice; the
// companies that cannot be read, the error answers, a position handed back
// twice and the page cap.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/hubspot/hubspot.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "integrations/sync_run.hpp"
#include "support/fake_provider.hpp"
#include "support/ledger_fixture.hpp"
#include "support/test_services.hpp"

namespace tallvane::integrations::hubspot {
namespace {

using core::json::Json;
using storage::Value;
using testing::FakeProvider;
using testing::FakeReply;
using testing::RecordedRequest;

constexpr std::string_view kCompaniesPath = "/crm/v3/objects/companies";
constexpr std::string_view kToken = "pat-eu1-4f1c-secret";

// Derives the fields from nr so that a row can be checked by its number: 7 gives id "1007", domain
// bedrijf7.nl and phone 050-100007. The VAT number is empty on purpose and must end as NULL in the
// relation.
Json company(int nr, const std::string& name) {
  return {{"id", std::to_string(1000 + nr)},
          {"properties",
           {{"name", name},
            {"domain", "bedrijf" + std::to_string(nr) + ".nl"},
            {"phone", "050-" + std::to_string(100000 + nr)},
            {"city", "Groningen"},
            {"zip", "9711 LV"},
            {"address", "Grote Markt " + std::to_string(nr)},
            {"country", "Netherlands"},
            {"vat_id", ""}}},
          {"archived", false}};
}

// The companies list as HubSpot pages it: `limit` at a time, the next
// page's position under /paging/next/after. Positions hold a "+", which
// only arrives as sent when the connector encodes it.
class FakeHubSpot {
 public:
  FakeHubSpot() {
    // The handler keeps a pointer to this object and uses its list and mutex, so the object must
    // stay where it is while requests can arrive.
    fake_.on("GET", std::string(kCompaniesPath), [this](const RecordedRequest& r) {
      if (r.header("Authorization") != "Bearer " + std::string(kToken)) {
        return FakeReply::json({{"status", "error"}, {"category", "INVALID_AUTHENTICATION"}}, 401);
      }
      // Requests are answered while the test may be replacing or renaming companies; the same lock
      // guards those calls.
      std::lock_guard lock(mu_);
      std::size_t start = 0;
      const std::string after = r.param("after");
      if (!after.empty()) {
        // A "+" sent unencoded is decoded as a blank, so "pos 100" arrives, misses the prefix and
        // gets a 400 that ends the sync.
        if (!after.starts_with("pos+")) return FakeReply::json({{"bad after", after}}, 400);
        start = std::stoul(after.substr(4));
      }
      const std::size_t limit = std::stoul(r.param("limit"));
      Json results = Json::array();
      for (std::size_t i = start; i < companies_.size() && i < start + limit; ++i) {
        results.push_back(companies_[i]);
      }
      Json body = {{"results", results}};
      // A next position is given only while companies remain. With 1,001 of them, the page from
      // 1000 is the last: 1000 + 100 is past the end, and paging is left out.
      if (start + limit < companies_.size()) {
        body["paging"] = {{"next", {{"after", "pos+" + std::to_string(start + limit)}}}};
      }
      return FakeReply::json(body);
    });
    // The route for the connection test. It answers without looking at the token; tests that need
    // a refusal script one.
    fake_.on("GET", "/account-info/v3/details",
             [](const RecordedRequest&) { return FakeReply::json({{"portalId", 4711}}); });
  }
  void set(std::vector<Json> companies) {
    std::lock_guard lock(mu_);
    companies_ = std::move(companies);
  }
  void rename(std::size_t i, const std::string& name) {
    std::lock_guard lock(mu_);
    companies_[i]["properties"]["name"] = name;
  }
  FakeProvider& fake() { return fake_; }

 private:
  FakeProvider fake_;
  std::mutex mu_;
  std::vector<Json> companies_;
};

class HubSpotTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this check the next
    // line would use a database that may not be there.
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
  }
  ProviderContext context(Json credentials = {{"access_token", std::string(kToken)}}) {
    return ProviderContext{*pool(), "int-hs", "default",
                           Json{{"mock_base_url", hubspot_.fake().base_url()}},
                           std::move(credentials), std::nullopt, false};
  }
  IntegrationResult<SyncOutcome> sync() { return provider_.sync(context()); }
  std::int64_t relations() { return count("SELECT COUNT(*) FROM relations"); }
  // Counts from the start of the test, not from the last run, so expected numbers add up from one
  // sync to the next.
  std::int64_t page_requests() { return hubspot_.fake().request_count(std::string(kCompaniesPath)); }

  FakeHubSpot hubspot_;
  // The 50 is the most pages one run may fetch. The largest list here needs 11, so the cap stays
  // out of the way except in the test that builds its own provider.
  HubSpotProvider provider_{ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}}, 50};
};

// The first run creates, the second updates. In between, two companies are renamed and one
// relation is deleted while its mapping stays.
TEST_F(HubSpotTest, ThousandAndOneCompaniesAreLinkedThenUpdatedAndAGoneOneSkipped) {
  std::vector<Json> companies;
  for (int i = 0; i < 1001; ++i) companies.push_back(company(i, "Bedrijf " + std::to_string(i)));
  hubspot_.set(companies);

  auto first = sync();
  ASSERT_TRUE(first) << first.error().display();
  // The first two numbers are the companies processed and those skipped. There is neither a cursor
  // nor a note, as the run read to the end.
  EXPECT_EQ(*first, (SyncOutcome{1001, 0, std::nullopt, std::nullopt}));
  // Ten pages of 100 and one with the last company.
  EXPECT_EQ(page_requests(), 11);
  EXPECT_EQ(relations(), 1001);
  // The relation of company(7). Its id is kept because the same relation is deleted further down.
  const std::string id = text(
      "SELECT relation_id FROM relation_external_mappings WHERE source = 'hubspot' AND "
      "external_id = '1007'");
  // Joining with NULL gives NULL in SQL, so the two columns that should be empty are replaced by a
  // marker; otherwise the whole text would vanish.
  EXPECT_EQ(text("SELECT name || '|' || website || '|' || telephone || '|' || "
                 "street_address_street || '|' || street_address_city || '|' || "
                 "street_address_postal_code || '|' || street_address_country || '|' || "
                 "IFNULL(tax_ident, '<null>') || '|' || IFNULL(email, '<null>') "
                 "FROM relations WHERE id = ?1",
                 {Value(id)}),
            "Bedrijf 7|bedrijf7.nl|050-100007|Grote Markt 7|Groningen|9711 "
            "LV|Netherlands|<null>|<null>");
  // What was asked: the eight properties, 100 a page, the position encoded.
  const auto requests = hubspot_.fake().requests();
  EXPECT_EQ(requests[0].param("properties"), "name,domain,phone,city,country,zip,address,vat_id");
  EXPECT_EQ(requests[0].param("limit"), "100");
  EXPECT_EQ(requests[0].param("after"), "");
  EXPECT_EQ(requests[1].param("after"), "pos+100");
  EXPECT_EQ(requests[10].param("after"), "pos+1000");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tallvane/0.95.25");

  // Two renamed, one relation gone from the database with its
  // cross-reference left (written without the cascade).
  hubspot_.rename(3, "Bedrijf drie BV");
  hubspot_.rename(1000, "Bedrijf duizend BV");
  // With foreign keys on, the delete would take the mapping along. Switching them off leaves a
  // mapping whose relation is gone, and they are switched on again before the next sync.
  exec("PRAGMA foreign_keys = OFF");
  exec("DELETE FROM relations WHERE id = ?1", {Value(id)});
  exec("PRAGMA foreign_keys = ON");
  auto second = sync();
  ASSERT_TRUE(second) << second.error().display();
  // The company whose relation is gone is counted as skipped and is not created anew, which leaves
  // 1,000 relations.
  EXPECT_EQ(*second, (SyncOutcome{1000, 1, std::nullopt, std::nullopt}));
  EXPECT_EQ(relations(), 1000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE name IN ('Bedrijf drie BV', "
                  "'Bedrijf duizend BV')"),
            2);
  // Only the two renamed companies leave an update entry; the 998 that came back unchanged leave
  // none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'crm_sync_update'"), 2);
  // The mapping without a relation is kept, which is how the sync knows that the company had been
  // linked before.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_external_mappings"), 1001);
}

// Two integrations read one account for one company. Whatever the order or overlap of their runs,
// a company must end with one relation, one mapping and one creation entry.
TEST_F(HubSpotTest, RunsOneAfterAnotherOrAtOnceLinkEachCompanyOnce) {
  std::vector<Json> companies;
  for (int i = 0; i < 250; ++i) companies.push_back(company(i, "Klant " + std::to_string(i)));
  hubspot_.set(companies);
  auto registry = std::make_shared<ProviderRegistry>();
  registry->register_provider(std::make_shared<HubSpotProvider>(
      ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}}));
  IntegrationContext ctx{pool(), {}, registry};
  // A fixed key is enough, since the same context seals the credentials on creation and opens them
  // for the run.
  ctx.master_key.fill(0x33);
  std::vector<std::string> ids;
  for (const std::string name : {"CRM", "CRM tweede"}) {
    NewIntegration n;
    n.company_id = "default";
    n.provider = "hubspot";
    n.name = name;
    n.config = Json{{"mock_base_url", hubspot_.fake().base_url()}};
    n.credentials = Json{{"access_token", std::string(kToken)}};
    auto id = create_integration(ctx, n);
    ASSERT_TRUE(id) << id.error().display();
    ids.push_back(*id);
  }
  auto once = run_integration_sync(ctx, ids[0], "default", kManualTrigger);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->events_processed, 250U);
  // Nothing has changed since the first run, so this one must find the mappings and add nothing.
  auto again = run_integration_sync(ctx, ids[0], "default", kManualTrigger);
  ASSERT_TRUE(again);
  EXPECT_EQ(text("SELECT last_sync_status FROM integrations WHERE id = ?1", {Value(ids[0])}), "ok");
  // Two integrations of one account at once, each run twice.
  hubspot_.set([&] {
    std::vector<Json> more = companies;
    for (int i = 250; i < 400; ++i) more.push_back(company(i, "Klant " + std::to_string(i)));
    return more;
  }());
  std::vector<std::future<SyncRunResult>> runs;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& id : ids) {
      // The context is shared by reference and outlives the futures; the id is copied into each
      // task.
      runs.push_back(std::async(std::launch::async, [&ctx, id] {
        return run_integration_sync(ctx, id, "default", kManualTrigger);
      }));
    }
  }
  for (auto& run : runs) {
    // Waits for the run to end. The counts below are read only after the four have finished.
    const SyncRunResult result = run.get();
    if (!result) {
      // A run of an integration already running stands aside.
      EXPECT_TRUE(std::holds_alternative<SyncInProgress>(result.error()));
    }
  }
  // 400 in each of the three tables: a relation created twice, or created and then dropped again,
  // would show in at least one of them.
  EXPECT_EQ(relations(), 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_external_mappings"), 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'crm_sync_create'"), 400);
}

TEST_F(HubSpotTest, CompaniesWithoutAUsableIdPropertiesOrNameAreSkippedUncounted) {
  // One field is empty and one is missing, the two ways a value can be absent. Neither keeps the
  // company from being stored.
  Json no_phone = company(5, "Zonder telefoon");
  no_phone["properties"]["phone"] = "";
  no_phone["properties"].erase("domain");
  Json empty_name = company(6, "");
  hubspot_.set({company(1, "Goed BV"),
                {{"id", 2002}, {"properties", {{"name", "Getal-id"}}}},
                {{"id", "2003"}, {"properties", "geen object"}},
                {{"id", "2004"}, {"properties", {{"name", nullptr}}}},
                {{"id", "2005"}},
                "geen object",
                no_phone,
                empty_name});
  // Eight entries go in. "Goed BV" and "Zonder telefoon" are processed, the one with an empty name
  // counts as skipped, and the other five (numeric id, properties that are no object, null name,
  // no properties, not an object) appear in neither number.
  auto outcome = sync();
  ASSERT_TRUE(outcome) << outcome.error().display();
  // The nameless company is read but no relation is made for it.
  EXPECT_EQ(*outcome, (SyncOutcome{2, 1, std::nullopt, std::nullopt}));
  // The inner query sorts first, so that the joined names come out in a fixed order.
  EXPECT_EQ(text("SELECT group_concat(name, ',') FROM (SELECT name FROM relations ORDER BY name)"),
            "Goed BV,Zonder telefoon");
  // Empty and missing fields both end as NULL, not as an empty text.
  EXPECT_EQ(text("SELECT IFNULL(telephone, '<null>') || '|' || IFNULL(website, '<null>') FROM "
                 "relations WHERE name = 'Zonder telefoon'"),
            "<null>|<null>");
}

TEST_F(HubSpotTest, AMissingTokenSendsNothing) {
  // A token that is absent, not a text or empty is the same fault: each must be refused with the
  // same message, by the connection test as well as by the sync.
  for (const Json& credentials :
       {Json::object(), Json{{"access_token", 42}}, Json{{"access_token", ""}}}) {
    for (bool test : {true, false}) {
      IntegrationError error;
      if (test) {
        error = provider_.test_connection(context(credentials)).error();
      } else {
        error = provider_.sync(context(credentials)).error();
      }
      EXPECT_EQ(error, IntegrationError::invalid_credentials("access_token missing"))
          << credentials.dump();
    }
  }
  EXPECT_EQ(hubspot_.fake().request_count(), 0);
}

TEST_F(HubSpotTest, TestConnectionAnswers) {
  struct Case {
    std::optional<FakeReply> reply;  // none: the route's 200
    std::optional<IntegrationError> error;
  };
  // Longer than what an error may quote: of the 250 characters, 200 are kept and an ellipsis marks
  // the cut.
  const std::string long_body(250, 'x');
  // Only 401 means that the token was rejected. A 403 or 500 is an error of the provider, with the
  // status and the start of the body in its text.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {FakeReply::json({{"status", "error"}}, 401),
       IntegrationError::invalid_credentials("HubSpot wees het access-token af (401)")},
      {FakeReply::text(403, "forbidden scope"),
       IntegrationError::provider("HubSpot /account-info returned 403 Forbidden: forbidden scope")},
      {FakeReply::text(500, long_body),
       IntegrationError::provider("HubSpot /account-info returned 500 Internal Server Error: " +
                                  std::string(200, 'x') + "\xE2\x80\xA6")},
  };
  for (const Case& c : cases) {
    // A scripted reply goes before the route's own answer and is used up by one request, so a case
    // does not affect the next.
    if (c.reply) hubspot_.fake().script("GET", "/account-info/v3/details", {}, *c.reply);
    auto result = provider_.test_connection(context());
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().display();
    }
  }
  const auto last = hubspot_.fake().requests().back();
  EXPECT_EQ(last.path, "/account-info/v3/details");
  EXPECT_EQ(last.header("Authorization"), "Bearer " + std::string(kToken));

  ProviderContext closed = context();
  // Nothing listens on this port, so there is no answer to judge and the error must be of the
  // Network kind, not Provider.
  closed.config["mock_base_url"] = FakeProvider::closed_port_url();
  auto refused = provider_.test_connection(closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IntegrationError::Kind::Network);
}

TEST_F(HubSpotTest, SyncFailuresEndTheRunAndKeepWhatWasStored) {
  std::vector<Json> companies;
  // 150 companies make two pages; the second is asked for with "pos+100", which is where the
  // failures are placed.
  for (int i = 0; i < 150; ++i) companies.push_back(company(i, "Klant " + std::to_string(i)));
  hubspot_.set(companies);
  struct Case {
    std::string label;
    FakeReply reply;  // for the second page
    IntegrationError error;
  };
  // During a sync a 401 is reported as a provider error with its body, unlike in the connection
  // test, where it speaks of the credentials.
  const std::vector<Case> cases = {
      {"401 is no credential test here", FakeReply::json({{"status", "error"}}, 401),
       IntegrationError::provider(
           R"(HubSpot /companies returned 401 Unauthorized: {"status":"error"})")},
      {"a server error", FakeReply::text(502, "bad gateway"),
       IntegrationError::provider("HubSpot /companies returned 502 Bad Gateway: bad gateway")},
      // A service quoting the request back: the token is not passed on.
      {"an echo", FakeReply::text(400, "bad header: Bearer " + std::string(kToken)),
       IntegrationError::provider("HubSpot /companies returned 400 Bad Request: bad header: "
                                  "Bearer ***")},
  };
  for (const Case& c : cases) {
    // The script applies only to the request for the second page, so the first is served and
    // stored as usual.
    hubspot_.fake().script("GET", std::string(kCompaniesPath), {{"after", "pos+100"}}, c.reply);
    auto result = sync();
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), c.error) << c.label;
    // The first page stays stored although the run failed. Later cases read the same 100 companies
    // again and find them linked, so the number does not grow.
    EXPECT_EQ(relations(), 100) << c.label;
  }
  // The status is fine but the body is not JSON, so the failure comes from parsing and not from
  // the status check.
  hubspot_.fake().script("GET", std::string(kCompaniesPath), {{"after", "pos+100"}},
                         FakeReply::text(200, "<html>niet json</html>"));
  auto garbled = sync();
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind, IntegrationError::Kind::Provider);
  EXPECT_TRUE(garbled.error().detail.starts_with("parse JSON: ")) << garbled.error().detail;
  // The scripts are used up, so the second page now arrives and the missing 50 companies are added
  // to the 100 already stored.
  auto recovered = sync();
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_EQ(relations(), 150);
}

TEST_F(HubSpotTest, PagingEndsAtAnEmptyPageARepeatedPositionOrThePageCap) {
  // An empty first page: nothing follows, whatever its paging says.
  hubspot_.fake().script(
      "GET", std::string(kCompaniesPath), {},
      FakeReply::json({{"results", Json::array()}, {"paging", {{"next", {{"after", "pos+5"}}}}}}));
  // One request and a result with nothing in it: the position offered beside the empty list is not
  // followed.
  auto empty = sync();
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, SyncOutcome{});
  EXPECT_EQ(page_requests(), 1);

  // A service that hands back the same position would be asked forever.
  const Json looping = {{"results", {company(1, "Rond BV")}},
                        {"paging", {{"next", {{"after", "pos+1"}}}}}};
  // The last argument has the reply given twice. The first answer leads to "pos+1", and the answer
  // to that request names "pos+1" again, which is where the run stops with an error.
  hubspot_.fake().script("GET", std::string(kCompaniesPath), {}, FakeReply::json(looping), 2);
  auto repeated = sync();
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(),
            IntegrationError::provider("HubSpot /companies repeated a paging position"));
  // One request from the empty run and two from this one.
  EXPECT_EQ(page_requests(), 3);

  // Positions that never repeat stop at the cap.
  std::vector<Json> many;
  for (int i = 0; i < 150; ++i) many.push_back(company(i, "Veel " + std::to_string(i)));
  hubspot_.set(many);
  // A cap of one page, so 150 companies cannot be read in a single run.
  const HubSpotProvider capped(ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}}, 1);
  auto capped_run = capped.sync(context());
  ASSERT_TRUE(capped_run) << capped_run.error().display();
  // Stopping at the cap is a success, not an error; the note is what tells the caller that more is
  // waiting.
  EXPECT_EQ(capped_run->note, std::optional<std::string>(kMoreToFetchNote));
  EXPECT_EQ(page_requests(), 4);
  EXPECT_EQ(relations(), 100);  // the first page; its 1001 is the looping company, renamed
  // The next run goes on from the position the cap stopped at, and the run
  // that reads to the end leaves the cursor that reads from the top.
  ProviderContext next = context();
  // Handing the new cursor back as the last one is what a later run does. Without it the capped
  // provider would read the first page again and never get to the second.
  next.last_cursor = capped_run->new_cursor;
  auto rest = capped.sync(next);
  // This run also fetches one page, but that page is the last, so it ends without a note.
  ASSERT_TRUE(rest) << rest.error().display();
  EXPECT_FALSE(rest->note);
  // An empty cursor is set on purpose, as opposed to none: it replaces the stored position, so
  // that the following run starts at the first page.
  EXPECT_EQ(rest->new_cursor, std::optional<std::string>(""));
  EXPECT_EQ(page_requests(), 5);
  EXPECT_EQ(relations(), 150);
}

TEST(HubSpotDescriptor, WhatTheFormsShow) {
  const HubSpotProvider provider;
  EXPECT_EQ(provider.id(), "hubspot");
  EXPECT_EQ(provider.label_key(), "integrations.provider.hubspot");
  EXPECT_EQ(provider.description_key(), "integrations.provider.hubspot.description");
  EXPECT_EQ(provider.api_version(), "v3");
  EXPECT_FALSE(provider.supports_sandbox());
  EXPECT_TRUE(provider.config_fields().empty());
  const auto fields = provider.credential_fields();
  // An ASSERT, because the lines below index the first field and must not run on an empty list.
  ASSERT_EQ(fields.size(), 1U);
  EXPECT_EQ(fields[0].id, "access_token");
  EXPECT_EQ(fields[0].kind, FieldKind::Password);
  EXPECT_EQ(fields[0].help_key, "integrations.help.hubspot_access_token");
  EXPECT_EQ(fields[0].placeholder, "pat-eu1-...");
  EXPECT_TRUE(fields[0].required);
  // The provider must also be in the registry that the program builds, or its id could not be
  // looked up there.
  EXPECT_TRUE(build_provider_registry().get_provider("hubspot"));
}

}  // namespace
}  // namespace tallvane::integrations::hubspot
