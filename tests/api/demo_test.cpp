// The demo administration through the real server: a first load, a second
// load that adds nothing, a wipe, the template held once across
// companies, and the refusals of the seeding route.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Each test sends requests to the seeding route as one administrator, then compares the numbers in
// the answer with the rows in the database. The two can differ: the answer counts what this load
// added, the tables show what the company holds in total.
class DemoTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The role is held in `default` alone, yet the tests seed demo, acme and beta with this
    // session, because the right to seed is looked up in `default` and not in the company named in
    // the body.
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    start();
  }
  // Hands back the raw response without checking it, so the same helper serves loads that succeed
  // and bodies that are refused.
  http::ClientResponse seed(const std::string& body) {
    return send("POST", "/api/v1/demo/seed", session_headers(admin_), body);
  }
  // "accounts journals relations transactions templates" of an answer.
  static std::string counts(const http::ClientResponse& r) {
    // Needs an answer with all five numbers: j is const, so a missing key is not created on
    // reading.
    const json j = json::parse(r.body);
    return std::to_string(j["accounts"].get<int>()) + " " +
           std::to_string(j["journals"].get<int>()) + " " +
           std::to_string(j["relations"].get<int>()) + " " +
           std::to_string(j["transactions"].get<int>()) + " " +
           std::to_string(j["templates"].get<int>());
  }
  std::string admin_;
};

TEST_F(DemoTest, LoadsTwiceWithoutDuplicates) {
  // The spaces around the id are trimmed and the unknown key is ignored: the answer and the
  // company row both say `demo`.
  auto first = seed(R"({"company_id":" demo ","other":1})");
  ASSERT_EQ(first.status, 200) << first.body;
  // Compared as text, so the order of the keys counts as well as the values.
  EXPECT_EQ(first.body,
            R"({"status":"seeded","company_id":"demo","accounts":9,"journals":4,"relations":4,)"
            R"("transactions":9,"templates":1})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'demo' AND "
                  "name = 'Demo Administratie VOF'"),
            1);

  // A second load finds everything, bookings included, and adds nothing; a
  // load after a wipe stores the set once again.
  struct Case {
    const char* table;
    // Rows the company must hold after either load. The 21 transaction lines are checked only
    // here, as the answer has no field for them.
    std::int64_t rows;
  } cases[] = {{"ledger_accounts", 9}, {"journals", 4},           {"relations", 4},
               {"transactions", 9},    {"transaction_lines", 21}, {"booking_templates", 1}};
  // The order matters: the plain load must meet the books of the first one to add nothing, and the
  // wipe must have something to clear. Both end with the same rows, so only the summary tells them
  // apart.
  const std::pair<std::string, std::string> loads[] = {
      {R"({"company_id":"demo"})", "0 0 0 0 0"},
      {R"({"company_id":"demo","wipe_existing":true})", "9 4 4 9 1"},
  };
  for (const auto& [body, summary] : loads) {
    auto again = seed(body);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(counts(again), summary) << body;
    for (const Case& c : cases) {
      // A table name cannot be bound as an SQL parameter, so it is joined into the text from the
      // fixed list above.
      EXPECT_EQ(
          count(std::string("SELECT COUNT(*) FROM ") + c.table + " WHERE company_id = 'demo'"),
          c.rows)
          << body << " " << c.table;
    }
  }

  // Every booking balances and is dated in the current UTC year.
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT transaction_id, "
                  "SUM(CASE debit_credit WHEN 'Debit' THEN CAST(amount AS REAL) "
                  "ELSE -CAST(amount AS REAL) END) AS d FROM transaction_lines "
                  "WHERE company_id = 'demo' GROUP BY transaction_id) WHERE abs(d) > 0.0001"),
            0);
  auto booking = db().query_one(
      "SELECT t.date, t.fiscal_year, t.period_number, t.journal_id, l.relation_id, l.doc_ref, "
      "l.invoice_ref FROM transactions t JOIN transaction_lines l ON l.company_id = t.company_id "
      "AND l.transaction_id = t.id WHERE t.company_id = 'demo' "
      "AND t.description = 'CUST-001 factuur 2025-001' AND l.line_nr = 1");
  // Both the outer result and the row inside it must be present before the double dereference
  // below.
  ASSERT_TRUE(booking && *booking);
  EXPECT_EQ((**booking).str(0), "2025-02-15");
  EXPECT_EQ((**booking).int64(1), 2025);
  EXPECT_EQ((**booking).int64(2), 2);
  EXPECT_EQ((**booking).str(3), "VERKOOP");
  EXPECT_EQ((**booking).str(4), "CUST-001");
  EXPECT_EQ((**booking).str(5), "INV-001");
  EXPECT_EQ((**booking).str(6), "INV-001");
  auto tpl = db().query_one(
      "SELECT lines, next_run_date, is_recurring, recurrence_interval, recurring_day "
      "FROM booking_templates WHERE id = 'tpl-saas-parisian'");
  ASSERT_TRUE(tpl && *tpl);
  // The lines are stored as JSON text, with amounts as strings, so key order and the two decimals
  // are part of the check. One debit and one credit of 50.00 keep the template in balance.
  EXPECT_EQ((**tpl).str(0),
            R"([{"account_id":"40200","description":"Parisian Cloud SaaS","amount":"50.00",)"
            R"("debit_credit":"Debit","relation_id":"SUP-EU-001"},{"account_id":"16010",)"
            R"("description":"Parisian Cloud SaaS","amount":"50.00","debit_credit":"Credit",)"
            R"("relation_id":"SUP-EU-001"}])");
  EXPECT_EQ((**tpl).str(1), "2025-06-16");
  EXPECT_EQ((**tpl).int64(2), 1);
  EXPECT_EQ((**tpl).str(3), "monthly");
  EXPECT_EQ((**tpl).int64(4), 1);
}

TEST_F(DemoTest, WipeRemovesTheBooksFirst) {
  // Account 40200 is also in the demo set, 7777 is not. Both must exist before the first load.
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('acme', '40200', 'Eigen omschrijving', 'ProfitLoss'), "
      "('acme', '7777', 'Geen demo', 'ProfitLoss')");
  auto kept = seed(R"({"company_id":"acme"})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  // Eight of the nine accounts are added: 40200 is already there and keeps its own description.
  EXPECT_EQ(counts(kept), "8 4 4 9 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme' AND id = '40200' "
                  "AND description = 'Eigen omschrijving'"),
            1);
  // Seeding leaves the name `acme` on this company and does not give it the demo name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme' AND name = 'acme'"), 1);

  // Another company gets its own books but not the template, whose id is taken.
  auto other = seed(R"({"company_id":"beta"})");
  EXPECT_EQ(counts(other), "9 4 4 9 0");

  auto wiped = seed(R"({"company_id":"acme","wipe_existing":true})");
  ASSERT_EQ(wiped.status, 200) << wiped.body;
  // Nine accounts now, not eight, since the wipe also took the company's own 40200. The template
  // counts as 1 again because the wipe freed its id.
  EXPECT_EQ(counts(wiped), "9 4 4 9 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme' AND id = '7777'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 9);
  // The wipe is limited to the company named: beta keeps its nine bookings.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'beta'"), 9);
}

TEST_F(DemoTest, DefaultCompanyAndRefusals) {
  // Without a company_id the load goes to `default`.
  auto r = seed("{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["company_id"], "default");
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'default' AND "
                  "name = 'Mijn Administratie'"),
            1);

  // admin.settings counts only in company `default`.
  add_user("local", {{"acme", "Admin"}, {"default", "Boekhouder"}}, {"acme", "default"});
  struct Case {
    http::Headers headers;
    std::string body;
    int status;
    std::string key;
  } cases[] = {
      {session_headers(add_session("local")), R"({"company_id":"acme"})", 403,
       "error.access_denied.admin_only"},
      {session_headers(add_session("local")), "{}", 403, "error.access_denied.admin_only"},
  };
  for (const Case& c : cases) {
    auto res = send("POST", "/api/v1/demo/seed", c.headers, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(json::parse(res.body)["error"], c.key) << res.body;
  }
  // Valid JSON, but an array and not an object. It is sent by the administrator, so the 422
  // concerns the body and not the access.
  EXPECT_EQ(seed("[1]").status, 422);
  // The refused request for acme left no bookings behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 0);
}

}  // namespace
}  // namespace tallvane::api::testing
