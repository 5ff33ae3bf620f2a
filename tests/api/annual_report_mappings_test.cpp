// Placing accounts in sections, the built-in template, auto-assign and the
// reclassification suggestions through the server: the answers, the readers'
// refusals, the keys, every company of a body checked before anything is
// written, and two applies at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api_fixture.hpp"
#include "core/json_write.hpp"
#include "support/dutch_books.hpp"

namespace tallvane::api::testing {
namespace {

// Runs the mapping routes against a started server, with sections inserted directly so that a test
// can set up either company without passing the routes' own checks. Three sessions take part: an
// admin, a klant who can read default, and a bookkeeper limited to acme. After refused calls the
// tests count rows as well as reading the answer, since a refusal must leave nothing half written.
// The last test sends two requests from separate threads.
const std::string kAnnualReport = "/api/v1/annual-report";
const std::string kAccounts = kAnnualReport + "/sections/accounts";

class AnnualReportMappingsApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    admin_ = tallvane::testing::add_admin_session(db());
    add_user("klant", {{"default", "Klant"}}, {"default"});
    klant_ = add_session("klant");
    add_company("acme");
    add_user("acme_bookkeeper", {{"acme", "Boekhouder"}}, {"acme"});
    acme_ = add_session("acme_bookkeeper");
    start();
  }

  // A body that isn't JSON gives a discarded value instead of an exception.
  static core::json::Json json_of(const http::ClientResponse& r) {
    return core::json::Json::parse(r.body, nullptr, false);
  }
  // The parent is fixed to pl_expenses and the label may occur in both companies; tests tell
  // sections apart by the returned id.
  std::int64_t section(const std::string& company, const std::string& label) {
    exec(
        "INSERT INTO annual_report_sections (company_id, parent, label) VALUES (?1, "
        "'pl_expenses', ?2)",
        {company, label});
    return db().last_insert_rowid();
  }
  // Counts by the company stored on the mapping row itself, not by the section's company.
  std::int64_t mappings(const std::string& company) {
    return count("SELECT COUNT(*) FROM annual_report_section_accounts WHERE company_id = ?1",
                 {company});
  }

  std::string admin_, klant_, acme_;
};

TEST_F(AnnualReportMappingsApiTest, PlaceListBulkAndRemove) {
  const std::int64_t a = section("default", "Kosten");
  const std::int64_t b = section("default", "Huisvestingskosten");
  const std::string sa = std::to_string(a), sb = std::to_string(b);

  // The spaces around 4000 are kept: the answer and the later list show the account id just as it
  // was sent.
  auto added = as(admin_, "POST", kAccounts,
                  R"({"section_id":)" + sa + R"(,"account_id":" 4000 ","sub_label":"Huur"})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, R"({"status":"added","section_id":)" + sa + R"(,"account_id":" 4000 "})");
  // The second item uses the positional form, with section, company, account, sub-label and sort
  // order in that sequence and null for what is left out. It puts account 10 in section b, and the
  // third item then places the same account in section a.
  auto bulk = as(admin_, "POST", kAccounts + "/bulk",
                 R"({"mappings":[{"section_id":)" + sa + R"(,"account_id":"9","sort_order":1},)" +
                     R"([)" + sb + R"(,null,"10",null,1],)" + R"({"section_id":)" + sa +
                     R"(,"account_id":"10","sort_order":1}]})");
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  // The count is of items handled, not of accounts: 9, 10 and 10 again make 3.
  EXPECT_EQ(bulk.body, R"({"status":"applied","count":3})");

  auto listed = as(admin_, "GET", kAccounts + "?section_id=" + sa);
  ASSERT_EQ(listed.status, 200);
  // Rows come by sort order first, then by account id as text. 4000 leads with 0; 10 and 9 share
  // 1, and 10 precedes 9 because the character 1 sorts before 9.
  EXPECT_EQ(
      listed.body,
      R"([{"section_id":)" + sa +
          R"(,"company_id":"default","account_id":" 4000 ","sub_label":"Huur","sort_order":0},)" +
          R"({"section_id":)" + sa +
          R"(,"company_id":"default","account_id":"10","sub_label":null,"sort_order":1},)" +
          R"({"section_id":)" + sa +
          R"(,"company_id":"default","account_id":"9","sub_label":null,"sort_order":1}])");
  // An account stands in one section at a time: placing 10 in a took it out of b, which is now
  // empty.
  EXPECT_EQ(as(admin_, "GET", kAccounts + "?section_id=" + sb).body, "[]");

  const std::string del = kAccounts + "/delete?section_id=" + sa + "&account_id=10";
  EXPECT_EQ(as(admin_, "DELETE", del).body, R"({"status":"removed"})");
  // Removing a mapping that is gone is an error, not a silent success; the id in the error joins
  // section and account with a slash.
  auto again = as(admin_, "DELETE", del);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(json_of(again)["error_params"]["id"], sa + "/10");
  // 4000 and 9 are left of the three accounts placed.
  EXPECT_EQ(mappings("default"), 2);
}

TEST_F(AnnualReportMappingsApiTest, TemplateThenAutoAssignThenSuggestions) {
  auto applied = as(admin_, "POST", kAnnualReport + "/apply-template?legal_form=bv");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.body,
            R"({"status":"applied","legal_form":"bv","sections_created":23,"texts_created":7})");
  // The other legal form makes no difference: a company that already has the template's sections
  // is refused, so nothing is merged or replaced.
  auto twice = as(admin_, "POST", kAnnualReport + "/apply-template?legal_form=nv");
  EXPECT_EQ(twice.status, 409) << twice.body;
  EXPECT_EQ(json_of(twice)["error_key"], "error.already_exists");

  // The four accounts vary in what they can be matched on: an RGS code, a number, a description.
  // A100 has neither a code nor a numeric id. The counts below have to add up to these four: 3
  // added + 0 already mapped + 1 without a match.
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type, rgs_code) VALUES "
      "('default', '1000', 'Kas', 'Balance', 'BLimKas01'), "
      "('default', '4500', 'Afschrijving auto', 'ProfitLoss', NULL), "
      "('default', '4600', 'Rentebaten', 'ProfitLoss', 'WAkpAko'), "
      "('default', 'A100', 'Diversen', 'ProfitLoss', NULL)");
  auto assigned = as(admin_, "POST", kAnnualReport + "/auto-assign-mappings", "{}");
  ASSERT_EQ(assigned.status, 200) << assigned.body;
  EXPECT_EQ(assigned.body,
            R"({"status":"ok","added":3,"skipped_already_mapped":0,"skipped_no_match":1})");

  // 4600 stands in "Algemene kosten" by its RGS code; its name points elsewhere.
  auto suggested = as(klant_, "GET", kAnnualReport + "/reclassify-suggestions?fiscal_year=2024");
  ASSERT_EQ(suggested.status, 200) << suggested.body;
  auto j = json_of(suggested);
  EXPECT_EQ(j["fiscal_year"], 2024);
  // Of the mapped accounts only 4600 is reported, as the suggestion needs a name that points to a
  // section other than the current one.
  EXPECT_EQ(j["count"], 1);
  ASSERT_EQ(j["items"].size(), 1u);
  EXPECT_EQ(j["items"][0]["account_id"], "4600");
  // Nothing is booked, so a zero balance doesn't keep an account out of the suggestions.
  EXPECT_EQ(j["items"][0]["net_balance"], "0");
  EXPECT_EQ(j["items"][0]["net_abs"], "0");
  EXPECT_EQ(j["items"][0]["current_section_label"], "Algemene kosten");
  EXPECT_EQ(j["items"][0]["suggested_section_label"], "Financiele baten");
  EXPECT_EQ(j["items"][0]["suggested_section_parent"], "pl_financial");
  // The keyword comes back in lower case although the description has a capital, so the match
  // ignores case.
  EXPECT_EQ(j["items"][0]["matched_keyword"], "rentebaten");
  std::vector<std::string> keys;
  // Collected in the order of the answer, so moving a field fails the test as much as dropping
  // one.
  for (const auto& [key, value] : j["items"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "account_id", "description", "account_type", "net_balance", "net_abs",
                      "current_section_id", "current_section_label", "suggested_section_id",
                      "suggested_section_label", "suggested_section_parent", "matched_keyword"}));

  // Without fiscal_year the server takes the current year; the expected value comes from the
  // fixture's clock in UTC, so the test doesn't age.
  auto this_year = json_of(as(admin_, "GET", kAnnualReport + "/reclassify-suggestions"));
  EXPECT_EQ(this_year["fiscal_year"], clock_.now().utc_date().year());
}

TEST_F(AnnualReportMappingsApiTest, RefusalsBeforeAndInTheHandler) {
  const std::string s = std::to_string(section("default", "Kosten"));
  const std::string other = std::to_string(section("acme", "Kosten"));
  struct Case {
    std::string method, target, body;
    int status;
    std::string starts;  // the plain-text refusal, or the error_key
  };
  const std::string bulk = kAccounts + "/bulk";
  // The rows follow the stages of a request. A bad query string gives 400 and a body of the wrong
  // shape 422, both as plain text: a section_id sent as a string isn't converted, and an array
  // without an account is too short. Later rows reach the handler and get a coded JSON error. A
  // section of another company answers 404, as if it didn't exist.
  const std::vector<Case> cases = {
      {"GET", kAccounts, "", 400, "Failed to deserialize query string: "},
      {"GET", kAccounts + "?section_id=abc", "", 400, "Failed to deserialize query string: "},
      {"DELETE", kAccounts + "/delete?section_id=" + s, "", 400,
       "Failed to deserialize query string: "},
      {"POST", kAccounts, R"({"section_id":")" + s + R"(","account_id":"4000"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", kAccounts, R"(["default",)" + s + "]", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", bulk, R"({"company_id":"default"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST", kAnnualReport + "/apply-template", "", 400, "Failed to deserialize query string: "},
      {"GET", kAnnualReport + "/reclassify-suggestions?fiscal_year=2147483648", "", 400,
       "Failed to deserialize query string: "},
      {"POST", kAccounts, R"({"section_id":)" + s + R"(,"account_id":"   "})", 400,
       "error.validation"},
      {"POST", kAccounts, R"({"section_id":)" + other + R"(,"account_id":"4000"})", 404,
       "error.not_found"},
      {"POST", bulk,
       R"({"mappings":[{"section_id":)" + s + R"(,"account_id":"1"},{"section_id":)" + other +
           R"(,"account_id":"2"}]})",
       404, "error.not_found"},
      {"POST", kAnnualReport + "/apply-template?legal_form=BV", "", 400, "error.validation"},
  };
  for (const Case& c : cases) {
    auto r = as(admin_, c.method, c.target,
                c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << " " << r.body;
    // An opening brace marks a coded error, for which starts holds the whole error_key; otherwise
    // it holds only the beginning of the text, as the rest is the parser's own detail.
    if (r.body.starts_with("{")) {
      EXPECT_EQ(json_of(r)["error_key"], c.starts) << c.body << " " << r.body;
    } else {
      EXPECT_TRUE(r.body.starts_with(c.starts)) << c.body << " " << r.body;
    }
  }
  // The bulk row above had a valid first item, so zero mappings shows that one bad item holds back
  // the whole batch.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_section_accounts"), 0);
  // Still just the section made at the top, so the refused templates added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections WHERE company_id = 'default'"), 1);

  // Auto-assign needs sections to assign to; with none it answers an error rather than a success
  // with zero added.
  exec("DELETE FROM annual_report_sections WHERE company_id = 'acme'");
  auto none = as(acme_, "POST", kAnnualReport + "/auto-assign-mappings?company_id=acme",
                 R"({"company_id":"acme"})");
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_EQ(json_of(none)["error_key"], "error.annual_report.no_sections");
}

TEST_F(AnnualReportMappingsApiTest, EveryBodyCompanyIsCheckedAndKlantNeverWrites) {
  const std::string ours = std::to_string(section("default", "Kosten"));
  const std::string theirs = std::to_string(section("acme", "Kosten"));
  // The acme bookkeeper may use acme only: a body or a bulk item naming
  // default is refused before anything is written.
  struct Case {
    std::string method, target, body;
  };
  // The second case is allowed by its body and its first item, and fails on the item that names
  // default. The third names acme on the item alone, which isn't enough to make acme the company
  // of the request.
  for (const Case& c : std::vector<Case>{
           {"POST", kAccounts,
            R"({"company_id":"default","section_id":)" + ours + R"(,"account_id":"1"})"},
           {"POST", kAccounts + "/bulk",
            R"({"company_id":"acme","mappings":[{"section_id":)" + theirs +
                R"(,"account_id":"1"},{"section_id":)" + ours +
                R"(,"account_id":"2","company_id":"default"}]})"},
           {"POST", kAccounts + "/bulk",
            R"({"mappings":[{"section_id":)" + theirs +
                R"(,"account_id":"1","company_id":"acme"}]})"},
           {"POST", kAnnualReport + "/auto-assign-mappings", R"({"company_id":"default"})"},
       }) {
    auto r = as(acme_, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 403) << c.body << " " << r.body;
  }
  // Both companies are counted, because the second case also held an item the bookkeeper could
  // have written alone.
  EXPECT_EQ(mappings("default") + mappings("acme"), 0);
  // The accepted counterpart names acme in the query, the body and the item.
  auto own = as(acme_, "POST", kAccounts + "/bulk?company_id=acme",
                R"({"company_id":"acme","mappings":[{"section_id":)" + theirs +
                    R"(,"account_id":"1","company_id":"acme"}]})");
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(mappings("acme"), 1);

  // Klant reads, but every write needs the ledger key.
  EXPECT_EQ(as(klant_, "GET", kAccounts + "?section_id=" + ours).status, 200);
  // Klant has access to default, so these fail on the permission with 400 and not on the company
  // with 403. The DELETE names a mapping that doesn't exist and still gets the permission error
  // instead of 404: the permission is checked before the row is looked up.
  for (const Case& c : std::vector<Case>{
           {"POST", kAccounts, R"({"section_id":)" + ours + R"(,"account_id":"1"})"},
           {"POST", kAccounts + "/bulk",
            R"({"mappings":[{"section_id":)" + ours + R"(,"account_id":"1"}]})"},
           {"DELETE", kAccounts + "/delete?section_id=" + ours + "&account_id=1", ""},
           {"POST", kAnnualReport + "/apply-template?legal_form=bv", ""},
           {"POST", kAnnualReport + "/auto-assign-mappings", "{}"},
       }) {
    auto r = as(klant_, c.method, c.target,
                c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_EQ(r.status, 400) << c.target << " " << r.body;
    EXPECT_EQ(json_of(r)["error_key"], "error.permission_denied") << c.target;
  }
  EXPECT_EQ(mappings("default"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections WHERE company_id = 'default'"), 1);
}

TEST_F(AnnualReportMappingsApiTest, TwoAppliesAtOnceWriteTheTemplateOnce) {
  const std::vector<std::pair<std::string, std::string>> callers = {{"default", admin_},
                                                                    {"acme", acme_}};
  for (const auto& [company, token] : callers) {
    // Each thread writes its own element, so no lock is needed; the values may be read only after
    // both joins.
    int statuses[2] = {0, 0};
    auto apply = [&](int i) {
      statuses[i] =
          as(token, "POST", kAnnualReport + "/apply-template?legal_form=bv&company_id=" + company)
              .status;
    };
    std::thread first(apply, 0);
    std::thread second(apply, 1);
    first.join();
    second.join();
    // Either request may win, so the statuses are compared as a pair: the lower must be 200 and
    // the higher 409.
    EXPECT_EQ(std::min(statuses[0], statuses[1]), 200) << company;
    EXPECT_EQ(std::max(statuses[0], statuses[1]), 409) << company;
    // 23 is one template's worth of sections; had both requests written, there would be 46.
    EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections WHERE company_id = ?1", {company}),
              23);
  }
}

}  // namespace
}  // namespace tallvane::api::testing
