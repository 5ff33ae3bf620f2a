// Chart-of-accounts templates: the catalogue and apply routes through the
// real server.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "storage/seed_permissions.hpp"
#include "support/coa_template_samples.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using tallvane::testing::coa_samples::Expected;
using tallvane::testing::coa_samples::kSamples;
using tallvane::testing::coa_samples::kTemplates;
using tallvane::testing::coa_samples::mini;
using tallvane::testing::coa_samples::SampleAccount;

// Each test starts with the company acme, with boss as Admin in both default and acme, and with
// robot in acme's Api group only. One caller is thus admitted and the other refused on the same
// route. Tests add further companies after start(), straight in the database the running server
// reads.
class CoaTemplatesApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    add_user("robot", {{"acme", "Api"}}, {"acme"});
    admin_ = add_session("boss");
    robot_ = add_session("robot");
    start();
  }
  // Keys are held per company: the new company gets its built-in groups and
  // the administrator joins its Admin group.
  void admin_company(const std::string& id) {
    add_company(id);
    // Seeding is given the whole database, not the one company, so a test that calls this helper
    // in a loop runs it again over companies seeded earlier.
    auto seeded = storage::seed_permissions(db());
    // A failed ASSERT returns from this helper only, so the calling test carries on and will
    // usually fail next at its own status check.
    ASSERT_TRUE(seeded) << seeded.error().display();
    // The group id is looked up by name within the company. Without an Admin group the SELECT
    // yields no row and the INSERT adds nothing without an error; it would show later as a
    // permission refusal.
    exec(
        "INSERT INTO user_groups (company_id, user_id, group_id) "
        "SELECT ?1, 'boss', id FROM groups WHERE company_id = ?1 AND name = 'Admin'",
        {id});
  }
  // Sends as boss with the company in the body alone, so tests of another caller or of a raw body
  // go through as() instead.
  http::ClientResponse apply(const json& body) {
    return as(admin_, "POST", "/api/v1/coa-templates/apply", body.dump());
  }
  void local(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_ / "templates");
    // The stream is a temporary, closed at the end of the statement, so the file is fully written
    // before the next request. Binary mode keeps the bytes of the text unchanged.
    std::ofstream(dir_ / "templates" / name, std::ios::binary) << text;
  }
  std::string admin_, robot_;
};

TEST_F(CoaTemplatesApiTest, AppliesEachTemplateToAFreshCompany) {
  // Every template gets a company of its own, so nothing exists beforehand: skipped must be 0 and
  // the row counts of the company equal those of the template.
  for (const Expected& e : kTemplates) {
    const std::string company = std::string("c-") + e.id;
    admin_company(company);
    auto r = apply({{"company_id", company}, {"template_id", e.id}});
    ASSERT_EQ(r.status, 200) << e.id << " " << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["status"], "applied");
    EXPECT_EQ(j["template_id"], e.id);
    EXPECT_EQ(j["result"]["accounts_created"], e.accounts);
    EXPECT_EQ(j["result"]["accounts_skipped_existing"], 0);
    EXPECT_EQ(j["result"]["journals_created"], e.journals);
    // The counts in the answer are checked against the stored rows too, so a correct-looking
    // answer without the matching inserts fails.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = ?1", {company}),
              static_cast<std::int64_t>(e.accounts));
    EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = ?1", {company}),
              static_cast<std::int64_t>(e.journals));
    // Counts the offenders: an account without a category or with an rgs_code. Zero therefore
    // proves two things for every account of the template, that category is filled and rgs_code is
    // not.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = ?1 AND "
                    "(category IS NULL OR rgs_code IS NOT NULL)",
                    {company}),
              0);
  }
  // Reads back from the companies the loop above made, under the same "c-" prefix, so a sample may
  // only name a template that kTemplates lists.
  for (const SampleAccount& s : kSamples) {
    auto r =
        as(admin_, "GET", std::string("/api/v1/ledger/get?company_id=c-") + s.tmpl + "&id=" + s.id);
    ASSERT_EQ(r.status, 200) << s.tmpl << " " << s.id;
    json a = json::parse(r.body);
    EXPECT_EQ(a["description"], s.description);
    EXPECT_EQ(a["account_type"], s.type);
    EXPECT_EQ(a["category"], s.category);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'c-horeca' AND id = 'KAS' "
                  "AND description = 'Kas / Kassa' AND journal_type = 'Cash'"),
            1);
}

TEST_F(CoaTemplatesApiTest, SecondApplySkipsAndSelectionLimitsAccounts) {
  // The account is there before the template and has its own description, so an apply that
  // overwrote it would show in the check on 'Eigen kas' below.
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
      "VALUES ('acme', '10000', 'Eigen kas', 'ProfitLoss')");
  // Of the four selected ids, 10000 exists already and counts as skipped, 13000 is named twice but
  // created once, and 00000 is counted nowhere. That gives 1 created and 1 skipped. The selection
  // does not touch journals: all 4 are created.
  auto first = apply({{"company_id", "acme"},
                      {"template_id", "zorg"},
                      {"selected_account_ids", {"10000", "13000", "13000", "00000"}}});
  ASSERT_EQ(first.status, 200) << first.body;
  // The parsed type keeps keys in their order of arrival, so comparing the dump fixes the order of
  // the fields as well as their values.
  EXPECT_EQ(json::parse(first.body)["result"].dump(),
            R"({"accounts_created":1,"accounts_skipped_existing":1,"journals_created":4,)"
            R"("journals_skipped_existing":0,"default_widgets":["stats","missing-bookings",)"
            R"("monthly-trend","liquidity-forecast","quick-actions"]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme' AND id = "
                  "'10000' AND description = 'Eigen kas'"),
            1);
  // An empty selection means no accounts, while a missing field means the whole template. The
  // accounts from the first apply are not selected now, so they do not count as skipped either;
  // the 4 journals are tried again and all skipped.
  auto none = apply(
      {{"company_id", "acme"}, {"template_id", "zorg"}, {"selected_account_ids", json::array()}});
  json r = json::parse(none.body)["result"];
  EXPECT_EQ(r["accounts_created"], 0);
  EXPECT_EQ(r["accounts_skipped_existing"], 0);
  EXPECT_EQ(r["journals_skipped_existing"], 4);
  // Without a company the template goes to company default.
  auto dflt = apply({{"template_id", "zzp-dienst"}});
  ASSERT_EQ(dflt.status, 200) << dflt.body;
  // Counts everything in default, so the 39 also relies on that company having had no accounts
  // before.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'default'"), 39);
}

TEST_F(CoaTemplatesApiTest, BooksOnTheAccountsOfACompanyMadeFromATemplate) {
  auto made = as(admin_, "POST", "/api/v1/companies", R"({"id":"zzp","name":"Zelfstandig"})");
  ASSERT_EQ(made.status, 200) << made.body;
  // Booking rights in the new company come with its Admin group.
  auto seeded = storage::seed_permissions(db());
  ASSERT_TRUE(seeded) << seeded.error().display();
  // OR IGNORE lets this pass when boss is already a member of the group, which a company made
  // through the route, unlike one from add_company, might bring along.
  exec(
      "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
      "SELECT 'zzp', 'boss', id FROM groups WHERE company_id = 'zzp' AND name = 'Admin'");
  auto applied = apply({{"company_id", "zzp"}, {"template_id", "zzp-dienst"}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  // Office costs paid from the bank: two accounts and a journal of the template.
  const std::string body =
      R"({"company_id":"zzp","id":0,"journal_id":"BANK","description":"Werkplek",)"
      R"("period_number":3,"fiscal_year":2025,"date":"2025-03-10","lines":[)"
      R"({"line_nr":1,"account_id":"45600","effective_date":"2025-03-10","description":"huur",)"
      R"("amount":"250.00","debit_credit":"Debit"},)"
      R"({"line_nr":2,"account_id":"11000","effective_date":"2025-03-10","description":"huur",)"
      R"("amount":"250.00","debit_credit":"Credit"}]})";
  auto booked = as(admin_, "POST", "/api/v1/journals/book?company_id=zzp&force=true", body);
  ASSERT_EQ(booked.status, 200) << booked.body;
  json b = json::parse(booked.body);
  // Checked before the id is used below: status 200 alone does not say a booking was made, and
  // get() on a missing id would throw instead of failing the assertion.
  ASSERT_EQ(b["status"], "created") << booked.body;

  // The body sent id 0, so the booking is read back under the id from the answer.
  auto read = as(
      admin_, "GET",
      "/api/v1/transactions/get?company_id=zzp&id=" + std::to_string(b["id"].get<std::int64_t>()));
  ASSERT_EQ(read.status, 200) << read.body;
  json t = json::parse(read.body);
  EXPECT_EQ(t["company_id"], "zzp");
  EXPECT_EQ(t["journal_id"], "BANK");
  // The size is asserted first because the checks after it index both lines. Amounts are compared
  // as text, so "250.00" must come back with its two decimals.
  ASSERT_EQ(t["lines"].size(), 2U);
  EXPECT_EQ(t["lines"][0]["account_id"], "45600");
  EXPECT_EQ(t["lines"][0]["amount"], "250.00");
  EXPECT_EQ(t["lines"][1]["account_id"], "11000");
  EXPECT_EQ(t["lines"][1]["debit_credit"], "Credit");
}

TEST_F(CoaTemplatesApiTest, RefusalsLeaveNothingBehind) {
  // Template ids are case-sensitive: horeca exists, Horeca does not, and the error repeats the id
  // as it was sent.
  auto unknown = apply({{"company_id", "acme"}, {"template_id", "Horeca"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body,
            R"({"error":"coa-template 'Horeca' not found","error_key":"error.not_found",)"
            R"("error_params":{"entity":"coa-template","id":"Horeca"}})");
  auto no_id = as(admin_, "POST", "/api/v1/coa-templates/apply", R"({"company_id":"acme"})");
  EXPECT_EQ(no_id.status, 422);
  EXPECT_NE(no_id.body.find("missing field `template_id`"), std::string::npos);
  // The Api group may not write ledger accounts or journals.
  auto no_key = as(robot_, "POST", "/api/v1/coa-templates/apply?company_id=acme",
                   R"({"company_id":"acme","template_id":"bouw"})");
  EXPECT_EQ(no_key.status, 400);
  EXPECT_NE(no_key.body.find("error.permission_denied"), std::string::npos) << no_key.body;
  // Nobody holds a key in a company that does not exist.
  auto ghost = apply({{"company_id", "ghost"}, {"template_id", "bouw"}});
  // The template itself exists, so the answer comes from the permission check: a missing company
  // gives the same 400 as a missing right, not a 404.
  EXPECT_EQ(ghost.status, 400);
  EXPECT_NE(ghost.body.find("error.permission_denied"), std::string::npos) << ghost.body;
  // A journal type the column refuses undoes the whole apply.
  local("kas.json",
        R"({"schema_version":"1.0","id":"kas","name":{"nl":"K"},"description":{"nl":"K"},
    "country":"NL","accounts":[{"id":"10000","description":{"nl":"Kas"},"account_type":"Balance"}],
    "journals":[{"id":"MEMO","description":"M","journal_type":"Memorial"},
                {"id":"KAS","description":"Kas","journal_type":"Kas"}]})");
  // The file also offers an account and the journal MEMO, listed before the refused KAS. If any of
  // them stayed behind, the counts below would be above 0.
  auto bad = apply({{"company_id", "acme"}, {"template_id", "kas"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("error.check_constraint"), std::string::npos) << bad.body;
  // These two counts cover all the refusals above at once, since neither company has been given an
  // account or journal in this test.
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id IN ('acme', 'ghost')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id IN ('acme', 'ghost')"), 0);
}

TEST_F(CoaTemplatesApiTest, CatalogueListsReadsAndTakesLocalFiles) {
  auto list = as(admin_, "GET", "/api/v1/coa-templates");
  ASSERT_EQ(list.status, 200) << list.body;
  json items = json::parse(list.body)["items"];
  ASSERT_EQ(items.size(), 10U);
  // Pins the whole entry: the list gives counts in place of the accounts themselves, and a text
  // holds just the languages it has, four for this name and two for the description.
  EXPECT_EQ(items[0].dump(),
            R"({"id":"algemeen","name":{"nl":"Algemeen","en":"General","de":"Allgemein",)"
            R"("fr":"Général"},"description":{"nl":"Generiek MKB-rekeningschema. Goed startpunt )"
            R"(als geen branche-template precies past — kies een specifiekere template als die )"
            R"(bestaat.","en":"Generic SME chart of accounts. Good starting point when no )"
            R"(industry template fits — pick a more specific template if available."},)"
            R"("icon":"📦","country":"NL","tax_year_min":2024,"branches":["algemeen","overig",)"
            R"("general"],"account_count":47,"journal_count":4})");
  EXPECT_EQ(items[9]["id"], "zzp-dienst");

  // The filter ignores case but wants the whole code, so NLD finds nothing. An empty value still
  // filters and matches no template, unlike leaving the parameter out, which lists all 10.
  struct Case {
    const char* query;
    std::size_t count;
  } cases[] = {{"country=nl", 10}, {"country=NL", 10}, {"country=NLD", 0}, {"country=", 0}};
  for (const Case& c : cases) {
    auto r = as(admin_, "GET", std::string("/api/v1/coa-templates?") + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["items"].size(), c.count) << c.query;
  }
  EXPECT_EQ(as(admin_, "GET", "/api/v1/coa-templates?country=a&country=b").status, 400);

  auto one = as(admin_, "GET", "/api/v1/coa-templates/horeca");
  ASSERT_EQ(one.status, 200);
  json h = json::parse(one.body);
  EXPECT_FALSE(h.contains("extends"));
  EXPECT_EQ(h["accounts"].size(), 49U);
  EXPECT_EQ(h["accounts"][0].dump(),
            R"({"id":"02000","description":{"nl":"Inventaris keuken en zaak"},)"
            R"("account_type":"Balance","category":"Vaste activa"})");
  EXPECT_EQ(as(admin_, "GET", "/api/v1/coa-templates/Horeca").status, 404);
  // The path of the apply route is not taken for a template id: a GET on it is 405, where an
  // unknown id gives 404.
  EXPECT_EQ(as(admin_, "GET", "/api/v1/coa-templates/apply").status, 405);

  // A file in the local folder counts from the next request on.
  local("eigen.json", mini("eigen"));
  // This file has the id of a built-in template and takes its place, so the list grows from 10 to
  // 11, not to 12.
  local("horeca.json", mini("horeca", R"("icon":null,)"));
  json now = json::parse(as(admin_, "GET", "/api/v1/coa-templates").body)["items"];
  ASSERT_EQ(now.size(), 11U);
  EXPECT_EQ(now[1]["id"], "bouw");
  // Local templates are sorted in among the built-in ones, not put at the end.
  EXPECT_EQ(now[4]["id"], "eigen");
  EXPECT_EQ(now[6]["id"], "horeca");
  // One account instead of the built-in 49: the local file replaces the template as a whole and is
  // not merged with it.
  EXPECT_EQ(now[6]["account_count"], 1);
  EXPECT_TRUE(now[6]["icon"].is_null());
  EXPECT_TRUE(now[6]["tax_year_min"].is_null());
  auto applied = apply({{"company_id", "acme"}, {"template_id", "eigen"}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme'"), 1);
}

}  // namespace
}  // namespace tallvane::api::testing
