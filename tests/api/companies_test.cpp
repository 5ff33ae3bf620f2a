// The companies module through the real server: list visibility, creation
// with its periods, details and update, purge refusals and the two database
// downloads (snapshot file and SQL dump).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include "api_fixture.hpp"
#include "approvals/seam.hpp"
#include "core/json.hpp"
#include "storage/company_build.hpp"
#include "storage/transactions_repo.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Drives the HTTP routes as a logged-in user and then checks the outcome twice: in the answer and
// in the rows, read straight from the database with `count` and `db()`. The tests share one
// administrator, whose session is opened in `SetUp` and sent by `as_admin`. Tests about narrower
// rights add their own users and call `send` with that user's headers. Expected times hang on the
// fixture's clock, which reads 2025-06-01 12:00:00 until a test advances it.
class CompaniesTest : public ApiTest {
 protected:
  // The base part runs first, since the user and session helpers belong to it. The session exists
  // before `start()`, so a test body can call `as_admin` from its first line.
  void SetUp() override {
    ApiTest::SetUp();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    start();
  }

  // Without a body argument the request carries no body at all, which differs from sending an
  // empty JSON object.
  http::ClientResponse as_admin(const std::string& method, const std::string& target,
                                std::optional<std::string> body = {}) {
    return send(method, target, session_headers(admin_), std::move(body));
  }

  // Gives the bounds of one period of fiscal year 2025 as one text, such as
  // `2025-01-01..2025-01-31`, so a test compares both dates at once.
  std::string period_dates(const std::string& company, int period) {
    auto row = db().query_one(
        "SELECT start_date || '..' || end_date FROM fiscal_periods "
        "WHERE company_id = ?1 AND fiscal_year = 2025 AND period_number = ?2",
        {company, std::int64_t{period}});
    // A failed query and a query without a match both give an empty text. The caller's comparison
    // then fails with a readable difference instead of dereferencing nothing.
    if (!row || !*row) return "";
    return (**row).str(0);
  }

  // The value `add_session` returned for `boss`; `session_headers` turns it into the headers of
  // each `as_admin` request.
  std::string admin_;
};

TEST_F(CompaniesTest, ListShowsVisibleCompaniesRealOnesFirst) {
  // The fixture holds `acme` and `beta` (named as their ids) besides `default`.
  add_company("alpha");
  // The names are chosen so that order by id and order by name differ. `Alpha` and `Mijn
  // Administratie` start with a capital and so come before `acme` and `beta` in byte order.
  exec("UPDATE companies SET name = 'Alpha' WHERE id = 'alpha'");
  add_company("aap");
  // `Aap` would come first by name alone. Its place at the end of the list shows that the scenario
  // flag is weighed before the name.
  exec("UPDATE companies SET name = 'Aap', is_scenario = 1 WHERE id = 'aap'");

  auto all = as_admin("GET", "/api/v1/companies");
  ASSERT_EQ(all.status, 200) << all.body;
  const json items = json::parse(all.body)["items"];
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item["id"]);
  // Real companies first, names in byte order (upper case first), never `system`.
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "default", "acme", "beta", "aap"}));
  ASSERT_EQ(items.size(), 5U);
  const json& standard = items[1];
  ASSERT_TRUE(standard.contains("created_at")) << standard.dump();
  // The ordered JSON type keeps keys as they were written, so comparing dumps pins the order of
  // the keys as well as their values. `created_at` is taken from the answer itself because its
  // value is not fixed here; the check before this one makes sure it is there.
  EXPECT_EQ(standard.dump(),
            json::parse(R"({"id":"default","name":"Mijn Administratie","created_at":")" +
                        standard["created_at"].get<std::string>() +
                        R"(","parent_company_id":null,"is_scenario":false,"scenario_label":null,)"
                        R"("workflow_status":"active","workflow_status_at":null,)"
                        R"("workflow_note":null})")
                .dump());
  EXPECT_EQ(items[4]["is_scenario"], true);

  // Each case makes one user from `groups` (company and group name) and `links` (companies), then
  // lists the ids that user should see.
  struct Case {
    std::string user;
    std::vector<std::pair<std::string, std::string>> groups;
    std::vector<std::string> links;
    std::vector<std::string> expected;
  } cases[] = {
      // Linked companies only; a link to a company that is gone adds nothing.
      {"clerk", {}, {"beta", "gone"}, {"beta"}},
      // The Admin group of another company gives that company, not all.
      {"local-admin", {{"acme", "Admin"}}, {}, {"acme"}},
      // No link at all: no company (access is denied by default).
      {"stranger", {}, {}, {}},
  };
  // The company exists while the clerk is linked to it and is deleted before the list is asked
  // for. In the later rounds the delete finds no row and changes nothing.
  add_company("gone");
  for (const Case& c : cases) {
    add_user(c.user, c.groups, c.links);
    exec("DELETE FROM companies WHERE id = 'gone'");
    auto r = send("GET", "/api/v1/companies", session_headers(add_session(c.user)));
    ASSERT_EQ(r.status, 200) << c.user << r.body;
    std::vector<std::string> seen;
    // The parsed document needs a name of its own: looping directly over
    // `json::parse(...)["items"]` would leave the loop with a reference into a destroyed
    // temporary.
    const json listed = json::parse(r.body);
    for (const auto& item : listed["items"]) seen.push_back(item["id"]);
    EXPECT_EQ(seen, c.expected) << c.user;
  }
}

TEST_F(CompaniesTest, CreatesCompanyWithTheCurrentYearsPeriods) {
  // With start month 4, period 1 is April 2025 and period 10 lies nine months on, in January 2026.
  // It still belongs to fiscal year 2025, which is why `period_dates` looks periods up by fiscal
  // year and not by date.
  struct Case {
    std::string start_month;
    std::string period1;
    std::string period10;
  } cases[] = {
      {"1", "2025-01-01..2025-01-31", "2025-10-01..2025-10-31"},
      {"4", "2025-04-01..2025-04-30", "2026-01-01..2026-01-31"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The start month is set on `default`, not on the new company, which has no settings of its
    // own yet. The second round replaces the 1 with a 4.
    exec(
        "INSERT OR REPLACE INTO settings (company_id, key, value) "
        "VALUES ('default', 'fiscal_year_start_month', ?1)",
        {c.start_month});
    // Each round needs a fresh id, `acme1` and then `acme2`, because creating a company under an
    // existing id is refused.
    const std::string id = "acme" + std::to_string(++n);
    // The id is sent with spaces around it. The answer and the queries below use the bare id, so
    // it must be trimmed before it is stored.
    auto r = as_admin("POST", "/api/v1/companies", R"({"id":"  )" + id + R"( ","name":"Acme BV"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"created","id":")" + id + R"("})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 "
                    "AND fiscal_year = 2025 AND status = 'Open'",
                    {id}),
              12);
    EXPECT_EQ(period_dates(id, 1), c.period1) << c.start_month;
    EXPECT_EQ(period_dates(id, 10), c.period10) << c.start_month;
  }
}

TEST_F(CompaniesTest, ItsCreatorCanWorkInANewCompanyAtOnce) {
  // The session in use was opened before this company existed, and the test grants nothing
  // afterwards. Whatever lets the next calls through has to come from the creation itself.
  auto made = as_admin("POST", "/api/v1/companies", R"({"id":"fresh","name":"Fresh BV"})");
  ASSERT_EQ(made.status, 200) << made.body;
  // Asks for 2026 because creation already made the periods of 2025, the clock's current year.
  auto periods = as_admin("POST", "/api/v1/periods?company_id=fresh&year=2026");
  EXPECT_EQ(periods.status, 200) << periods.body;
  auto applied = as_admin("POST", "/api/v1/coa-templates/apply",
                          R"({"company_id":"fresh","template_id":"algemeen"})");
  EXPECT_EQ(applied.status, 200) << applied.body;
  // The two lines balance at 500.00 debit and credit. The booking falls in 2025, so it relies on
  // the periods that creation made and not on those requested above for 2026.
  auto booked = as_admin(
      "POST", "/api/v1/journals/book",
      R"({"company_id":"fresh","id":0,"journal_id":"MEMO","description":"Huur",)"
      R"("period_number":3,"fiscal_year":2025,"date":"2025-03-10","lines":[)"
      R"({"line_nr":1,"account_id":"40000","effective_date":"2025-03-10","description":"huur",)"
      R"("amount":"500.00","debit_credit":"Debit"},)"
      R"({"line_nr":2,"account_id":"11000","effective_date":"2025-03-10","description":"bank",)"
      R"("amount":"500.00","debit_credit":"Credit"}]})");
  ASSERT_EQ(booked.status, 200) << booked.body;
  EXPECT_EQ(json::parse(booked.body)["status"], "created");
  auto listed = as_admin("GET", "/api/v1/transactions?company_id=fresh");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("Huur"), std::string::npos);
}

TEST_F(CompaniesTest, CreationRefusals) {
  // Blank texts count as missing after trimming. ` SyStem ` shows that the reserved id is
  // recognised after trimming and whatever its case.
  struct Case {
    std::string body;
    int status;
    std::string key;
  } cases[] = {
      {R"({"id":"   ","name":"X"})", 400, "error.company.id_name_required"},
      {R"({"id":"x","name":" "})", 400, "error.company.id_name_required"},
      {R"({"id":" SyStem ","name":"X"})", 400, "error.company.reserved_system"},
      {R"({"id":"default","name":"X"})", 400, "error.company.exists"},
  };
  for (const Case& c : cases) {
    auto r = as_admin("POST", "/api/v1/companies", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_EQ(json::parse(r.body)["error_key"], c.key) << c.body;
  }
  // A field that is absent gives 422, while a field that is present but blank gives the 400 of the
  // cases above.
  auto missing = as_admin("POST", "/api/v1/companies", R"({"id":"x"})");
  EXPECT_EQ(missing.status, 422);
  // This clerk does belong to `default`, so the 403 is about the right to create companies and not
  // about access to the company. The count after it shows that the refusal came before any write.
  add_user("clerk", {{"default", "Boekhouder"}}, {"default"});
  auto denied = send("POST", "/api/v1/companies", session_headers(add_session("clerk")),
                     std::string(R"({"id":"new","name":"New"})"));
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'new'"), 0);
}

TEST_F(CompaniesTest, DetailsAndUpdate) {
  auto made = as_admin("POST", "/api/v1/companies", R"({"id":"newco","name":"Acme"})");
  ASSERT_EQ(made.status, 200) << made.body;
  // Gives `default` a registration number of its own. The new company must still report null, so a
  // value missing there is not filled in from `default`.
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) "
      "VALUES ('default', 'company_kvk', '999')");
  auto before = as_admin("GET", "/api/v1/companies/newco?company_id=newco");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_TRUE(json::parse(before.body)["kvk_number"].is_null());

  // One request covers each way a field is cleaned: texts are trimmed, a blank city becomes null,
  // a blank country becomes `NL`, and the unknown key `other` is ignored instead of refused.
  auto put = as_admin("PUT", "/api/v1/companies/newco?company_id=newco",
                      R"({"name":"  Acme Holding ","street":"Dorpsstraat 1","city":"  ",)"
                      R"("country":" ","kvk_number":" 12345678 ","other":1})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, R"({"status":"updated","id":"newco"})");
  auto after = json::parse(as_admin("GET", "/api/v1/companies/newco?company_id=newco").body);
  EXPECT_EQ(after["name"], "Acme Holding");
  EXPECT_EQ(after["street"], "Dorpsstraat 1");
  EXPECT_TRUE(after["city"].is_null());
  EXPECT_EQ(after["country"], "NL");
  EXPECT_EQ(after["kvk_number"], "12345678");
  // The audit row carries the trimmed name, so it records what was stored and not what was typed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'newco' AND action = 'update' "
                  "AND entity_type = 'company' AND details = 'Acme Holding'"),
            1);

  EXPECT_EQ(as_admin("GET", "/api/v1/companies/nope?company_id=default").status, 404);
  // The body has no name, yet the answer is 404: the unknown company is reported ahead of anything
  // wrong with the body.
  EXPECT_EQ(as_admin("PUT", "/api/v1/companies/nope", "{}").status, 404);
  // `SYSTEM` in capitals is still recognised as the reserved id and gets its own error key instead
  // of the 404 of an unknown company.
  EXPECT_EQ(json::parse(as_admin("PUT", "/api/v1/companies/SYSTEM", "{}").body)["error_key"],
            "error.company.reserved_system");
}

TEST_F(CompaniesTest, ApprovalRuleHoldsCreationAndUpdate) {
  // Collects what the server hands to the approval step. The lambda refers to this local variable,
  // so the step must be taken out again before the test returns.
  std::vector<tallvane::approvals::EntityChangeRequest> seen;
  auto previous = tallvane::approvals::set_entity_approval_step(
      [&seen](storage::Pool&, const tallvane::approvals::EntityChangeRequest& change) {
        // Recorded before the outcome is built, so the first request makes the size 1 and gets the
        // id `pc-1`.
        seen.push_back(change);
        if (change.operation == "update")
          return tallvane::approvals::EntityApprovalOutcome::failed("load rules: boom");
        return tallvane::approvals::EntityApprovalOutcome::held("pc-" +
                                                                std::to_string(seen.size()));
      });
  // Held before the existence check: an existing id is held too.
  auto held = as_admin("POST", "/api/v1/companies", R"({"id":" default ","name":"X"})");
  auto failed = as_admin("PUT", "/api/v1/companies/acme", R"({"name":"Renamed"})");
  // Restored before the first ASSERT. A failing ASSERT leaves the function at once, and the
  // installed step would then still point at the destroyed `seen`.
  tallvane::approvals::set_entity_approval_step(std::move(previous));

  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(held.body, R"({"status":"pending_approval","pending_change_id":"pc-1"})");
  EXPECT_EQ(failed.status, 500) << failed.body;
  ASSERT_EQ(seen.size(), 2U);
  // Carried out later, the creation makes its requester the administrator.
  EXPECT_EQ(seen[0].requester, std::optional<std::string>("boss"));
  EXPECT_EQ(seen[0].company_id, "default");
  EXPECT_EQ(seen[0].entity_type, "company");
  // The payload holds the trimmed id, so the input is cleaned before it reaches the approval step.
  EXPECT_EQ(seen[0].payload, R"({"id":"default","name":"X"})");
  EXPECT_EQ(seen[1].entity_id, std::optional<std::string>("acme"));
  // Fields the request left out are written as explicit nulls. Country stays null here too; the
  // `NL` that a direct update gives a blank country is not part of the payload.
  EXPECT_EQ(seen[1].payload,
            R"({"id":"acme","name":"Renamed","tax_ident":null,"tax_registration_country":null,)"
            R"("street":null,"city":null,"postal_code":null,"country":null,"kvk_number":null})");
  // Neither outcome may touch the table: a held change waits, and a failed approval step stops the
  // update instead of letting it through.
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE name IN ('X', 'Renamed')"), 0);
}

TEST_F(CompaniesTest, WorkflowStatusIsSetAndAudited) {
  auto r = as_admin("PUT", "/api/v1/companies/acme/workflow?company_id=acme",
                    R"({"status":"intake","note":"Eerste gesprek"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The time comes from the fixture's clock, so the whole answer can be compared as text. A whole
  // second is written without a fraction.
  EXPECT_EQ(r.body, R"({"status":"updated","id":"acme","workflow_status":"intake",)"
                    R"("workflow_status_at":"2025-06-01T12:00:00+00:00"})");
  auto row = db().query_one(
      "SELECT workflow_status, workflow_status_at, workflow_status_by, workflow_note "
      "FROM companies WHERE id = 'acme'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).str(0), "intake");
  EXPECT_EQ((**row).str(1), "2025-06-01T12:00:00+00:00");
  EXPECT_EQ((**row).str(2), "boss");
  EXPECT_EQ((**row).str(3), "Eerste gesprek");
  // The details text is compared literally, including the `Some("boss")` around the user name, so
  // a change in how the user is formatted breaks this count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme' AND "
                  "action = 'workflow_status_change' AND entity_id = 'acme' AND "
                  "details = 'status=intake by=Some(\"boss\")'"),
            1);

  // The same status again without a note clears the note; any order is allowed.
  clock_.advance(std::chrono::milliseconds(250));
  auto again =
      as_admin("PUT", "/api/v1/companies/acme/workflow?company_id=acme", R"({"status":"intake"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["workflow_status_at"], "2025-06-01T12:00:00.250+00:00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme' AND workflow_note IS NULL"), 1);
  // `auto` makes a copy of the items here, so they outlive the parsed document they came from.
  auto listed = json::parse(as_admin("GET", "/api/v1/companies").body)["items"];
  for (const auto& item : listed) {
    if (item["id"] == "acme") {
      EXPECT_EQ(item["workflow_status_at"], "2025-06-01T12:00:00.250+00:00");
    }
  }

  // Statuses must match exactly: `Active` fails on its capital and `ready for review` on its
  // spaces. The unknown company is tried with a valid status, so its 404 can't be mistaken for a
  // refused value.
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string key;
  } refusals[] = {
      {"/api/v1/companies/acme/workflow?company_id=acme", R"({"status":"Active"})", 400,
       "error.workflow.invalid_status"},
      {"/api/v1/companies/acme/workflow?company_id=acme", R"({"status":"ready for review"})", 400,
       "error.workflow.invalid_status"},
      {"/api/v1/companies/nope/workflow", R"({"status":"closed"})", 404, "error.not_found"},
  };
  for (const Case& c : refusals) {
    auto res = as_admin("PUT", c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.body << res.body;
    const json j = json::parse(res.body);
    EXPECT_EQ(j["error_key"], c.key) << c.body;
  }
  // The refused text is handed back unchanged as a parameter of the error, so a message can quote
  // it.
  EXPECT_EQ(json::parse(as_admin("PUT", "/api/v1/companies/acme/workflow?company_id=acme",
                                 R"({"status":"x y"})")
                            .body)["error_params"]["status"],
            "x y");
  // A user of another company only is refused before the status is looked at.
  add_user("clerk", {{"beta", "Boekhouder"}}, {"beta"});
  // Path and query name different companies: `acme` is to be changed, while the clerk has rights
  // in `beta`. The status `bad` is invalid as well, so the error key tells which check came first.
  auto denied = send("PUT", "/api/v1/companies/acme/workflow?company_id=beta",
                     session_headers(add_session("clerk")), std::string(R"({"status":"bad"})"));
  EXPECT_EQ(denied.status, 400) << denied.body;
  EXPECT_EQ(json::parse(denied.body)["error_key"], "error.permission_denied");
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM companies WHERE id = 'acme' AND workflow_status = 'intake'"), 1);
}

TEST_F(CompaniesTest, DashboardAcrossVisibleCompanies) {
  add_company("scen");
  // A scenario company must be absent from the dashboard, unlike in the plain list, where it comes
  // last.
  exec("UPDATE companies SET is_scenario = 1 WHERE id = 'scen'");
  exec("UPDATE companies SET name = 'Zeta' WHERE id = 'beta'");
  // Rows 1 and 4 are open, row 2 is a question and row 3 is approved, which gives the expected
  // counts 2, 1 and 1 with a total of 4.
  exec(
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date, review_status) VALUES "
      "('acme', 1, 'MEMO', 'a', 1, 2025, '2025-01-01', 'open'), "
      "('acme', 2, 'MEMO', 'b', 1, 2025, '2025-01-01', 'question'), "
      "('acme', 3, 'MEMO', 'c', 1, 2025, '2025-01-01', 'approved'), "
      "('acme', 4, 'MEMO', 'd', 1, 2025, '2025-01-01', 'open')");
  // The month of the clock's date counts as a whole: 30 and 45 minutes in June make 75, including
  // the entry of 30 June that lies after `as_of`. The 60 minutes of 31 May fall outside.
  exec(
      "INSERT INTO time_entries (company_id, action, minutes, entry_date) VALUES "
      "('acme', 'boeken', 30, '2025-06-01'), ('acme', 'boeken', 45, '2025-06-30'), "
      "('acme', 'boeken', 60, '2025-05-31')");
  // Writes the status past the workflow route, so no time is recorded and the dashboard shows
  // `workflow_status_at` as null.
  exec(
      "UPDATE companies SET workflow_status = 'in_progress', workflow_note = 'bezig' "
      "WHERE id = 'acme'");

  auto r = as_admin("GET", "/api/v1/companies/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  EXPECT_EQ(j["as_of"], "2025-06-01");
  std::vector<std::string> ids;
  for (const auto& item : j["items"]) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"default", "beta", "acme"}));  // Mijn…, Zeta, acme
  EXPECT_EQ(j["items"][2].dump(),
            R"({"id":"acme","name":"acme","review":{"open":2,"question":1,"approved":1,"total":4},)"
            R"("vat_deadline_days":60,"workflow_status":"in_progress","workflow_status_at":null,)"
            R"("workflow_note":"bezig","minutes_this_month":75})");
  EXPECT_EQ(j["items"][0]["review"]["total"], 0);
  EXPECT_EQ(j["items"][0]["minutes_this_month"], 0);

  // A linked user sees his own companies; an API-key caller sees none.
  add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
  auto linked = json::parse(
      send("GET", "/api/v1/companies/dashboard", session_headers(add_session("clerk"))).body);
  ASSERT_EQ(linked["items"].size(), 1U);
  EXPECT_EQ(linked["items"][0]["id"], "acme");
  // The key belongs to the same clerk and to `acme`, which the session request just showed. Even
  // so the answer is a 200 with an empty list, not a refusal.
  auto keyed = send("GET", "/api/v1/companies/dashboard?company_id=acme",
                    key_headers(add_api_key("clerk", "acme")));
  ASSERT_EQ(keyed.status, 200) << keyed.body;
  EXPECT_EQ(json::parse(keyed.body)["items"], json::array());
}

TEST_F(CompaniesTest, PurgeRefusalsAndPurge) {
  add_company("acme");
  add_company("other");
  // Both companies get an account with the same id `1000`. A purge that matched on the account id
  // without the company would also take the row of `other`.
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
      "VALUES ('acme', '1000', 'Kas', 'Balance'), ('other', '1000', 'Kas', 'Balance')");
  // `error` holds either a message or an error key, and the loop accepts a match in either field.
  // The cases also fix the order of the checks: `system` without a confirmation gets the
  // confirmation message, not the reserved one, and `yes` in lower case does not confirm.
  struct Case {
    std::string target;
    std::string error;
  } refusals[] = {
      {"/api/v1/companies/purge?company_id=acme&confirm=yes",
       "Add ?confirm=YES to confirm deletion. This is irreversible!"},
      {"/api/v1/companies/purge?company_id=system",
       "Add ?confirm=YES to confirm deletion. "
       "This is irreversible!"},
      {"/api/v1/companies/purge?company_id=SyStem&confirm=YES", "error.company.reserved_system"},
      {"/api/v1/companies/purge?company_id=default&confirm=YES", "error.company.reserved_default"},
  };
  for (const Case& c : refusals) {
    auto r = as_admin("POST", c.target);
    EXPECT_EQ(r.status, 400) << c.target << r.body;
    const json j = json::parse(r.body);
    EXPECT_TRUE(j["error"] == c.error || j["error_key"] == c.error) << c.target << r.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id IN ('default', 'system', 'acme')"), 3);
  // `purge` is not taken for a company id here: the answer is 405, where the details route gives
  // 404 for an unknown company.
  EXPECT_EQ(as_admin("GET", "/api/v1/companies/purge").status, 405);

  auto purged = as_admin("POST", "/api/v1/companies/purge?company_id=acme&confirm=YES");
  ASSERT_EQ(purged.status, 200) << purged.body;
  const json j = json::parse(purged.body);
  // One ledger account was added and no other data, so `rekeningen` is 1 and the other counters
  // are present with 0.
  EXPECT_EQ(j["deleted"].dump(),
            R"({"relaties":0,"rekeningen":1,"boekingen":0,"boekingsregels":0,"dagboeken":0,)"
            R"("btw_codes":0,"documenten":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'other'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'system' AND action = 'purge' "
                  "AND entity_id = 'acme' AND details = 'Purged: 0 relations, 0 transactions'"),
            1);
  // The trail's row of the request goes to `system` too: the purged company
  // can hold none.
  wait_for_audit();
  // This row is separate from the `purge` row checked above: its action is the HTTP method, and
  // its details repeat the request with its query.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'system' AND action = 'POST' "
                  "AND entity_type = 'companies' AND entity_id = 'purge' AND user_id = 'boss' "
                  "AND details = 'POST /api/v1/companies/purge?company_id=acme&confirm=YES'"),
            1);
}

TEST_F(CompaniesTest, PurgeThatFailsHalfwayAnswersTheFailureAndTheSweepFinishesIt) {
  add_company("acme");
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
      "VALUES ('acme', '1000', 'Kas', 'Balance')");
  // The fixed id 71 ties the attachment below to this message and lets the checks find it after
  // the company is gone.
  exec(
      "INSERT INTO mailbox_messages (id, company_id, imap_uid, received_at, status) "
      "VALUES (71, 'acme', 1, '2025-05-01 10:00:00', 'pending')");
  exec("INSERT INTO mailbox_attachments (message_id, filename, bytes) VALUES (71, 'a.pdf', x'00')");
  // Refuses the purge's own attachment delete, while the message still
  // exists; the cascade that follows a message's removal would pass.
  exec(
      "CREATE TRIGGER test_refuse_attachment_delete BEFORE DELETE ON mailbox_attachments "
      "WHEN EXISTS (SELECT 1 FROM mailbox_messages WHERE id = OLD.message_id) "
      "BEGIN SELECT RAISE(ABORT, 'attachments are locked'); END");
  auto r = as_admin("POST", "/api/v1/companies/purge?company_id=acme&confirm=YES");
  EXPECT_EQ(r.status, 500) << r.body;
  // The company went first, in a transaction of its own; the rows the
  // failure left stay registered, and no company of its id can be made over
  // them.
  struct Case {
    // Each query is paired with the number of rows expected after the failure. The missing `purge`
    // audit row shows that an unfinished purge is not logged as done.
    const char* sql;
    std::int64_t rows;
  } kept[] = {
      {"SELECT COUNT(*) FROM companies WHERE id = 'acme'", 0},
      {"SELECT COUNT(*) FROM company_builds WHERE id = 'acme' AND kind = 'removal'", 1},
      {"SELECT COUNT(*) FROM mailbox_messages WHERE company_id = 'acme'", 1},
      {"SELECT COUNT(*) FROM mailbox_attachments WHERE message_id = 71", 1},
      {"SELECT COUNT(*) FROM audit_log WHERE action = 'purge' AND entity_id = 'acme'", 0},
  };
  for (const Case& c : kept) EXPECT_EQ(count(c.sql), c.rows) << c.sql;
  // The company row is gone, so this is not the 400 for an existing id. The registered removal
  // keeps the id taken and answers 409.
  auto again = as_admin("POST", "/api/v1/companies",
                        R"({"id":"acme","name":"Acme opnieuw"})");
  EXPECT_EQ(again.status, 409) << again.body;

  // The trigger has to go first, or the sweep would run into the same abort as the purge did.
  exec("DROP TRIGGER test_refuse_attachment_delete");
  // Picks up the registered removal and returns how many it finished, here the one for `acme`.
  EXPECT_EQ(storage::sweep_company_builds(*pool_), 1U);
  // Four queries, one of them split over two literals that the compiler joins. After the sweep
  // both the leftover rows and the registration itself must be gone.
  for (const char* sql :
       {"SELECT COUNT(*) FROM company_builds", "SELECT COUNT(*) FROM mailbox_messages WHERE "
        "company_id = 'acme'", "SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme'",
        "SELECT COUNT(*) FROM mailbox_attachments WHERE message_id = 71"}) {
    EXPECT_EQ(count(sql), 0) << sql;
  }
}

TEST_F(CompaniesTest, StateChangesRefuseAUserWithoutTheirKey) {
  add_company("acme");
  add_user("clerk", {{"default", "Boekhouder"}, {"acme", "Boekhouder"}}, {"default", "acme"});
  // The clerk may use both companies but holds neither key these routes ask.
  exec(
      "DELETE FROM group_permissions WHERE permission_key IN ('admin.companies', "
      "'booking.review') AND group_id IN (SELECT id FROM groups WHERE name = 'Boekhouder')");
  const std::string clerk = add_session("clerk");
  // The requests are valid apart from the missing key, so a refusal can't come from bad input. The
  // status differs by route, 403 for the company routes and 400 for the review routes, and `error`
  // carries the key.
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string error;
  } cases[] = {
      // admin.companies in company `default`
      {"PUT", "/api/v1/companies/acme", R"({"name":"Overgenomen"})", 403,
       "error.access_denied.admin_only"},
      {"POST", "/api/v1/companies/purge?company_id=acme&confirm=YES", std::nullopt, 403,
       "error.access_denied.admin_only"},
      // booking.review in company `default`
      {"PUT", "/api/v1/companies/acme/workflow?company_id=acme", R"({"status":"closed"})", 400,
       "error.permission_denied"},
      // booking.review in the named company
      {"PUT", "/api/v1/yearend/2024/checklist/inventory",
       R"({"company_id":"acme","completed":true})", 400, "error.permission_denied"},
  };
  for (const Case& c : cases) {
    auto r = send(c.method, c.target, session_headers(clerk), c.body);
    EXPECT_EQ(r.status, c.status) << c.target << r.body;
    EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.target << r.body;
  }
  // A status that was never set may be null, so null and `active` both count as unchanged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme' AND name = 'acme' AND "
                  "COALESCE(workflow_status, 'active') = 'active'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM year_end_checklist WHERE company_id = 'acme'"), 0);
}

TEST_F(CompaniesTest, SnapshotDownloadHoldsTheLatestCommit) {
  // A booking committed just before, still only in the write-ahead log.
  storage::Transaction t;
  t.company_id = "default";
  t.journal_id = "MEMO";
  t.description = "Kasstorting";
  t.date = *core::Date::parse("2025-05-31");
  t.fiscal_year = 2025;
  t.period_number = 5;
  for (auto side : {storage::DebitCredit::Debit, storage::DebitCredit::Credit}) {
    storage::TransactionLine l;
    l.line_nr = static_cast<std::int64_t>(t.lines.size()) + 1;
    l.account_id = side == storage::DebitCredit::Debit ? "1000" : "1100";
    l.amount = *core::Decimal::parse("250.00");
    l.debit_credit = side;
    l.effective_date = t.date;
    l.description = t.description;
    t.lines.push_back(l);
  }
  auto booked = storage::insert_transaction(db(), t);
  ASSERT_TRUE(booked) << booked.error().display();
  auto r = as_admin("GET", "/api/v1/companies/backup");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/x-sqlite3");
  // The file name carries the clock's date and time, 2025-06-01 12:00:00, as `20250601-120000`.
  EXPECT_EQ(r.headers.get("content-disposition").value_or(""),
            "attachment; filename=\"tallvane-backup-20250601-120000.db\"");
  const auto file = dir_ / "download.db";
  // The stream is a temporary, closed at the end of this statement. The bytes are therefore on
  // file before SQLite opens it below.
  std::ofstream(file, std::ios::binary) << r.body;
  sqlite3* raw = nullptr;
  // Read-only mode does not create a missing file, so a download that was not written fails here
  // instead of opening as an empty database.
  ASSERT_EQ(sqlite3_open_v2(file.string().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> copy(raw, &sqlite3_close);
  sqlite3_stmt* st = nullptr;
  // Joins the header to its lines, so the count of 2 shows that the whole booking is in the copy
  // and not just its first row.
  ASSERT_EQ(sqlite3_prepare_v2(copy.get(),
                               "SELECT t.description, COUNT(l.line_nr) FROM transactions t "
                               "JOIN transaction_lines l ON l.company_id = t.company_id AND "
                               "l.transaction_id = t.id WHERE t.company_id = 'default' "
                               "GROUP BY t.id",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "Kasstorting");
  EXPECT_EQ(sqlite3_column_int64(st, 1), 2);
  // The statement has to be finalized before `copy` goes out of scope, because `sqlite3_close`
  // refuses to close a connection that still has one open.
  sqlite3_finalize(st);

  add_user("clerk", {{"default", "Boekhouder"}}, {"default"});
  EXPECT_EQ(send("GET", "/api/v1/companies/backup", session_headers(add_session("clerk"))).status,
            403);
}

TEST_F(CompaniesTest, SqlDumpLoadsBackWithTheSameRows) {
  // Two values that are hard to write as SQL text: an apostrophe, which must be doubled, and the
  // bytes FF 41. FF can't occur in UTF-8, so the dump has to write that text as a hex literal with
  // a cast.
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type, category) "
      "VALUES ('default', '1000', 'O''Brien kas', 'Balance', CAST(X'FF41' AS TEXT))");
  auto r = as_admin("GET", "/api/v1/companies/backup-sql");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/sql; charset=utf-8");
  EXPECT_NE(r.body.find("'O''Brien kas'"), std::string::npos);
  EXPECT_NE(r.body.find("CAST(X'FF41' AS TEXT)"), std::string::npos);
  // `COMMIT;` and its newline are 8 characters, so the last match must start 8 before the end. A
  // dump that was cut short, or had anything after the commit, fails here.
  EXPECT_EQ(r.body.rfind("COMMIT;\n"), r.body.size() - 8);

  const auto file = dir_ / "restored.db";
  sqlite3* raw = nullptr;
  // Opens a new, empty database file; the schema as well as the rows must come from the dump.
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> restored(raw, &sqlite3_close);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(restored.get(), r.body.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << (err ? err : "");
  // Every table holds the same rows as the live database.
  auto tables = db().query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(tables);
  // Attaching the live file gives one connection both databases, as `main` and `live`, so a single
  // statement can compare them.
  ASSERT_EQ(sqlite3_exec(restored.get(),
                         ("ATTACH '" + (dir_ / "tallvane.db").string() + "' AS live").c_str(),
                         nullptr, nullptr, &err),
            SQLITE_OK)
      << (err ? err : "");
  for (const storage::Row& t : *tables) {
    const std::string name = t.str(0);
    // Counts the rows found on one side only, in both directions. A row missing from the restored
    // table gives 0 + 1 = 1, and a row with a changed value gives 1 + 1 = 2; equal contents give
    // 0.
    const std::string sql = "SELECT (SELECT COUNT(*) FROM (SELECT * FROM main.\"" + name +
                            "\" EXCEPT SELECT * FROM live.\"" + name +
                            "\")) + (SELECT COUNT(*) FROM (SELECT * FROM live.\"" + name +
                            "\" EXCEPT SELECT * FROM main.\"" + name + "\"))";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(restored.get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << name << ": " << sqlite3_errmsg(restored.get());
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), 0) << name;
    sqlite3_finalize(st);
  }
}

}  // namespace
}  // namespace tallvane::api::testing

namespace tallvane::api::testing {
namespace {

TEST_F(CompaniesTest, TypedInTextsOverTheirBoundAreRefusedNamingTheField) {
  // The update cases below need a company that exists, so that the length of the text is what
  // decides the answer.
  ASSERT_EQ(as_admin("POST", "/api/v1/companies", R"({"id":"lang","name":"Lang BV"})").status, 200);
  const std::string huge(1'000'000, 'x');
  // Code points count, not bytes: 999 letters of two bytes each fit.
  std::string fits;
  // The two bytes C3 A9 are one letter in UTF-8. The text is thus 1998 bytes long but 999 code
  // points, exactly at the bound.
  for (int i = 0; i < 999; ++i) fits += "\xC3\xA9";
  // An empty `field` marks a request that must succeed. The city of 1000 letters is one over the
  // bound, and the name of a million is far over it, for creation and update alike.
  struct Case {
    std::string method, target, body;
    int status;
    std::string field;
  } cases[] = {
      {"POST", "/api/v1/companies", R"({"id":"nieuw","name":")" + huge + R"("})", 400, "name"},
      {"PUT", "/api/v1/companies/lang?company_id=lang", R"({"name":")" + huge + R"("})", 400,
       "name"},
      {"PUT", "/api/v1/companies/lang?company_id=lang",
       R"({"city":")" + std::string(1000, 'a') + R"("})", 400, "city"},
      {"PUT", "/api/v1/companies/lang?company_id=lang", R"({"name":")" + fits + R"("})", 200, ""},
  };
  for (const Case& c : cases) {
    auto r = as_admin(c.method, c.target, c.body);
    // Only the first 300 bytes of the answer are printed, so a failure can't flood the log if the
    // huge text comes back in it.
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body.substr(0, 300);
    if (c.field.empty()) continue;
    const json body = json::parse(r.body);
    EXPECT_EQ(body["error_key"], "error.text_too_long") << r.body.substr(0, 300);
    EXPECT_EQ(body["error_params"]["field"], c.field);
    EXPECT_EQ(body["error_params"]["max"], "999");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'nieuw'"), 0);
  // `LENGTH` counts characters for a text value, not bytes, so 999 shows that the name was stored
  // whole.
  EXPECT_EQ(count("SELECT LENGTH(name) FROM companies WHERE id = 'lang'"), 999);
}

}  // namespace
}  // namespace tallvane::api::testing
