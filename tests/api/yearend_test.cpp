// The year-end close and status through the real server, on a small ledger:
// the result booking, a balanced opening booking in the next year with dates
// that follow the fiscal year, reruns, and the refusal of an opening booking
// that would not balance (the rest of the close stands).
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "storage/periods_repo.hpp"
#include "storage/transactions_repo.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// The amount is written without a sign; the side tells which way it goes.
struct YearEndLine {
  std::string account;
  std::string amount;
  storage::DebitCredit side;
};

// Starts the server over a small chart of accounts for company "default". Tests write their
// bookings straight to the database and then drive the close and status through HTTP as an
// administrator.
class YearEndTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    // The close moves the year's result from 99998 to 99997. The ProfitLoss accounts make up that
    // result and are not carried into the next year; the Balance accounts are.
    const char* accounts[][3] = {
        {"0500", "Eigen vermogen", "Balance"},
        {"1000", "Kas", "Balance"},
        {"1300", "Debiteuren", "Balance"},
        {"4000", "Kosten", "ProfitLoss"},
        {"8000", "Omzet", "ProfitLoss"},
        {"99997", "Resultaat vorig jaar", "Balance"},
        {"99998", "Resultaat lopend jaar", "Balance"},
    };
    for (const auto& a : accounts) {
      // Replacing lets an account that is already in the chart take the description and type given
      // here instead of failing as a duplicate.
      exec(
          "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES ('default', ?1, ?2, ?3)",
          {std::string(a[0]), std::string(a[1]), std::string(a[2])});
    }
    start();
  }

  // Stores a booking through the repository and not through the API, so nothing here asks whether
  // the lines balance. One test relies on that to store a one-sided booking.
  void book(const std::string& date, std::vector<YearEndLine> lines, std::int32_t year = 2024) {
    storage::Transaction t;
    t.company_id = "default";
    t.journal_id = "MEMO";
    // Later statements find a booking by this text, as the depreciation test does with "Boeking
    // 2024-12-31".
    t.description = "Boeking " + date;
    t.date = *core::Date::parse(date);
    // The year is the caller's and is not worked out from the date. 2024-01-02 therefore belongs
    // to 2024 even in the test whose fiscal year starts in April.
    t.fiscal_year = year;
    t.period_number = 1;
    std::int64_t nr = 0;
    for (const YearEndLine& l : lines) {
      storage::TransactionLine line;
      // Numbered from 1 in the order given, the order in which lines_of reads lines back.
      line.line_nr = ++nr;
      line.account_id = l.account;
      line.amount = *core::Decimal::parse(l.amount);
      line.debit_credit = l.side;
      line.effective_date = t.date;
      line.description = t.description;
      t.lines.push_back(line);
    }
    auto id = storage::insert_transaction(db(), t);
    // A failed assertion leaves just this helper; the test itself goes on with the failure
    // recorded.
    ASSERT_TRUE(id) << id.error().display();
  }

  // Leaves 1000 at 5000.00 - 400.00 = 4600.00 debit, 1300 at 1000.00 debit and 0500 at 5000.00
  // credit. The profit is 1000.00 - 400.00 = 600.00, and the expected closings below are built on
  // these figures.
  void small_ledger() {
    using enum storage::DebitCredit;
    book("2024-01-02", {{"1000", "5000.00", Debit}, {"0500", "5000.00", Credit}});
    book("2024-03-10", {{"1300", "1000.00", Debit}, {"8000", "1000.00", Credit}});
    book("2024-05-20", {{"4000", "400.00", Debit}, {"1000", "400.00", Credit}});
  }

  // Closes 2024, the year that book() uses by default. The query must bring its own question mark.
  http::ClientResponse close(const std::string& query = "") {
    return send("POST", "/api/v1/yearend/2024/close" + query, session_headers(admin_));
  }

  // "account side amount" of a booking's lines, in line order.
  std::vector<std::string> lines_of(std::int64_t id) {
    // Amounts come back as the stored text, so the expected strings also fix the two decimals. A
    // failed query is recorded and gives an empty list.
    std::vector<std::string> out;
    auto rows = db().query(
        "SELECT account_id || ' ' || debit_credit || ' ' || amount FROM transaction_lines "
        "WHERE company_id = 'default' AND transaction_id = ?1 ORDER BY line_nr",
        {id});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.str(0));
    }
    return out;
  }

  std::string admin_;
};

TEST_F(YearEndTest, ClosesYearWithResultAndBalancedOpening) {
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) "
      "VALUES ('default', 'fiscal_year_start_month', '4')");
  {
    // The periods are made after the start month is set, because their dates depend on it.
    auto r = storage::ensure_fiscal_periods(db(), "default", 2024);
    ASSERT_TRUE(r);
  }
  small_ledger();
  auto r = close();
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  EXPECT_EQ(j["status"], "closed");
  EXPECT_EQ(j["net_result"], "600.00");
  EXPECT_EQ(j["next_year"], 2025);
  EXPECT_EQ(j["opening_balance_generated"], true);
  // Kept to check that the rerun points to the same booking and does not make a second one.
  const std::int64_t memo = j["result_booking_id"];
  // A profit is debited to the result account and credited to equity: 1000.00 of sales less 400.00
  // of costs.
  EXPECT_EQ(lines_of(memo),
            (std::vector<std::string>{"99998 Debit 600.00", "99997 Credit 600.00"}));

  // Dates follow the fiscal year that starts in April.
  auto memo_row = db().query_one(
      "SELECT date, period_number, description FROM transactions WHERE id = ?1", {memo});
  // Two levels are checked: the query ran, and it found a row.
  ASSERT_TRUE(memo_row && *memo_row);
  // Fiscal year 2024 runs from April 2024 to the end of March 2025, so its last day lies in the
  // next calendar year.
  EXPECT_EQ((**memo_row).str(0), "2025-03-31");
  EXPECT_EQ((**memo_row).int64(1), 12);
  EXPECT_EQ((**memo_row).str(2), "Year-end closing 2024 - result to equity");
  auto opening = db().query_one(
      "SELECT id, date, period_number, fiscal_year, journal_id FROM transactions "
      "WHERE description = 'Opening balance 2025'");
  ASSERT_TRUE(opening && *opening);
  EXPECT_EQ((**opening).str(1), "2025-04-01");
  // Period 0 sets the opening apart from the twelve ordinary periods of the year, which are
  // numbered from 1.
  EXPECT_EQ((**opening).int64(2), 0);
  EXPECT_EQ((**opening).int64(3), 2025);
  EXPECT_EQ((**opening).str(4), "BEGIN");
  // Accounts 4000 and 8000 are gone and their result stands on 99997. The closing line on 99998 is
  // left out as well. Debit 4600.00 + 1000.00 equals credit 5000.00 + 600.00.
  EXPECT_EQ(lines_of((**opening).int64(0)),
            (std::vector<std::string>{"0500 Credit 5000.00", "1000 Debit 4600.00",
                                      "1300 Debit 1000.00", "99997 Credit 600.00"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'default' AND id = 'BEGIN' "
                  "AND journal_type = 'Opening'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'default' "
                  "AND fiscal_year = 2024 AND status = 'Closed'"),
            12);
  // The close also creates the periods of the year that follows and leaves them open.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'default' "
                  "AND fiscal_year = 2025 AND status = 'Open'"),
            12);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM audit_log WHERE action = 'year_close' AND entity_id = "
            "'2024' AND details = 'Result: 600.00; memo-reused: false; opening-reused: false'"),
      1);

  // A rerun books nothing and reuses what the first close wrote.
  auto again = close();
  ASSERT_EQ(again.status, 200) << again.body;
  const json k = json::parse(again.body);
  EXPECT_EQ(k["status"], "already_closed");
  EXPECT_EQ(k["reused_memo"], true);
  EXPECT_EQ(k["reused_opening"], true);
  EXPECT_EQ(k["result_booking_id"], memo);
  EXPECT_EQ(k["opening_balance_generated"], false);
  // Three bookings of the small ledger, the result booking and the opening.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"), 5);

  auto status = send("GET", "/api/v1/yearend/status", session_headers(admin_));
  ASSERT_EQ(status.status, 200) << status.body;
  // Compared as text, which fixes the order of the fields too. The opening booking touches no
  // ProfitLoss account, so 2025 still has a result of "0".
  EXPECT_EQ(status.body,
            R"({"years":[{"year":2024,"open_periods":0,"closed_periods":12,"is_closed":true,)"
            R"("net_result":"600.00"},{"year":2025,"open_periods":12,"closed_periods":0,)"
            R"("is_closed":false,"net_result":"0"}]})");
}

TEST_F(YearEndTest, LossSkipAndLaterOpening) {
  using enum storage::DebitCredit;
  book("2024-02-01", {{"4000", "80.00", Debit}, {"1000", "80.00", Credit}});
  // No periods were made beforehand in this test; the close has to manage without them.
  auto first = close("?skip_opening_balance=true");
  ASSERT_EQ(first.status, 200) << first.body;
  const json j = json::parse(first.body);
  EXPECT_EQ(j["status"], "closed");
  EXPECT_EQ(j["net_result"], "-80.00");
  EXPECT_EQ(j["opening_balance_generated"], false);
  // With a loss the two accounts change sides and the amount stays positive: the minus sign
  // appears in net_result alone. The debit line comes first here as it does for a profit.
  EXPECT_EQ(lines_of(j["result_booking_id"]),
            (std::vector<std::string>{"99997 Debit 80.00", "99998 Credit 80.00"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE fiscal_year = 2025"), 0);

  // Closing again without the skip adds the opening that was left out, while the result booking is
  // reused. The status is "already_closed" even though this run did write something.
  auto second = close();
  ASSERT_EQ(second.status, 200) << second.body;
  const json k = json::parse(second.body);
  EXPECT_EQ(k["status"], "already_closed");
  EXPECT_EQ(k["reused_memo"], true);
  EXPECT_EQ(k["opening_balance_generated"], true);
  auto opening = db().query_one(
      "SELECT id, date FROM transactions WHERE description = 'Opening balance 2025'");
  ASSERT_TRUE(opening && *opening);
  // No start month is set here, and the new year begins in January.
  EXPECT_EQ((**opening).str(1), "2025-01-01");
  // An account goes to the side its balance is on: the cash account, overdrawn by the costs, opens
  // with a credit.
  EXPECT_EQ(lines_of((**opening).int64(0)),
            (std::vector<std::string>{"1000 Credit 80.00", "99997 Debit 80.00"}));

  // A value that is not understood is refused and not taken for false, which would book an opening
  // the caller may not want. The year in the path is held to the same strictness.
  EXPECT_EQ(close("?skip_opening_balance=yes").status, 400);
  EXPECT_EQ(send("POST", "/api/v1/yearend/abc/close", session_headers(admin_)).status, 400);
}

// Without an opening booking the next balance sheet carries the closed year's
// lines, but not the closing booking's line on the result account: the year's
// profit and loss it stands for is not carried either, and the result is in
// equity already. A booking of its own on the result account is carried.
TEST_F(YearEndTest, NextBalanceSheetLeavesTheClosingLineOnTheResultAccountBehind) {
  using enum storage::DebitCredit;
  small_ledger();
  book("2024-06-01", {{"99998", "50.00", Debit}, {"1000", "50.00", Credit}});
  auto r = close("?skip_opening_balance=true");
  ASSERT_EQ(r.status, 200) << r.body;
  // 2025 has no bookings of its own, so every figure in this report is carried over from 2024.
  auto bs = send("GET", "/api/v1/reports/balance-sheet?fiscal_year=2025", session_headers(admin_));
  ASSERT_EQ(bs.status, 200) << bs.body;
  const json j = json::parse(bs.body);
  // Account 1000 stands at 5000.00 - 400.00 - 50.00 = 4550.00. In the ledger 99998 holds 650.00
  // debit after the close, 50.00 of its own and 600.00 from the result booking; just the 50.00
  // appears.
  EXPECT_EQ(j["assets"].dump(),
            R"([{"account_id":"1000","description":"Kas","amount":"4550.00"},)"
            R"({"account_id":"1300","description":"Debiteuren","amount":"1000.00"},)"
            R"({"account_id":"99998","description":"Resultaat lopend jaar","amount":"50.00"}])");
  EXPECT_EQ(j["liabilities"].dump(),
            R"([{"account_id":"0500","description":"Eigen vermogen","amount":"5000.00"},)"
            R"({"account_id":"99997","description":"Resultaat vorig jaar","amount":"600.00"}])");
  // Both sides come to 5600.00. Carrying the closing line too would put the assets 600.00 higher.
  EXPECT_EQ(j["total_assets"], j["total_liabilities"]);
}

TEST_F(YearEndTest, ResultAccountWithABookingOfItsOwnCarriesThatBooking) {
  using enum storage::DebitCredit;
  small_ledger();
  // The result account carries a booking of its own: that is carried forward,
  // the result booking's line on it is not (the result is already in equity).
  book("2024-06-01", {{"99998", "50.00", Debit}, {"1000", "50.00", Credit}});
  auto r = close();
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  EXPECT_EQ(j["opening_balance_generated"], true);
  // The field reads null when the opening was booked; the test after this one shows what it holds
  // otherwise.
  EXPECT_EQ(j["opening_balance_refused"], nullptr);
  auto opening =
      db().query_one("SELECT id FROM transactions WHERE description = 'Opening balance 2025'");
  ASSERT_TRUE(opening && *opening);
  // The opening has the same balances that the balance sheet shows when the opening is skipped:
  // debit 4550.00 + 1000.00 + 50.00 against credit 5000.00 + 600.00.
  EXPECT_EQ(
      lines_of((**opening).int64(0)),
      (std::vector<std::string>{"0500 Credit 5000.00", "1000 Debit 4550.00", "1300 Debit 1000.00",
                                "99997 Credit 600.00", "99998 Debit 50.00"}));
}

TEST_F(YearEndTest, AnOpeningThatWouldNotBalanceIsRefusedAloneWithItsReason) {
  using enum storage::DebitCredit;
  ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "default", 2024));
  small_ledger();
  // A booking that does not balance (stored past the checks).
  book("2024-06-01", {{"1000", "50.00", Debit}});
  auto r = close();
  // A refused opening does not make the request fail; the caller has to look at the two opening
  // fields to learn of it.
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  EXPECT_EQ(j["status"], "closed");
  EXPECT_EQ(j["net_result"], "600.00");
  EXPECT_EQ(j["opening_balance_generated"], false);
  // The extra 50.00 brings account 1000 to 4650.00, which with 1300 makes 5650.00 debit. The
  // credit side is 5000.00 + 600.00. The parameters repeat the figures of the message, so a client
  // need not take the text apart.
  EXPECT_EQ(j["opening_balance_refused"].dump(),
            R"({"error":"Opening balance 2025 not booked: debit 5650.00 != credit 5600.00",)"
            R"("error_key":"error.not_balanced",)"
            R"("error_params":{"debit":"5650.00","credit":"5600.00"}})");
  // The rest of the close stands: the result booking, the closed year and
  // the next year's periods.
  EXPECT_EQ(lines_of(j["result_booking_id"]),
            (std::vector<std::string>{"99998 Debit 600.00", "99997 Credit 600.00"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'default' "
                  "AND fiscal_year = 2024 AND status = 'Closed'"),
            12);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE fiscal_year = 2025"), 12);
  // None of the refused opening is stored, not even the lines that could be carried.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE fiscal_year = 2025"), 0);
}

TEST_F(YearEndTest, ResultAndCapitalAccountsOutsideTheChartKeepTheirLines) {
  small_ledger();
  // The close still books on both accounts, but their type can no longer be looked up in the
  // chart.
  exec("DELETE FROM ledger_accounts WHERE id IN ('99997', '99998')");
  auto r = close();
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  EXPECT_EQ(j["opening_balance_generated"], true) << r.body;
  EXPECT_EQ(j["opening_balance_refused"], nullptr);
  auto opening =
      db().query_one("SELECT id FROM transactions WHERE description = 'Opening balance 2025'");
  ASSERT_TRUE(opening && *opening);
  // The same opening as with a full chart. Were the line on 99997 dropped for want of a type,
  // debit 5600.00 would face credit 5000.00 and the opening would be refused.
  EXPECT_EQ(lines_of((**opening).int64(0)),
            (std::vector<std::string>{"0500 Credit 5000.00", "1000 Debit 4600.00",
                                      "1300 Debit 1000.00", "99997 Credit 600.00"}));
}

TEST_F(YearEndTest, ReadOnlyUserCannotClose) {
  add_user("clerk", {{"default", "Boekhouder"}}, {"default"});
  // Takes the one permission away from the group, so the clerk keeps access to the company but may
  // not manage its ledger.
  exec(
      "DELETE FROM group_permissions WHERE permission_key = 'ledger.manage' AND group_id IN "
      "(SELECT id FROM groups WHERE company_id = 'default' AND name = 'Boekhouder')");
  auto r = send("POST", "/api/v1/yearend/2024/close", session_headers(add_session("clerk")));
  // A missing permission gives 400 with its own error key, unlike the 403 for a company the user
  // has no access to, which the checklist tests show.
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json::parse(r.body)["error_key"], "error.permission_denied");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
}

TEST_F(YearEndTest, UnreadableStoredAmountRefusesTheCloseAndWritesNothing) {
  small_ledger();
  // The text is no number and sits on the cost account, so the result cannot be worked out.
  // Counting it as zero would give a profit of 1000.00 instead of 600.00.
  exec("UPDATE transaction_lines SET amount = 'veel' WHERE account_id = '4000'");
  auto r = close();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(json::parse(r.body)["error_key"], "error.storage");
  // The status works out the same result per year and fails in the same way, where it could have
  // shown a wrong figure.
  EXPECT_EQ(send("GET", "/api/v1/yearend/status", session_headers(admin_)).status, 500);
  // The three bookings of the small ledger and no result booking. Together with the periods below
  // this shows that the close stopped before it wrote anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'default' "
                  "AND status = 'Closed'"),
            0);
}

// Builds on the year-end fixture for its server, chart and administrator, and adds shorthands for
// reading the 2024 checklist and changing one of its steps.
class ChecklistTest : public YearEndTest {
 protected:
  json checklist(const std::string& query = "") {
    auto r = send("GET", "/api/v1/yearend/2024/checklist" + query, session_headers(admin_));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // Gives JSON null when the list has no step with this key.
  json step(const json& list, const std::string& key) {
    for (const auto& s : list["steps"]) {
      if (s["key"] == key) return s;
    }
    return nullptr;
  }
  http::ClientResponse put_step(const std::string& key, const std::string& body,
                                http::Headers headers = {}) {
    // Without headers the request is the administrator's; a test passes its own to act as another
    // user or with an API key.
    if (headers.empty()) headers = session_headers(admin_);
    return send("PUT", "/api/v1/yearend/2024/checklist/" + key, std::move(headers), body);
  }
};

TEST_F(ChecklistTest, FreshYearShowsNineOpenSteps) {
  const json j = checklist();
  EXPECT_EQ(j["year"], 2024);
  // The part that is the same for each step as long as nobody has touched it: no tick, no user, no
  // mark and no notes.
  const std::string open_entry =
      R"("completed_at":null,"completed_by":null,"completed_by_name":null,"marked_na":false,)"
      R"("notes":null,)";
  std::string expected = R"({"year":2024,"steps":[)";
  // The tail is what the server finds out by itself. True means nothing is pending, false that
  // something is still to be done, and null that it gives no verdict. A year without periods
  // counts as not closed, although 0 of 0 are.
  const std::pair<const char*, const char*> steps[] = {
      {"bank_imported", R"(true,"auto_detail":{"pending":0})"},
      {"invoices_booked", R"(true,"auto_detail":{"pending":0})"},
      {"inventory", R"(null,"auto_detail":null)"},
      {"private_drawings", R"(null,"auto_detail":{"account_balance":"0"})"},
      {"depreciation", R"(null,"auto_detail":{"no_assets":true})"},
      {"prepayments", R"(null,"auto_detail":null)"},
      {"vat_returns_filed", R"(false,"auto_detail":{"quarters_filed":0,"months_filed":0})"},
      {"annual_report_approved", R"(null,"auto_detail":null)"},
      {"periods_closed", R"(false,"auto_detail":{"closed":0,"total":0})"},
  };
  bool first = true;
  for (const auto& [key, tail] : steps) {
    if (!first) expected += ",";
    first = false;
    expected +=
        R"({"key":")" + std::string(key) + R"(",)" + open_entry + R"("auto_status":)" + tail + "}";
  }
  expected += "]}";
  EXPECT_EQ(j.dump(), expected);
}

TEST_F(ChecklistTest, AutomaticFiguresFollowTheBooks) {
  using enum storage::DebitCredit;
  // One of the three lines counts: the second is dated in 2025 and the third is booked already.
  // The mailbox below likewise has one message pending and one processed.
  exec(
      "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
      "status, dedup_hash) VALUES ('default', '2024-03-01', '10.00', 'Debit', 'unbooked', 'a'), "
      "('default', '2025-01-02', '10.00', 'Debit', 'unbooked', 'b'), "
      "('default', '2024-03-02', '10.00', 'Debit', 'booked', 'c')");
  exec(
      "INSERT INTO mailbox_messages (company_id, imap_uid, received_at, status) VALUES "
      "('default', 1, '2024-05-01 10:00:00', 'pending'), "
      "('default', 2, '2024-05-02 10:00:00', 'processed')");
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('default', '4400', 'Afschrijvingen', 'ProfitLoss'), "
      "('default', '4410', 'Afschrijving auto', 'ProfitLoss'), "
      "('default', '21000', 'Privé', 'Balance')");
  // The third asset has the method "none" and does not depreciate, so the step counts two assets
  // and not three.
  exec(
      "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price, "
      "depreciation_method, expense_account_id) VALUES "
      "('fa1', 'default', 'Laptop', '2023-02-01', '1500.00', 'linear', '4400'), "
      "('fa2', 'default', 'Auto', '2024-02-01', '20000.00', 'linear', '4410'), "
      "('fa3', 'default', 'Grond', '2020-01-01', '50000.00', 'none', '4420')");
  book("2024-12-31", {{"4400", "300.00", Debit}, {"1000", "300.00", Credit}});
  book("2024-07-01", {{"21000", "100.00", Debit}, {"1000", "100.00", Credit}});
  // Brings the balance to 100.00 - 30.5 = 69.50. The amount with one decimal shows that the
  // balance is worked out as a number and written with two.
  book("2024-08-01", {{"1000", "30.5", Debit}, {"21000", "30.5", Credit}});
  for (int q = 1; q <= 3; ++q) {
    exec(
        "INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number) "
        "VALUES ('default', 2024, 'quarter', ?1)",
        {std::int64_t{q}});
  }
  ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "default", 2024));
  ASSERT_TRUE(storage::close_fiscal_year_periods(db(), "default", 2024));
  // All twelve were closed just above; opening the last again gives the 11 of 12 expected below.
  exec("UPDATE fiscal_periods SET status = 'Open' WHERE fiscal_year = 2024 AND period_number = 12");

  json j = checklist();
  // A null status beside a filled detail, as for the private drawings, means that the server shows
  // the figure and leaves the judgement to the user.
  struct Case {
    const char* key;
    json status;
    json detail;
  } cases[] = {
      {"bank_imported", false, json::parse(R"({"pending":1})")},
      {"invoices_booked", false, json::parse(R"({"pending":1})")},
      // Both assets depreciate in 2024 and the year is not posted: a booking
      // on an expense account is no posting.
      {"depreciation", false, json::parse(R"({"assets_total":2,"assets_missing_depreciation":2})")},
      {"private_drawings", nullptr, json::parse(R"({"account_balance":"69.50"})")},
      {"vat_returns_filed", false, json::parse(R"({"quarters_filed":3,"months_filed":0})")},
      {"periods_closed", false, json::parse(R"({"closed":11,"total":12})")},
  };
  for (const Case& c : cases) {
    const json s = step(j, c.key);
    EXPECT_EQ(s["auto_status"], c.status) << c.key;
    EXPECT_EQ(s["auto_detail"], c.detail) << c.key;
  }

  // The year's posting in the memorial journal, whoever made it, holds them all.
  exec(
      "UPDATE transactions SET description = 'afschrijving 2024 met de hand' "
      "WHERE description = 'Boeking 2024-12-31'");
  // The booking from the start of the test is the posting now that its description says so.
  // Account 4410 of the second asset has no line in it, yet that asset is no longer missing: the
  // posting counts for the year as a whole.
  EXPECT_EQ(step(checklist(), "depreciation")["auto_detail"],
            json::parse(R"({"assets_total":2,"assets_missing_depreciation":0})"));

  exec(
      "INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number) "
      "VALUES ('default', 2024, 'quarter', 4)");
  exec("UPDATE fiscal_periods SET status = 'Closed' WHERE fiscal_year = 2024");
  j = checklist();
  // With the fourth quarter filed and the last period closed, both steps turn true without anyone
  // ticking them.
  EXPECT_EQ(step(j, "vat_returns_filed")["auto_status"], true);
  EXPECT_EQ(step(j, "periods_closed")["auto_status"], true);

  // A count that cannot be read is unknown, never "done".
  exec("DROP TABLE bank_staging_lines");
  j = checklist();
  EXPECT_TRUE(step(j, "bank_imported")["auto_status"].is_null());
  EXPECT_TRUE(step(j, "bank_imported")["auto_detail"]["pending"].is_null());
  // One figure that cannot be read does not spoil the list: the other steps still get their
  // answer.
  EXPECT_EQ(step(j, "invoices_booked")["auto_status"], false);
  // Nor is a balance with an amount that does not read.
  exec("UPDATE transaction_lines SET amount = 'x' WHERE account_id = '21000' AND amount = '30.5'");
  EXPECT_TRUE(step(checklist(), "private_drawings")["auto_detail"]["account_balance"].is_null());
}

// A year from May overlaps five calendar quarters, 2025 Q2 to 2026 Q2: the
// step passes with the five filed and fails with any one of them withdrawn.
TEST_F(ChecklistTest, AYearFromMayIsFiledWithItsFiveOverlappingQuarters) {
  put_setting("default", "fiscal_year_start_month", "5");
  clock_.set(*core::Timestamp::parse_rfc3339("2026-08-01T12:00:00+00:00"));  // 2026 Q2 has ended
  // The clock has moved fourteen months on from the fixture's 1 June 2025, so the administrator
  // signs in again at the new time.
  admin_ = add_session("boss");
  const std::pair<int, int> quarters[] = {{2025, 2}, {2025, 3}, {2025, 4}, {2026, 1}, {2026, 2}};
  // Here fiscal_year carries the calendar year of the quarter: 2026 Q1 falls in the book year 2025
  // but is filed under 2026.
  for (const auto& [year, quarter] : quarters) {
    auto r = send(
        "POST", "/api/v1/vat/return-status", session_headers(admin_),
        json{{"fiscal_year", year}, {"period_type", "quarter"}, {"period_number", quarter}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Asks for 2025 itself, since the checklist() helper is tied to 2024.
  const auto vat_step = [&] {
    auto r = send("GET", "/api/v1/yearend/2025/checklist", session_headers(admin_));
    EXPECT_EQ(r.status, 200) << r.body;
    return step(json::parse(r.body), "vat_returns_filed");
  };
  json s = vat_step();
  EXPECT_EQ(s["auto_status"], true);
  EXPECT_EQ(s["auto_detail"], json::parse(R"({"quarters_filed":5,"months_filed":0})"));
  // The two outer quarters overlap the year only in part: 2025 Q2 with May and June, 2026 Q2 with
  // April alone. Their absence must count as much as that of a full quarter.
  for (const auto& [year, quarter] : {quarters[0], quarters[4]}) {
    SCOPED_TRACE(std::to_string(year) + " Q" + std::to_string(quarter));
    const std::string period = "fiscal_year=" + std::to_string(year) +
                               "&period_type=quarter&period_number=" + std::to_string(quarter);
    ASSERT_EQ(send("DELETE", "/api/v1/vat/return-status?" + period, session_headers(admin_)).status,
              200);
    s = vat_step();
    EXPECT_EQ(s["auto_status"], false);
    EXPECT_EQ(s["auto_detail"], json::parse(R"({"quarters_filed":4,"months_filed":0})"));
    // Filed again before the next round, so that one quarter at a time is missing and the count is
    // 4 in both rounds.
    ASSERT_EQ(
        send("POST", "/api/v1/vat/return-status", session_headers(admin_),
             json{{"fiscal_year", year}, {"period_type", "quarter"}, {"period_number", quarter}}
                 .dump())
            .status,
        200);
  }
  EXPECT_EQ(vat_step()["auto_status"], true);
}

TEST_F(ChecklistTest, StepsAreTickedMarkedAndAnnotated) {
  auto ticked = put_step("inventory", R"({"completed":true,"notes":"Geteld op 31-12"})");
  ASSERT_EQ(ticked.status, 200) << ticked.body;
  // The time is the fixture's clock and not the machine's, which is why it can be compared as
  // text.
  EXPECT_EQ(ticked.body,
            R"({"step_key":"inventory","completed_at":"2025-06-01 12:00:00","completed_by":"boss",)"
            R"("completed_by_name":"User boss","marked_na":false,"notes":"Geteld op 31-12"})");
  const json listed = step(checklist(), "inventory");
  EXPECT_EQ(listed["completed_by_name"], "User boss");
  EXPECT_EQ(listed["notes"], "Geteld op 31-12");

  // The cases run on one and the same step and each starts from what the one before left, so their
  // order matters. The empty notes of the second case, for instance, are what the third still
  // shows: an empty text is stored as such and does not become null.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      // Not applicable clears the tick; notes stay when not given.
      {R"({"marked_na":true})",
       R"({"step_key":"inventory","completed_at":null,"completed_by":null,)"
       R"("completed_by_name":null,"marked_na":true,"notes":"Geteld op 31-12"})"},
      // Ticking wins over not applicable in one body.
      {R"({"completed":true,"marked_na":true,"notes":""})",
       R"({"step_key":"inventory","completed_at":"2025-06-01 12:00:00","completed_by":"boss",)"
       R"("completed_by_name":"User boss","marked_na":false,"notes":""})"},
      {R"({"completed":false})",
       R"({"step_key":"inventory","completed_at":null,"completed_by":null,)"
       R"("completed_by_name":null,"marked_na":false,"notes":""})"},
  };
  for (const Case& c : cases) {
    auto r = put_step("inventory", c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    EXPECT_EQ(r.body, c.expected) << c.body;
  }

  // An API-key request ticks without a user.
  auto keyed =
      put_step("prepayments", R"({"completed":true})", key_headers(add_api_key("boss", "default")));
  ASSERT_EQ(keyed.status, 200) << keyed.body;
  // The key was made for "boss", yet the tick does not carry that name.
  EXPECT_TRUE(json::parse(keyed.body)["completed_by"].is_null());

  // Step keys are matched to the letter: the capital makes this an unknown step, and no row is
  // stored under it.
  auto bad = put_step("Inventory", R"({"completed":true})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["error_key"], "error.invalid_step_key");
  EXPECT_EQ(count("SELECT COUNT(*) FROM year_end_checklist WHERE step_key = 'Inventory'"), 0);

  // Without access to the company the step is refused and nothing is written.
  add_user("clerk", {{"beta", "Boekhouder"}}, {"beta"});
  // The company in the body decides which checklist is meant. The clerk belongs to "beta" and asks
  // for "acme".
  auto denied = put_step("inventory", R"({"company_id":"acme","completed":true})",
                         session_headers(add_session("clerk")));
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM year_end_checklist WHERE company_id = 'acme'"), 0);
}

}  // namespace
}  // namespace tallvane::api::testing
