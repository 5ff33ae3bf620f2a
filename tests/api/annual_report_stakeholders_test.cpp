// The stakeholder and profit-share routes through the real server: who may
// read and write, the body's company resolved before anything is written, the
// answers' shapes, the refusals as coded errors, a profit share held to a
// stakeholder of its own company, and the cascade of a stakeholder's delete.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Exercises the stakeholder and profit-share routes over HTTP with an administrator of acme and
// beta, a bookkeeper of acme and a `Klant` of acme. Valid acme rows are made through the routes,
// while beta starts with one stakeholder inserted by SQL, which serves as the foreign record in
// the tests of company boundaries. Tests check the answers first and then often count rows in the
// tables, so that a refusal which still wrote something is noticed.
const std::string kArStake = "/api/v1/annual-report";

class AnnualReportStakeholdersApiTest : public ApiTest {
 protected:
  // A fatal failure in the base SetUp only returns from that function, so without the check this
  // one would go on with a half-built fixture. The users, sessions and beta's row are in place
  // before the server starts.
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("boss", {{"acme", "Admin"}, {"beta", "Admin"}}, {"acme", "beta"});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("client", {{"acme", "Klant"}}, {"acme"});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    client_ = add_session("client");
    // Inserted by SQL so that its id is a known constant, beta-1, which the tests can write
    // straight into bodies and queries.
    exec(
        "INSERT INTO stakeholders (id, company_id, name, role, share_pct) VALUES "
        "('beta-1', 'beta', 'Elders', 'shareholder', '100')");
    start();
  }

  // Uses the ordered JSON type, so the dump() comparisons below check the order of the keys as
  // well as their values. Text that is not JSON gives a discarded value instead of a parse
  // exception, but looking up a member in it still throws.
  json body_of(const http::ClientResponse& r) { return json::parse(r.body, nullptr, false); }

  // Creates a stakeholder of acme as the clerk; its id.
  std::string stakeholder(const std::string& fields) {
    // The fields are pasted in after the company, so they must be at least one "key":value pair
    // without braces. An empty string would leave a trailing comma and make the body invalid JSON.
    auto r =
        as(clerk_, "POST", kArStake + "/stakeholders", R"({"company_id":"acme",)" + fields + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r).value("id", "");
  }

  // Posts a profit share as a user who may write in that company: boss for beta, clerk otherwise.
  // It hands back the response unchecked, so it serves for refusals as well as for successes. The
  // id is pasted in unescaped and `rest` must hold at least one pair.
  http::ClientResponse share(const std::string& company, const std::string& stakeholder_id,
                             int year, const std::string& rest = R"("share_pct":"50")") {
    return as(company == "beta" ? boss_ : clerk_, "POST", kArStake + "/profit-shares",
              R"({"company_id":")" + company + R"(","stakeholder_id":")" + stakeholder_id +
                  R"(","fiscal_year":)" + std::to_string(year) + "," + rest + "}");
  }

  std::string boss_, clerk_, client_;
};

TEST_F(AnnualReportStakeholdersApiTest, ReadsNeedReportViewWritesLedgerManageInTheBodysCompany) {
  // Made by the clerk, so the client's update and delete below aim at an existing row of his own
  // company and can fail only on his rights.
  const std::string jan = stakeholder(R"("name":"Jan")");
  struct Case {
    std::string who, method, target;
    std::optional<std::string> body;
    int status;
    // Empty means that only the status is compared.
    std::string error_key;
  };
  // Lacking the right within one's own company answers 400 with error.permission_denied, while a
  // company one may not use answers 403. The client's delete of profit share 1 is refused for the
  // right although no profit share exists, so the right is checked before the lookup. The array
  // bodies put the company in different places: first for a create, second after the id for an
  // update, and second after a null for a profit share.
  const std::vector<Case> cases = {
      {"client", "GET", "/stakeholders?company_id=acme", {}, 200, ""},
      {"client", "GET", "/profit-shares?company_id=acme", {}, 200, ""},
      {"client", "POST", "/stakeholders", R"({"company_id":"acme","name":"X"})", 400,
       "error.permission_denied"},
      {"client", "PUT", "/stakeholders/update", R"({"company_id":"acme","id":")" + jan + R"("})",
       400, "error.permission_denied"},
      {"client",
       "DELETE",
       "/stakeholders/delete?company_id=acme&id=" + jan,
       {},
       400,
       "error.permission_denied"},
      {"client", "POST", "/profit-shares",
       R"({"company_id":"acme","stakeholder_id":")" + jan +
           R"(","fiscal_year":2025,"share_pct":"1"})",
       400, "error.permission_denied"},
      {"client",
       "DELETE",
       "/profit-shares/delete?company_id=acme&id=1",
       {},
       400,
       "error.permission_denied"},
      // A company the caller may not use, named in the body only: the
      // authentication layer refuses an object body, the handler an array one.
      {"clerk", "POST", "/stakeholders", R"({"company_id":"beta","name":"X"})", 403, ""},
      {"clerk", "POST", "/stakeholders", R"(["beta","X"])", 403, "error.access_denied"},
      {"clerk", "PUT", "/stakeholders/update",
       R"({"company_id":"beta","id":"beta-1","name":"Overgenomen"})", 403, ""},
      {"clerk", "PUT", "/stakeholders/update", R"(["beta-1","beta","Overgenomen"])", 403,
       "error.access_denied"},
      {"clerk", "POST", "/profit-shares", R"([null,"beta","beta-1",2025,"1"])", 403,
       "error.access_denied"},
      {"clerk", "GET", "/stakeholders?company_id=beta", {}, 403, ""},
  };
  const std::map<std::string, std::string> tokens = {
      {"client", client_}, {"clerk", clerk_}, {"boss", boss_}};
  for (const Case& c : cases) {
    // at() throws on a name that is not in the map, so a misspelt user stops the test instead of
    // sending a request without a proper session.
    auto r = as(tokens.at(c.who), c.method, kArStake + c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.who << ' ' << c.method << ' ' << c.target << ": " << r.body;
    if (!c.error_key.empty()) {
      EXPECT_EQ(body_of(r)["error_key"], c.error_key) << c.target;
    }
  }
  // The two rows are Jan and beta's seeded stakeholder. The next count shows that the seeded one
  // was not renamed to Overgenomen.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stakeholders"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stakeholders WHERE name = 'Elders'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM partner_profit_shares"), 0);
}

TEST_F(AnnualReportStakeholdersApiTest, CreateListUpdateDeleteAnswerTheirShapes) {
  // The spaces around the name are deliberate input: the listing below returns " Jan " unchanged,
  // so the name is not trimmed when stored.
  auto created = as(clerk_, "POST", kArStake + "/stakeholders",
                    R"({"company_id":"acme","name":" Jan ","share_pct":"50","sort_order":1})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string jan = body_of(created).value("id", "");
  EXPECT_EQ(created.body, R"({"status":"created","id":")" + jan + R"("})");
  // Sent without a sort_order, so Piet gets 0 and is listed before Jan, who was created earlier
  // with 1.
  stakeholder(R"("name":"Piet","role":"managing_partner","capital_account_id":"0600",)"
              R"("interest_rate_pct":"4.5")");

  auto listed = as(client_, "GET", kArStake + "/stakeholders?company_id=acme");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json list = body_of(listed);
  // Fatal, because indexing past the end of a const JSON array is undefined behaviour.
  ASSERT_EQ(list.size(), 2u) << listed.body;
  // Sort order 0 before 1.
  EXPECT_EQ(list[0]["name"], "Piet");
  EXPECT_EQ(list[0]["capital_account_id"], "0600");
  EXPECT_EQ(list[0]["interest_rate_pct"], "4.5");
  // Jan was sent with a name, share and sort order only, so the rest are defaults: role partner,
  // null accounts and interest "0". Percentages are strings and sort_order is a number, and the
  // dump keeps these apart.
  EXPECT_EQ(list[1].dump(), json({{"id", jan},
                                  {"company_id", "acme"},
                                  {"name", " Jan "},
                                  {"role", "partner"},
                                  {"share_pct", "50"},
                                  {"capital_account_id", nullptr},
                                  {"current_account_id", nullptr},
                                  {"interest_rate_pct", "0"},
                                  {"sort_order", 1}})
                                .dump());

  auto updated = as(clerk_, "PUT", kArStake + "/stakeholders/update",
                    R"({"company_id":"acme","id":")" + jan +
                        R"(","capital_account_id":null,"role":"partner","sort_order":-1})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.body, R"({"status":"updated","id":")" + jan + R"("})");
  // The update set sort_order to -1. Negative values are accepted, and Jan now comes before Piet's
  // 0 instead of after it.
  EXPECT_EQ(body_of(as(clerk_, "GET", kArStake + "/stakeholders?company_id=acme"))[0]["id"], jan);

  auto deleted = as(clerk_, "DELETE", kArStake + "/stakeholders/delete?company_id=acme&id=" + jan);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"status":"deleted"})");
  auto again = as(clerk_, "DELETE", kArStake + "/stakeholders/delete?company_id=acme&id=" + jan);
  EXPECT_EQ(again.status, 404) << again.body;
  // The second delete finds no row and names in its parameters what was looked for, so repeating a
  // delete is an error and not a silent success.
  EXPECT_EQ(body_of(again)["error_params"], json({{"entity", "Stakeholder"}, {"id", jan}}));
}

TEST_F(AnnualReportStakeholdersApiTest, StakeholderRefusalsAreCodedAndWriteNothing) {
  const std::string jan = stakeholder(R"("name":"Jan")");
  struct Case {
    std::string method, path, body;
    int status;
    // An empty error_key marks a refusal of which only the status is compared. Otherwise both the
    // key and the full message must match.
    std::string error_key, error;
  };
  // The cases fix the order of the checks. A blank name with a bad role reports the name, so the
  // name goes first. Updating beta-1 from acme with a bad role gives 404, so the row is looked up
  // within the company before the role is judged. Roles are case-sensitive: `Partner` is refused.
  // A percentage sent as the number 50 is 422, whereas a string that is no decimal, such as abc or
  // 1,5, is 400. In the same way a missing name is 422 and a blank one 400.
  const std::vector<Case> cases = {
      {"POST", "/stakeholders", R"({"company_id":"acme","name":"  ","role":"nobody"})", 400,
       "error.annual_report.name_required", "error.annual_report.name_required"},
      {"POST", "/stakeholders", R"({"company_id":"acme","name":"A","role":"Partner"})", 400,
       "error.validation",
       "Invalid stakeholder role 'Partner' (must be one of: owner, partner, limited_partner, "
       "managing_partner, shareholder, board_member, member)"},
      {"POST", "/stakeholders", R"({"company_id":"acme","name":"A","share_pct":"abc"})", 400,
       "error.validation", "Invalid decimal for 'share_pct': abc"},
      {"POST", "/stakeholders", R"({"company_id":"acme","name":"A","share_pct":50})", 422, "", ""},
      {"POST", "/stakeholders", R"({"company_id":"acme"})", 422, "", ""},
      {"PUT", "/stakeholders/update", R"({"company_id":"acme","id":"beta-1","role":"nobody"})", 404,
       "error.not_found", "Stakeholder 'beta-1' not found"},
      {"PUT", "/stakeholders/update",
       R"({"company_id":"acme","id":")" + jan + R"(","interest_rate_pct":"1,5"})", 400,
       "error.validation", "Invalid decimal for 'interest_rate_pct': 1,5"},
  };
  for (const Case& c : cases) {
    auto r = as(clerk_, c.method, kArStake + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.error_key.empty()) continue;
    EXPECT_EQ(body_of(r)["error_key"], c.error_key) << c.body;
    EXPECT_EQ(body_of(r)["error"], c.error) << c.body;
  }
  // Only Jan is left in acme, so none of the refused creates added a row. The counts after it show
  // his interest still at the default and beta-1 with its old role.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stakeholders WHERE company_id = 'acme'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stakeholders WHERE company_id = 'acme' AND "
                  "interest_rate_pct = '0'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stakeholders WHERE id = 'beta-1' AND role = "
                  "'shareholder'"),
            1);
}

TEST_F(AnnualReportStakeholdersApiTest, ProfitSharesUpsertPerYearAndListNewestFirst) {
  const std::string jan = stakeholder(R"("name":"Jan")");
  auto first = share("acme", jan, 2024, R"("share_pct":"60","notes":"oud")");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::int64_t id = body_of(first)["id"].get<std::int64_t>();
  // Here the id comes before the status, the reverse of the stakeholder answers, and the text
  // comparison holds that order.
  EXPECT_EQ(first.body, R"({"id":)" + std::to_string(id) + R"(,"status":"saved"})");
  // The body's id does not choose the row; the same year is the same row.
  auto again =
      share("acme", jan, 2024, R"("id":999,"share_pct":"55.5","fixed_interest_amount":"1200.00")");
  ASSERT_EQ(again.status, 200) << again.body;
  // The second save for Jan and 2024 returns the first row's id and not the 999 from the body:
  // company, stakeholder and year find the row.
  EXPECT_EQ(body_of(again)["id"], id);
  ASSERT_EQ(share("acme", jan, 2025).status, 200);

  auto listed = as(client_, "GET", kArStake + "/profit-shares?company_id=acme");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Profit shares come wrapped in an object under `items`, whereas the stakeholder list is a bare
  // array.
  const json items = body_of(listed)["items"];
  ASSERT_EQ(items.size(), 2u) << listed.body;
  EXPECT_EQ(items[0]["fiscal_year"], 2025);
  // Shows the values of the second save, 55.5 and 1200.00, in place of the first save's 60. The
  // notes sent with the first save are not part of the listed shape.
  EXPECT_EQ(items[1].dump(), json({{"id", id},
                                   {"company_id", "acme"},
                                   {"stakeholder_id", jan},
                                   {"fiscal_year", 2024},
                                   {"share_pct", "55.5"},
                                   {"fixed_interest_amount", "1200.00"}})
                                 .dump());
  auto year = as(client_, "GET", kArStake + "/profit-shares?company_id=acme&fiscal_year=2025");
  ASSERT_EQ(body_of(year)["items"].size(), 1u) << year.body;
  // This share was saved without a fixed interest amount, which reads back as the string "0" and
  // not as null.
  EXPECT_EQ(body_of(year)["items"][0]["fixed_interest_amount"], "0");
  EXPECT_EQ(as(client_, "GET", kArStake + "/profit-shares?company_id=acme&fiscal_year=x").status,
            400);

  auto deleted = as(clerk_, "DELETE",
                    kArStake + "/profit-shares/delete?company_id=acme&id=" + std::to_string(id));
  EXPECT_EQ(deleted.body, R"({"status":"deleted"})");
  auto gone = as(clerk_, "DELETE",
                 kArStake + "/profit-shares/delete?company_id=acme&id=" + std::to_string(id));
  EXPECT_EQ(gone.status, 404) << gone.body;
  // The id is a number in the save answer but a string in the error parameters.
  EXPECT_EQ(body_of(gone)["error_params"],
            json({{"entity", "ProfitShare"}, {"id", std::to_string(id)}}));
}

TEST_F(AnnualReportStakeholdersApiTest, ProfitShareNamesAStakeholderOfItsOwnCompanyOnly) {
  const std::string jan = stakeholder(R"("name":"Jan")");
  struct Case {
    std::string stakeholder_id, rest;
    int status;
    std::string error;
  };
  // A stakeholder of another company gets the same 404 as one that does not exist, so the answer
  // does not tell the two apart. The fixed interest amount may be left out, but an explicit null
  // is 422 and an empty string 400. Numbers must come as strings with a decimal point: 50,5 is
  // refused as text and a bare 50 as the wrong type.
  const std::vector<Case> cases = {
      {"beta-1", R"("share_pct":"50")", 404, "Stakeholder 'beta-1' not found"},
      {"nobody", R"("share_pct":"50")", 404, "Stakeholder 'nobody' not found"},
      {" ", R"("share_pct":"50")", 400, "stakeholder_id is verplicht"},
      {jan, R"("share_pct":"50,5")", 400, "share_pct '50,5' is geen geldig getal"},
      {jan, R"("share_pct":"5","fixed_interest_amount":"")", 400,
       "fixed_interest_amount '' is geen geldig getal"},
      {jan, R"("share_pct":50)", 422, ""},
      {jan, R"("share_pct":"50","fixed_interest_amount":null)", 422, ""},
  };
  for (const Case& c : cases) {
    auto r = share("acme", c.stakeholder_id, 2025, c.rest);
    EXPECT_EQ(r.status, c.status) << c.stakeholder_id << ' ' << c.rest << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body_of(r)["error"], c.error) << c.rest;
    }
  }
  // The year 2147483648 is one more than a signed 32-bit integer can hold. The body is written out
  // here because share() takes the year as an int.
  auto far = as(clerk_, "POST", kArStake + "/profit-shares",
                R"({"company_id":"acme","stakeholder_id":")" + jan +
                    R"(","fiscal_year":2147483648,"share_pct":"50"})");
  EXPECT_EQ(far.status, 422) << far.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM partner_profit_shares"), 0);

  // beta's own row of its own stakeholder goes with beta's delete, not with acme's.
  ASSERT_EQ(share("beta", "beta-1", 2025).status, 200);
  ASSERT_EQ(share("acme", jan, 2025).status, 200);
  // The id exists but belongs to beta, so a delete within acme must find nothing and leave beta's
  // profit share alone, as the count below confirms.
  EXPECT_EQ(
      as(clerk_, "DELETE", kArStake + "/stakeholders/delete?company_id=acme&id=beta-1").status,
      404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM partner_profit_shares WHERE company_id = 'beta'"), 1);
  ASSERT_EQ(as(boss_, "DELETE", kArStake + "/stakeholders/delete?company_id=beta&id=beta-1").status,
            200);
  // Deleting beta-1 took its profit share along, without a separate call to the profit-share
  // route. Acme's share for the same year stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM partner_profit_shares WHERE company_id = 'beta'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM partner_profit_shares WHERE company_id = 'acme'"), 1);
}

TEST_F(AnnualReportStakeholdersApiTest, DeletingAStakeholderDropsItsProfitSharesOfEveryYear) {
  const std::string jan = stakeholder(R"("name":"Jan","capital_account_id":"0600")");
  const std::string piet = stakeholder(R"("name":"Piet")");
  for (int year : {2023, 2024, 2025}) ASSERT_EQ(share("acme", jan, year).status, 200);
  // Piet's share falls in one of Jan's years, so a cascade that matched on year or company instead
  // of the stakeholder would remove it too.
  ASSERT_EQ(share("acme", piet, 2025).status, 200);
  ASSERT_EQ(
      as(clerk_, "DELETE", kArStake + "/stakeholders/delete?company_id=acme&id=" + jan).status,
      200);
  const json items =
      body_of(as(clerk_, "GET", kArStake + "/profit-shares?company_id=acme"))["items"];
  // Four shares were saved, three of Jan's and one of Piet's, so one must remain. The check is
  // fatal because the next line indexes a const array.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["stakeholder_id"], piet);
}

}  // namespace
}  // namespace tallvane::api::testing
