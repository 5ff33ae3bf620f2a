// The ledger-account module through the real server: listing with filters,
// sorting and pages; reading; creating, changing and deleting with the
// refusal texts, the `ledger.manage` key, the body's company and the approval
// step; and an account's balance and posted entries over a small ledger.
#include <gtest/gtest.h>

#include "approvals/seam.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Sends ledger-account requests as three users and compares the answers, often to the exact text,
// with rows in the database. Accounts and bookings are mostly inserted straight into the tables,
// which lets a test set up states such as unposted or one-sided bookings without passing the
// server's checks. The server already runs when a test begins, and each test adds its own rows.
// The approval step is set through a free function outside the fixture, so it has to be cleared
// when a test ends.
class LedgerApiTest : public ApiTest {
 protected:
  // The boss is Admin in both companies, while the clerk and the robot belong to acme only. That
  // makes default a foreign company for those two and leaves the group as the only difference
  // between them.
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("robot", {{"acme", "Api"}}, {"acme"});
    admin_ = add_session("boss");
    clerk_ = add_session("clerk");
    robot_ = add_session("robot");
    start();
  }
  // The step would otherwise stay set for the next test. One of the steps used here refers to a
  // vector local to its test, so it must not be called after that test has ended, which could also
  // be early, at a failed assertion.
  void TearDown() override {
    tallvane::approvals::set_entity_approval_step(nullptr);
    ApiTest::TearDown();
  }

  // Inserts the row directly, so neither the permission nor the approval step is involved. Without
  // a category the column is NULL, not an empty text.
  void account(const std::string& company, const std::string& id, const std::string& desc,
               const std::string& type, std::optional<std::string> category = std::nullopt) {
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type, category) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        {company, id, desc, type,
         category ? storage::Value(*category) : storage::Value(storage::Null{})});
  }
  // A booking with one line per (account, amount, side); period = month.
  void booking(const std::string& company, std::int64_t id, const std::string& date, int year,
               int period, bool posted,
               std::vector<std::tuple<std::string, std::string, std::string>> lines,
               std::optional<std::string> base_amount = std::nullopt) {
    // Year and period are given apart from the date and are not derived from it. Debit and credit
    // are not compared either, so a booking may have one side only.
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date, is_posted) VALUES (?1, ?2, 'MEM', ?3, ?4, ?5, ?6, ?7)",
        {company, id, "Boeking " + std::to_string(id), std::int64_t{period}, std::int64_t{year},
         date, std::int64_t{posted ? 1 : 0}});
    std::int64_t nr = 1;
    // Lines are numbered from 1 in the order given and all take the booking's date. A base amount
    // goes to the first line only; the other lines keep NULL there.
    for (const auto& [acct, amount, side] : lines) {
      exec(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, debit_credit, base_amount) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          {company, id, nr, acct, date, "Regel " + std::to_string(nr), amount, side,
           base_amount && nr == 1 ? storage::Value(*base_amount)
                                  : storage::Value(storage::Null{})});
      ++nr;
    }
  }
  std::string admin_, clerk_, robot_;
};

// Builds the request body for creating and changing. It leaves out category and rgs_code, which
// matters for a change: those fields then become null in the stored account.
std::string body_of(const std::string& company, const std::string& id, const std::string& desc,
                    const std::string& type = "Balance") {
  json j = {{"company_id", company}, {"id", id}, {"description", desc}, {"account_type", type}};
  return j.dump();
}

// The account in acme is the control: it must be missing from every list of default and be the
// only one when acme is asked for.
TEST_F(LedgerApiTest, ListsWithFiltersSortingAndPages) {
  account("default", "1000", "Kas", "Balance", "Liquide middelen");
  account("default", "1100", "Bank", "Balance", "Liquide middelen");
  account("default", "4000", "Inkoop 10", "ProfitLoss", "Inkoop");
  account("default", "8000", "Omzet", "ProfitLoss");
  account("acme", "9999", "Elders", "Balance");

  auto all = as(admin_, "GET", "/api/v1/ledger");
  ASSERT_EQ(all.status, 200) << all.body;
  json j = json::parse(all.body);
  EXPECT_EQ(j["total"], 4);
  EXPECT_EQ(j["page"], 1);
  EXPECT_EQ(j["per_page"], 100);
  // The JSON type keeps the order of the fields, so this comparison fixes their order as well as
  // their values, including null for a code that is not set.
  EXPECT_EQ(j["items"][0].dump(),
            R"({"company_id":"default","id":"1000","description":"Kas","account_type":"Balance",)"
            R"("category":"Liquide middelen","rgs_code":null})");

  // The total counts all matches, not the rows on the page: page 2 with 3 per page holds only
  // 8000, yet the total is 4. An unknown filter or direction is ignored rather than refused, so
  // "balance" filters nothing and "DESC" sorts upwards. A search covers id and description: 10
  // finds 1000, 1100 and "Inkoop 10". %25 arrives as a percent sign and matches every account,
  // though none contains one.
  struct Case {
    const char* query;
    std::vector<std::string> ids;
    int total;
  } cases[] = {
      {"account_type=B", {"1000", "1100"}, 2},
      {"account_type=P", {"4000", "8000"}, 2},
      {"account_type=balance", {"1000", "1100", "4000", "8000"}, 4},
      {"search=10", {"1000", "1100", "4000"}, 3},
      {"search=%25", {"1000", "1100", "4000", "8000"}, 4},
      {"category=Inkoop", {"4000"}, 1},
      {"sort_by=description", {"1100", "4000", "1000", "8000"}, 4},
      {"sort_dir=desc", {"8000", "4000", "1100", "1000"}, 4},
      {"sort_dir=DESC", {"1000", "1100", "4000", "8000"}, 4},
      {"page=2&per_page=3", {"8000"}, 4},
      {"page=%2B2&per_page=3", {"8000"}, 4},
      {"per_page=0", {}, 4},
      {"page=9", {}, 4},
      {"company_id=acme", {"9999"}, 1},
  };
  for (const Case& c : cases) {
    auto r = as(admin_, "GET", std::string("/api/v1/ledger?") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    json page = json::parse(r.body);
    std::vector<std::string> ids;
    for (const auto& item : page["items"]) ids.push_back(item["id"]);
    // The ids are compared in order, so each case tests the sorting along with the filter.
    EXPECT_EQ(ids, c.ids) << c.query;
    EXPECT_EQ(page["total"], c.total) << c.query;
  }
  // Numbers that cannot be read are refused, in contrast to the unknown filters above: a word, a
  // negative number, an empty value and a parameter given twice.
  for (const char* bad : {"page=abc", "page=-1", "page=", "page=1&page=2"}) {
    auto r = as(admin_, "GET", std::string("/api/v1/ledger?") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
  }
}

// The id exists in acme only. Reading it in default must give 404, not the account of the other
// company.
TEST_F(LedgerApiTest, ReadsOneAccountPerCompany) {
  account("acme", "1000", "Kas", "Balance");
  auto found = as(admin_, "GET", "/api/v1/ledger/get?id=1000&company_id=acme");
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(json::parse(found.body)["description"], "Kas");
  auto other = as(admin_, "GET", "/api/v1/ledger/get?id=1000");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body,
            R"({"error":"LedgerAccount '1000' not found","error_key":"error.not_found",)"
            R"("error_params":{"entity":"LedgerAccount","id":"1000"}})");
  // A missing id is answered like an unknown one, with 404.
  EXPECT_EQ(as(admin_, "GET", "/api/v1/ledger/get").status, 404);
}

TEST_F(LedgerApiTest, CreatesAndRefusesWithTheTexts) {
  // The blanks around the id are kept, both in the answer and in the table. They are part of the
  // id, so later requests have to send them too.
  auto made = as(admin_, "POST", "/api/v1/ledger", body_of("default", " 1000 ", "Kas"));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, R"({"status":"created","id":" 1000 "})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE id = ' 1000 ' AND category IS NULL "
                  "AND rgs_code IS NULL"),
            1);

  // In the first case both fields are blank and the message about the id wins, so the id is
  // checked first. Spaces or a tab alone count as empty, although blanks around other text are
  // stored. The account type is case-sensitive here: "balance" gives 422, while the list filter
  // merely ignores it.
  struct Case {
    std::string body;
    int status;
    std::string contains;
  } cases[] = {
      {body_of("default", "  ", " "), 400, R"("error":"Account ID cannot be empty")"},
      {body_of("default", "2000", "\t"), 400, R"("error":"Account description cannot be empty")"},
      {body_of("default", " 1000 ", "Kas"), 409, R"("error_key":"error.already_exists")"},
      {body_of("default", "3000", "X", "balance"), 422, "unknown variant `balance`"},
      {R"({"company_id":"default","id":"3000","description":"X"})", 422,
       "missing field `account_type`"},
      // Nobody holds a key in a company that does not exist.
      {body_of("ghost", "3000", "X"), 400, R"("error_key":"error.permission_denied")"},
  };
  for (const Case& c : cases) {
    auto r = as(admin_, "POST", "/api/v1/ledger", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }
  // Same id in another company is its own account.
  EXPECT_EQ(as(admin_, "POST", "/api/v1/ledger", body_of("acme", " 1000 ", "Kas")).status, 200);
  // One account per company: the first one made and its namesake in acme. The refused requests
  // added nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts"), 2);
}

TEST_F(LedgerApiTest, ChangesNeedTheKeyAndTheBodysCompany) {
  // The body names a company the clerk may not use.
  auto foreign = as(clerk_, "POST", "/api/v1/ledger", body_of("default", "1", "X"));
  // A company the user may not enter gives 403. A missing key within an allowed company gives 400,
  // as the robot's requests below show.
  EXPECT_EQ(foreign.status, 403);
  EXPECT_NE(foreign.body.find(R"("error":"error.access_denied.company")"), std::string::npos);
  // The Api group holds no ledger.manage.
  auto no_key = as(robot_, "POST", "/api/v1/ledger?company_id=acme", body_of("acme", "1", "X"));
  EXPECT_EQ(no_key.status, 400);
  EXPECT_NE(no_key.body.find("error.permission_denied"), std::string::npos) << no_key.body;
  account("acme", "1", "X", "Balance");
  // Deleting asks for the same key as creating. The row count after it shows that the refusal came
  // before the change.
  EXPECT_EQ(as(robot_, "DELETE", "/api/v1/ledger/delete?id=1&company_id=acme").status, 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme'"), 1);
  // The clerk's group does hold the key, so the same kind of request succeeds in the clerk's own
  // company.
  auto ok = as(clerk_, "POST", "/api/v1/ledger?company_id=acme", body_of("acme", "2", "Y"));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(LedgerApiTest, UpdatesAndDeletesExistingAccountsOnly) {
  account("default", "1000", "Kas", "Balance", "Liquide middelen");
  auto changed = as(admin_, "PUT", "/api/v1/ledger/update",
                    body_of("default", "1000", "Kas groot", "ProfitLoss"));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"status":"updated"})");
  // A change replaces the whole account. The category "Liquide middelen" was not in the body and
  // is now null, so a caller must send every field it wants to keep.
  EXPECT_EQ(json::parse(as(admin_, "GET", "/api/v1/ledger/get?id=1000").body).dump(),
            R"({"company_id":"default","id":"1000","description":"Kas groot",)"
            R"("account_type":"ProfitLoss","category":null,"rgs_code":null})");

  // Changing an unknown id gives 404 and does not create the account.
  auto missing = as(admin_, "PUT", "/api/v1/ledger/update", body_of("default", "7777", "X"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("LedgerAccount '7777' not found"), std::string::npos);
  EXPECT_EQ(as(admin_, "DELETE", "/api/v1/ledger/delete?id=7777").status, 404);

  auto gone = as(admin_, "DELETE", "/api/v1/ledger/delete?id=1000");
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"status":"deleted"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts"), 0);
}

// The refusal counts lines, not bookings: one in the first and two in the second make 3. The
// second booking is unposted and lies in an older year, yet it blocks the deletion just the same.
TEST_F(LedgerApiTest, RefusesToDeleteAnAccountThatBookingLinesUse) {
  account("default", "1000", "Kas", "Balance");
  account("default", "8000", "Omzet", "ProfitLoss");
  booking("default", 1, "2024-03-01", 2024, 3, true,
          {{"1000", "10.00", "Debit"}, {"8000", "10.00", "Credit"}});
  booking("default", 2, "2023-03-01", 2023, 3, false,
          {{"1000", "5.00", "Debit"}, {"1000", "5.00", "Credit"}});
  auto r = as(admin_, "DELETE", "/api/v1/ledger/delete?id=1000");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Cannot delete account '1000': 3 transaction lines reference it",)"
                    R"("error_key":"error.validation","error_params":{}})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE id = '1000'"), 1);
}

// The step is a callback that each change passes before it is stored. The test swaps in two of
// them: one that holds the change and one that fails.
TEST_F(LedgerApiTest, ApprovalStepHoldsOnlyValidChanges) {
  std::vector<tallvane::approvals::EntityChangeRequest> seen;
  // Records what it is given and answers that the change is held. The vector is captured by
  // reference, so it has to outlive the use of this step.
  tallvane::approvals::set_entity_approval_step(
      [&seen](storage::Pool&, const tallvane::approvals::EntityChangeRequest& r) {
        seen.push_back(r);
        return tallvane::approvals::EntityApprovalOutcome::held("pc_1");
      });
  auto held = as(admin_, "POST", "/api/v1/ledger", body_of("default", "1000", "Kas"));
  // A held change still answers 200. The body tells it apart from a stored one, and the table
  // stays empty.
  ASSERT_EQ(held.status, 200);
  EXPECT_EQ(held.body, R"({"status":"pending_approval","pending_change_id":"pc_1"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts"), 0);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].entity_type, "ledger_account");
  EXPECT_EQ(seen[0].operation, "create");
  // A new account has no entity id yet; the id it will get is found only in the payload.
  EXPECT_FALSE(seen[0].entity_id);
  // The request did not name category or rgs_code, but the payload has both as null. It is built
  // from the account as read, not copied from the request body.
  EXPECT_EQ(seen[0].payload,
            R"({"company_id":"default","id":"1000","description":"Kas","account_type":"Balance",)"
            R"("category":null,"rgs_code":null})");

  // Invalid changes are refused before the step, never held.
  EXPECT_EQ(as(admin_, "POST", "/api/v1/ledger", body_of("default", " ", "Kas")).status, 400);
  EXPECT_EQ(as(admin_, "PUT", "/api/v1/ledger/update", body_of("default", "404", "X")).status, 404);
  // The held request stored nothing, so the account is inserted directly here. The deletion can
  // then be refused for its booking line rather than as unknown.
  account("default", "1000", "Kas", "Balance");
  booking("default", 1, "2024-03-01", 2024, 3, true, {{"1000", "1.00", "Debit"}});
  EXPECT_EQ(as(admin_, "DELETE", "/api/v1/ledger/delete?id=1000").status, 400);
  // Still one entry: the blank id, the unknown account and the account in use never reached the
  // step.
  EXPECT_EQ(seen.size(), 1U);

  // Replaces the first step. A step that fails must stop the change: the answer is 500 and the old
  // description stays.
  tallvane::approvals::set_entity_approval_step([](storage::Pool&, const tallvane::approvals::EntityChangeRequest&) {
    return tallvane::approvals::EntityApprovalOutcome::failed("load rules: disk I/O error");
  });
  auto failed = as(admin_, "PUT", "/api/v1/ledger/update", body_of("default", "1000", "Anders"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("error.storage"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE description = 'Kas'"), 1);
}

// Each booking is there to be counted or left out for one reason, so a wrong figure points to the
// rule that broke. The unposted 999.00 may appear nowhere, and the 7.00 only when 2024 is asked
// for.
TEST_F(LedgerApiTest, BalanceAndEntriesOverASmallLedger) {
  account("default", "1100", "Bank", "Balance");
  account("default", "8000", "Omzet", "ProfitLoss");
  booking("default", 1, "2025-01-10", 2025, 1, true,
          {{"1100", "100.00", "Debit"}, {"8000", "100.00", "Credit"}});
  booking("default", 2, "2025-04-02", 2025, 4, true,
          {{"8000", "250.00", "Debit"}, {"1100", "250.00", "Credit"}});
  booking("default", 3, "2025-02-01", 2025, 2, false, {{"1100", "999.00", "Debit"}});
  booking("default", 4, "2024-12-31", 2024, 12, true, {{"1100", "7.00", "Debit"}});
  // A foreign-currency line counts at its base amount in the balance.
  booking("default", 5, "2025-03-01", 2025, 3, true, {{"1100", "50.00", "Debit"}}, "45.5");

  // Without a year the figures are those of 2025: debit 100.00 + 45.50 = 145.50, credit 250.00,
  // and debit minus credit gives -104.50. The period limit includes period 3 itself, so the 45.50
  // stays and the credit of period 4 drops out. A known account without bookings in the year gives
  // zeros, not an error.
  struct Case {
    const char* query;
    const char* body;
  } cases[] = {
      {"id=1100",
       R"({"account_id":"1100","description":"Bank","account_type":"Balance","debit":"145.50",)"
       R"("credit":"250.00","balance":"-104.50"})"},
      {"id=1100&up_to_period=3",
       R"({"account_id":"1100","description":"Bank","account_type":"Balance","debit":"145.50",)"
       R"("credit":"0","balance":"145.50"})"},
      {"id=1100&fiscal_year=2024",
       R"({"account_id":"1100","description":"Bank","account_type":"Balance","debit":"7.00",)"
       R"("credit":"0","balance":"7.00"})"},
      {"id=8000&fiscal_year=2023",
       R"({"account_id":"8000","description":"Omzet","account_type":"ProfitLoss","debit":"0",)"
       R"("credit":"0","balance":"0"})"},
  };
  for (const Case& c : cases) {
    auto r = as(admin_, "GET", std::string("/api/v1/ledger/balance?") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  EXPECT_EQ(as(admin_, "GET", "/api/v1/ledger/balance?id=4444").status, 404);

  auto entries = as(admin_, "GET", "/api/v1/ledger/entries?id=1100");
  ASSERT_EQ(entries.status, 200) << entries.body;
  json e = json::parse(entries.body);
  // Three of the five bookings on the account remain, since the unposted one and the one from 2024
  // are left out.
  EXPECT_EQ(e["total"], 3);
  EXPECT_EQ(e["per_page"], 100);
  ASSERT_EQ(e["items"].size(), 3U);
  EXPECT_EQ(e["items"][0].dump(),
            R"({"transaction_id":1,"line_nr":1,"journal_id":"MEM","date":"2025-01-10",)"
            R"("tx_description":"Boeking 1","description":"Regel 1","amount":"100.00",)"
            R"("debit_credit":"Debit","relation_id":null,"doc_ref":null})");
  // Booking 5 comes second because the entries follow the date, not the id: 10 January, 1 March, 2
  // April. Its amount is the booked 50.00, where the balance used the base amount 45.5.
  EXPECT_EQ(e["items"][1]["transaction_id"], 5);
  EXPECT_EQ(e["items"][1]["amount"], "50.00");
  EXPECT_EQ(e["items"][2]["transaction_id"], 2);

  json paged =
      json::parse(as(admin_, "GET", "/api/v1/ledger/entries?id=1100&page=2&per_page=2").body);
  // With two entries per page the second page holds the last one, and the total remains 3.
  ASSERT_EQ(paged["items"].size(), 1U);
  EXPECT_EQ(paged["items"][0]["transaction_id"], 2);
  EXPECT_EQ(paged["total"], 3);
  json none = json::parse(as(admin_, "GET", "/api/v1/ledger/entries?id=nope").body);
  // An unknown account gives an empty list here, while the balance of an unknown account gives
  // 404.
  EXPECT_EQ(none["total"], 0);
  EXPECT_TRUE(none["items"].empty());
}

}  // namespace
}  // namespace tallvane::api::testing
