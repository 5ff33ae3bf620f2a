// The annual-report texts, set-up export and import and multi-year routes
// through the real server: who may read and write, the texts and their
// refusals, a set-up copied to a second company (merge and replace) arriving
// whole, and the multi-year answer's shape.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Sends requests under three roles to a server started over rows written straight into the
// database, and checks status codes, exact answer texts and stored rows. The fixture seeds one
// full set-up for acme and none for beta, which makes beta the target of the copy test. Set-ups
// are compared through their exports, after setup_of has taken out the fields that belong to one
// company or one export.
const std::string kAr = "/api/v1/annual-report";

class AnnualReportConfigApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // seeding would go on over a fixture that isn't ready.
    if (HasFatalFailure()) return;
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}, {"beta", "Admin"}},
             {"default", "acme", "beta"});
    add_user("clerk", {{"acme", "Boekhouder"}, {"beta", "Boekhouder"}}, {"acme", "beta"});
    add_user("client", {{"acme", "Klant"}}, {"acme"});
    admin_ = add_session("boss");
    clerk_ = add_session("clerk");
    client_ = add_session("client");
    exec(
        "INSERT INTO annual_report_sections (company_id, parent, sort_order, label) VALUES "
        "('acme', 'balance_assets', 1, 'Liquide middelen'), ('acme', 'pl_revenue', 1, 'Omzet')");
    // The database gives out the section's id, so the mapping finds it by label; the label has to
    // stay unique among the sections, or the account would land in more than one.
    exec(
        "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) SELECT "
        "id, 'acme', '11000' FROM annual_report_sections WHERE label = 'Liquide middelen'");
    exec(
        "INSERT INTO annual_report_texts (company_id, key, value) VALUES ('acme', "
        "'business_activity', 'Handel in gereedschap')");
    exec(
        "INSERT INTO stakeholders (id, company_id, name, role) VALUES ('s1', 'acme', 'Jan', "
        "'shareholder')");
    exec(
        "INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct) "
        "VALUES ('acme', 's1', 2025, '100')");
    exec(
        "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, "
        "section_label) VALUES ('company', 'acme', '81', 'any', 'Omzet')");
    start();
  }

  // With exceptions off, a body that isn't JSON gives a discarded value instead of a throw, so a
  // test can still report the status and the raw text.
  json body_of(const http::ClientResponse& r) { return json::parse(r.body, nullptr, false); }

  // The set-up of a company as its export shows it, without row ids.
  json setup_of(const std::string& company) {
    // Read as the admin because the client has no role in beta, and both companies are exported
    // through here.
    auto r = as(admin_, "GET", kAr + "/config/export?company_id=" + company);
    EXPECT_EQ(r.status, 200) << r.body;
    json doc = body_of(r);
    // These fields and the ids below belong to one export or to the rows of one company; left in,
    // they would make equal set-ups compare unequal. What remains is compared with its key order,
    // as ordered_json holds its members in sequence.
    for (const char* key : {"exported_at", "source_company_id"}) doc.erase(key);
    for (json& s : doc["sections"]) s.erase("local_id");
    for (json& m : doc["section_accounts"]) m.erase("section_local_id");
    for (json& s : doc["stakeholders"]) s.erase("id");
    for (json& p : doc["profit_shares"]) p.erase("stakeholder_id");
    return doc;
  }

  std::string admin_, clerk_, client_;
};

TEST_F(AnnualReportConfigApiTest, ReadsNeedReportViewWritesLedgerManageGlobalRulesAdminSettings) {
  const std::string text = R"({"company_id":"acme","key":"legal_form","value":"BV"})";
  const std::string import_company =
      R"({"company_id":"acme","data":{"texts":[{"key":"x","value":"y"}]}})";
  const std::string import_global =
      R"({"company_id":"acme","data":{"suggestion_rules":[{"scope":"global","prefix":"77",)"
      R"("section_label":"Overig"}]}})";
  struct Case {
    std::string who;
    std::string method;
    std::string target;
    // The {} in the GET rows gives an empty optional, meaning no body, rather than an empty
    // string.
    std::optional<std::string> body;
    int status;
  };
  // Two kinds of refusal are told apart: a role that lacks the permission gets 400, a company
  // outside the user's access gets 403. On the import route the body decides what is needed: the
  // clerk's company texts pass, while the same clerk is turned down once the data holds a rule of
  // global scope.
  const std::vector<Case> cases = {
      {"client", "GET", kAr + "/texts?company_id=acme", {}, 200},
      {"client", "GET", kAr + "/config/export?company_id=acme", {}, 200},
      {"client", "GET", kAr + "/multi-year?company_id=acme&fiscal_year=2025", {}, 200},
      {"client", "POST", kAr + "/texts", text, 400},
      {"client", "POST", kAr + "/config/import", import_company, 400},
      {"clerk", "POST", kAr + "/texts", text, 200},
      {"clerk", "POST", kAr + "/config/import", import_company, 200},
      {"clerk", "POST", kAr + "/config/import", import_global, 400},
      {"boss", "POST", kAr + "/config/import", import_global, 200},
      {"clerk", "GET", kAr + "/texts?company_id=default", {}, 403},
  };
  const std::map<std::string, std::string> tokens = {
      {"client", client_}, {"clerk", clerk_}, {"boss", admin_}};
  for (const Case& c : cases) {
    auto r = as(tokens.at(c.who), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.who << ' ' << c.method << ' ' << c.target << ": " << r.body;
    // Refused keys answer 400 with their own error key.
    if (c.status == 400) {
      EXPECT_EQ(body_of(r)["error_key"], "error.permission_denied") << c.who << ' ' << c.target;
    }
  }
  // The clerk's refused import and the boss's accepted one carry the same rule; one row is what
  // the accepted import alone leaves.
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE scope = 'global' AND "
                  "prefix = '77'"),
            1);
}

TEST_F(AnnualReportConfigApiTest, TextsAreSavedListedAndDefaultedPerLegalForm) {
  auto saved =
      as(clerk_, "POST", kAr + "/texts", R"({"company_id":"acme","key":" legal_form","value":""})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"status":"saved","key":" legal_form"})");
  auto listed = as(client_, "GET", kAr + "/texts?company_id=acme");
  // The key keeps its leading space, and an empty value is stored rather than refused. The space
  // sorts before the b, so the key saved last is listed first: the order isn't that of insertion.
  EXPECT_EQ(listed.body, R"({" legal_form":"","business_activity":"Handel in gereedschap"})");
  auto empty = as(admin_, "GET", kAr + "/texts?company_id=beta");
  EXPECT_EQ(empty.body, "{}");

  // The doubled backslashes send the JSON escapes for tab and newline, which the server decodes;
  // raw control characters would make the body invalid JSON. A key of white space alone counts as
  // missing, though other keys aren't trimmed.
  for (const std::string& key : {std::string(""), std::string(" \\t\\n")}) {
    auto refused = as(clerk_, "POST", kAr + "/texts",
                      R"({"company_id":"acme","key":")" + key + R"(","value":"x"})");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(body_of(refused)["error"], "key is required");
  }

  auto defaults = as(client_, "GET", kAr + "/text-defaults?company_id=acme&legal_form=bv");
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  const json defaults_body = body_of(defaults);
  std::vector<std::string> keys;
  // ordered_json keeps the members as they came, so this checks the order in which the server
  // sends the keys, not just their presence.
  for (auto it = defaults_body.begin(); it != defaults_body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"legal_form", "business_activity", "valuation_principles",
                                      "result_principles", "off_balance_obligations",
                                      "profit_destination", "continuity_statement"}));
  // Each pair holds the code as written in the URL and as the refusal quotes it. The match is
  // exact: BV fails on its case, %20bv decodes to a leading space that isn't trimmed, and an empty
  // code gets no default.
  for (const auto& [query, code] :
       std::vector<std::pair<std::string, std::string>>{{"BV", "BV"}, {"%20bv", " bv"}, {"", ""}}) {
    auto refused = as(client_, "GET", kAr + "/text-defaults?company_id=acme&legal_form=" + query);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(body_of(refused)["error"], "Invalid legal_form '" + code + "'");
    EXPECT_EQ(body_of(refused)["error_key"], "error.validation");
  }
}

TEST_F(AnnualReportConfigApiTest, ASetUpCopiedToAnotherCompanyArrivesWhole) {
  const json source = setup_of("acme");
  auto exported = as(client_, "GET", kAr + "/config/export?company_id=acme");
  ASSERT_EQ(exported.status, 200) << exported.body;
  // beta isn't cleared between rounds: the later imports run over what the first one wrote and
  // must end in the same set-up, with nothing doubled.
  for (const std::string mode : {"merge", "Replace", "replace"}) {
    // The export is spliced in as it came, still naming acme as its source; the company_id beside
    // it takes precedence, so the rows go to beta.
    const std::string body =
        R"({"company_id":"beta","mode":")" + mode + R"(","data":)" + exported.body + "}";
    auto imported = as(clerk_, "POST", kAr + "/config/import", body);
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(imported.body,
              R"({"status":"imported","target_company_id":"beta","mode":")" + mode + R"("})");
    EXPECT_EQ(setup_of("beta"), source) << mode;
  }
  // Without a company in the body the document's own company is the target:
  // one the clerk may not write into.
  auto to_default =
      as(clerk_, "POST", kAr + "/config/import", R"({"data":{"source_company_id":"default"}})");
  EXPECT_EQ(to_default.status, 403) << to_default.body;
}

TEST_F(AnnualReportConfigApiTest, MultiYearAnswersSixParentsOverTheAskedYears) {
  auto r = as(client_, "GET", kAr + "/multi-year?company_id=acme&fiscal_year=2024&years=3");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = body_of(r);
  // The asked year comes last: 2024 with years=3 starts at 2024 - 3 + 1 = 2022.
  EXPECT_EQ(j["fiscal_years"], json::parse("[2022,2023,2024]"));
  ASSERT_EQ(j["parents"].size(), 6u);
  EXPECT_EQ(j["parents"][0]["parent"], "balance_assets");
  EXPECT_EQ(j["parents"][0]["sections"][0]["label"], "Liquide middelen");
  // This fixture books nothing, yet each asked year still gets an entry, so the values line up
  // with fiscal_years.
  EXPECT_EQ(j["parents"][0]["sections"][0]["values"], json::parse(R"(["0","0","0"])"));
  EXPECT_EQ(j["parents"][5]["label"], "Financiele baten en lasten");
  auto refused = as(client_, "GET", kAr + "/multi-year?company_id=acme&years=");
  EXPECT_EQ(refused.status, 400) << refused.body;
}

}  // namespace
}  // namespace tallvane::api::testing
