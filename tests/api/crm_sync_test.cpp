// The CRM connectors through the running server: a HubSpot and a Pipedrive
// integration of a company made from a built-in chart, tested and synced by
// the integration screens' requests against stand-ins on 127.0.0.1. The
// companies become relations the relations screen lists; a second sync
// changes only what changed; a relation deleted by a user goes with its
// link, so the next sync makes it once more, once.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/registry.hpp"
#include "storage/companies.hpp"
#include "support/fake_provider.hpp"
#include "support/log_capture.hpp"
#include "support/test_services.hpp"

namespace tallvane::api::testing {
namespace {

using crm_json = nlohmann::ordered_json;
using tallvane::testing::FakeProvider;
using tallvane::testing::FakeReply;
using tallvane::testing::RecordedRequest;

constexpr const char* kCrmCompany = "crm_bv";
// Holds the "?" already, so further parameters are joined with "&".
const std::string kCrmQuery = std::string("?company_id=") + kCrmCompany;

class CrmSyncTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    integration_master_key_.fill(0x21);
    integration_registry_ = std::make_shared<integrations::ProviderRegistry>(
        integrations::build_provider_registry());
    ASSERT_TRUE(storage::create_company_ready_for_use(db(), kCrmCompany, "CRM BV", 2025,
                                                      std::nullopt));
    add_user("boss", {{kCrmCompany, "Admin"}}, {kCrmCompany});
    boss_ = add_session("boss");
    start();
    auto applied =
        as(boss_, "POST", "/api/v1/coa-templates/apply" + kCrmQuery,
           crm_json{{"company_id", kCrmCompany}, {"template_id", "algemeen"}}.dump());
    ASSERT_EQ(applied.status, 200) << applied.body;

    // Plays the HubSpot list in pages of 100, with the index of the next company as the cursor.
    // For 150 companies the first answer holds 0 to 99 and after "100"; the second holds 100 to
    // 149 and no paging, which ends the list.
    fake_.on("GET", "/crm/v3/objects/companies", [this](const RecordedRequest& r) {
      if (r.header("Authorization") != "Bearer pat-eu1-geheim") {
        return FakeReply::json({{"status", "error"}}, 401);
      }
      std::lock_guard lock(mu_);
      const std::size_t start = r.param("after").empty() ? 0 : std::stoul(r.param("after"));
      crm_json results = crm_json::array();
      for (std::size_t i = start; i < companies_.size() && i < start + 100; ++i) {
        results.push_back(companies_[i]);
      }
      crm_json body = {{"results", results}};
      if (start + 100 < companies_.size()) {
        body["paging"] = {{"next", {{"after", std::to_string(start + 100)}}}};
      }
      return FakeReply::json(body);
    });
    fake_.on("GET", "/account-info/v3/details", [](const RecordedRequest& r) {
      return r.header("Authorization") == "Bearer pat-eu1-geheim"
                 ? FakeReply::json({{"portalId", 1}})
                 : FakeReply::json({{"status", "error"}}, 401);
    });
    fake_.on("GET", "/organizations", [](const RecordedRequest& r) {
      if (r.param("api_token") != "pd-token") return FakeReply::json({{"success", false}}, 401);
      crm_json data = crm_json::array();
      // The one organisation is on the page that starts at 0. For another start, data is sent as
      // null and not as an empty array.
      if (r.param("start") == "0") {
        data.push_back({{"id", 77},
                        {"name", "Pipedrive Klant BV"},
                        {"email", crm_json::array({{{"value", "inkoop@klant.nl"}}})}});
      }
      return FakeReply::json(crm_json{{"data", data.empty() ? crm_json() : data}});
    });
  }

  // Saves through the API and returns the new id, or an empty text when the answer has none.
  // mock_base_url in the config sends the connector to fake_.
  std::string add_integration(const std::string& provider, const crm_json& credentials) {
    auto made = as(boss_, "POST", "/api/v1/integrations" + kCrmQuery,
                   crm_json{{"provider", provider},
                            {"name", "CRM " + provider},
                            {"credentials", credentials},
                            {"config", {{"mock_base_url", fake_.base_url()}}}}
                       .dump());
    EXPECT_EQ(made.status, 200) << made.body;
    return crm_json::parse(made.body).value("id", "");
  }
  crm_json post(const std::string& what, const std::string& id, int status = 200) {
    auto answer = as(boss_, "POST", "/api/v1/integrations/" + what + kCrmQuery + "&id=" + id, "");
    EXPECT_EQ(answer.status, status) << answer.body;
    return crm_json::parse(answer.body);
  }
  std::vector<std::string> relation_names() {
    // per_page=500 keeps the 151 relations of these tests on one page, so the number of names is
    // the number of relations.
    auto listed = as(boss_, "GET", "/api/v1/relations" + kCrmQuery + "&per_page=500&sort_by=name");
    EXPECT_EQ(listed.status, 200) << listed.body;
    std::vector<std::string> names;
    // The page needs a name: in the loop header a parsed temporary would, before C++23, be
    // destroyed before the first pass, and items with it.
    const crm_json page = crm_json::parse(listed.body);
    for (const auto& r : page["items"]) names.push_back(r["name"]);
    return names;
  }
  // The ids depend on the position and not on the name: with the prefix "Klant " company 0 is
  // "Klant 100" under id 9000, and a sync after a rename meets the same id.
  void set_companies(int n, const std::string& prefix) {
    std::lock_guard lock(mu_);
    companies_.clear();
    for (int i = 0; i < n; ++i) {
      companies_.push_back({{"id", std::to_string(9000 + i)},
                            {"properties", {{"name", prefix + std::to_string(100 + i)},
                                            {"city", "Zwolle"}}}});
    }
  }

  FakeProvider fake_;
  std::mutex mu_;
  std::vector<crm_json> companies_;
  std::string boss_;
};

TEST_F(CrmSyncTest, CompaniesAndOrganizationsBecomeRelationsOnce) {
  const std::string hubspot = add_integration("hubspot", {{"access_token", "pat-eu1-geheim"}});
  const std::string pipedrive = add_integration("pipedrive", {{"api_token", "pd-token"}});
  ASSERT_FALSE(hubspot.empty());
  ASSERT_FALSE(pipedrive.empty());
  EXPECT_EQ(post("test", hubspot)["status"], "ok");

  // More than one page of 100, so the 150 below also shows that the connector follows the cursor.
  set_companies(150, "Klant ");
  const crm_json first = post("sync", hubspot);
  EXPECT_EQ(first, (crm_json{{"events_processed", 150},
                             {"events_skipped", 0},
                             {"new_cursor", nullptr},
                             {"note", nullptr}}));
  const crm_json organizations = post("sync", pipedrive);
  EXPECT_EQ(organizations["events_processed"], 1);
  EXPECT_EQ(relation_names().size(), 151U);

  // Again: nothing new; then one company renamed.
  EXPECT_EQ(post("sync", hubspot)["events_processed"], 150);
  // events_processed counts the companies handled, not the relations made: the second sync reports
  // 150 again while the list stays at 150 + 1 = 151.
  EXPECT_EQ(relation_names().size(), 151U);
  {
    // The block ends the lock before post(): the handler takes mu_ too, and the sync would
    // otherwise wait for an answer that cannot come.
    std::lock_guard lock(mu_);
    companies_[0]["properties"]["name"] = "Klant honderd BV";
  }
  EXPECT_EQ(post("sync", hubspot)["events_processed"], 150);
  const auto names = relation_names();
  EXPECT_EQ(names.size(), 151U);
  // The new name is there once and the old one not at all, so the relation was changed in place
  // through its id 9000 and no second one was added.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Klant honderd BV"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Klant 100"), 0);

  // A relation deleted by a user takes its link along; the next sync makes
  // it again, one relation.
  auto row = db().query_one(
      "SELECT relation_id FROM relation_external_mappings WHERE source = 'pipedrive' AND "
      "external_id = '77'");
  ASSERT_TRUE(row && *row);
  auto deleted = as(boss_, "DELETE", "/api/v1/relations/delete" + kCrmQuery + "&id=" +
                                         (*row)->str(0));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(relation_names().size(), 150U);
  // Organisation 77 is made anew: with the mapping row gone, nothing ties it to a relation, and
  // 150 + 1 gives 151 again.
  EXPECT_EQ(post("sync", pipedrive)["events_processed"], 1);
  EXPECT_EQ(relation_names().size(), 151U);

  // The run rows and the status the screens show.
  auto got = as(boss_, "GET", "/api/v1/integrations/get" + kCrmQuery + "&id=" + hubspot);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(crm_json::parse(got.body)["last_sync_status"], "ok");
}

TEST_F(CrmSyncTest, RefusedCredentialsAndDomainsAnswerTheirKeys) {
  const std::string hubspot = add_integration("hubspot", {{"access_token", "fout"}});
  EXPECT_EQ(post("test", hubspot, 400)["error_key"], "error.integrations.invalid_credentials");
  // The same refused token has a different key for each request: invalid_credentials from the
  // test, the more general provider from the sync.
  EXPECT_EQ(post("sync", hubspot, 400)["error_key"], "error.integrations.provider");
  EXPECT_TRUE(relation_names().empty());

  // A company domain that is more than one label of a host name.
  auto made = as(boss_, "POST", "/api/v1/integrations" + kCrmQuery,
                 crm_json{{"provider", "pipedrive"},
                          {"name", "Pipedrive"},
                          {"credentials", {{"api_token", "pd-token"}}},
                          {"config", {{"company_domain", "acme.evil.example"}}}}
                     .dump());
  // The domain is accepted when the integration is saved and refused at the sync. The config has
  // no mock_base_url, so company_domain is what the address depends on.
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = crm_json::parse(made.body).value("id", "");
  EXPECT_EQ(post("sync", id, 400)["error_key"], "error.integrations.address_refused");
  EXPECT_EQ(fake_.request_count("/organizations"), 0);
}

// A service whose error answer echoes the token where the quoted body is cut
// at 200 characters: the token is masked before the cut, so not even its
// leading part reaches the log or the stored run.
TEST_F(CrmSyncTest, AnErrorBodyThatEchoesTheTokenLeavesNoPartOfItInTheLog) {
  struct Echo {
    std::string provider;
    std::string path;
    crm_json credentials;
    std::string token;
  };
  const std::vector<Echo> services = {
      {"hubspot", "/crm/v3/objects/companies",
       {{"access_token", "CJdR9kMr2De6ZnL9pD7uEd7tQ2uViI6aItX2lRtD"}},
       "CJdR9kMr2De6ZnL9pD7uEd7tQ2uViI6aItX2lRtD"},
      {"pipedrive", "/organizations", {{"api_token", "pdT0k3nQwErTyUiOpAsDfGhJkLzXcVbNm1234567"}},
       "pdT0k3nQwErTyUiOpAsDfGhJkLzXcVbNm1234567"}};
  for (const Echo& service : services) {
    SCOPED_TRACE(service.provider);
    const std::string id = add_integration(service.provider, service.credentials);
    ASSERT_FALSE(id.empty());
    // The token begins at character 173 of the body: a cut at 200 keeps 27 of its 40.
    const std::string head = R"({"status":"error","message":")";
    // head is 29 characters long, so 173 - 29 = 144 times "x" puts the token at 173.
    const std::string body =
        head + std::string(173 - head.size(), 'x') + service.token + R"( was refused"})";
    // Stops the test when the offset is off, for then the cut might not fall inside the token and
    // the searches below would prove little.
    ASSERT_EQ(body.find(service.token), 173U);
    // Without the script the handlers of SetUp() would answer 401, as they do not know these
    // tokens; the echo needs a 500 with this body.
    fake_.script("GET", service.path, {}, FakeReply::raw(500, body));
    std::string logged;
    {
      tallvane::testing::LogCapture log("info");
      EXPECT_EQ(post("sync", id, 400)["error_key"], "error.integrations.provider");
      logged = log.text();
    }
    // Joins the integration's last error with the errors of its runs. COALESCE is needed because
    // NULL || text is NULL in SQL, and group_concat() over no rows gives NULL too: one missing
    // part would blank out the rest.
    auto stored = db().query_one(
        "SELECT COALESCE(last_sync_error, '') || '|' || "
        "COALESCE((SELECT group_concat(COALESCE(error, ''), '|') FROM integration_runs r "
        "WHERE r.integration_id = i.id), '') FROM integrations i WHERE id = ?1",
        {id});
    ASSERT_TRUE(stored && *stored);
    // Shows first that the failure was logged; with an empty log the searches below would pass
    // without proving anything.
    EXPECT_NE(logged.find("returned 500"), std::string::npos) << logged;
    // A token of 40 characters gives 33 pieces of 8, at 0 to 32. Searching for pieces and not for
    // the whole token finds a part left by a cut: 27 leading characters would hold 20 of them.
    for (std::size_t at = 0; at + 8 <= service.token.size(); ++at) {
      const std::string piece = service.token.substr(at, 8);
      EXPECT_EQ(logged.find(piece), std::string::npos) << piece << " in " << logged;
      EXPECT_EQ((*stored)->str(0).find(piece), std::string::npos) << piece;
    }
  }
}

}  // namespace
}  // namespace tallvane::api::testing
