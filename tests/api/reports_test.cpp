// The financial reports through the real server: a small company booked in a
// fresh database with figures worked out by hand, date ranges that narrow the
// lines, base-currency amounts, access and query refusals, the year comparison,
// the annual accounts that nest five reports, and a generated ledger of 10,000
// bookings over more than 10,000 accounts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// One line of a booking for `book`. Amounts are text and are stored as given, so a test can also
// store one that does not read. The optional members come last, so most lines need three values; a
// relation without a base amount needs `std::nullopt` in between.
struct ReportLn {
  std::string account;
  std::string amount;
  std::string side;
  // The amount in base currency. Left out it is stored as NULL, and the reports then count
  // `amount` itself.
  std::optional<std::string> base = std::nullopt;
  // The relation that owes or is owed. Lines without one do not show up in debtors and creditors.
  std::optional<std::string> relation = std::nullopt;
};

// The tests write accounts and bookings straight into the tables and read them back through the
// report routes. So they can hold states such as an unreadable amount or an unbalanced booking.
class ReportsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("reader", {{"default", "Readonly"}}, {"default"});
    // A user without a group: signed in, but with no right to a report.
    add_user("nobody", {}, {"default"});
    admin_ = add_session("boss");
    start();
  }

  // Without a category the column is NULL, which the profit and loss report gives as null.
  void account(const std::string& id, const std::string& description, const std::string& type,
               std::optional<std::string> category = std::nullopt) {
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type, category) "
        "VALUES ('default', ?1, ?2, ?3, ?4)",
        {id, description, type,
         category ? storage::Value(*category) : storage::Value(storage::Null{})});
  }

  // Stores a booking and its lines in the order given, numbered from 1. It does not check that
  // debit equals credit. The period comes from the caller and not from the date, because an
  // opening booking is dated 1 January but has period 0.
  void book(std::int64_t id, const std::string& day, int period, const std::vector<ReportLn>& lines,
            bool posted = true) {
    // The fiscal year is the first four characters of the date: "2024-03-15" gives 2024. The date
    // must therefore start with a four-digit year.
    const int year = std::stoi(day.substr(0, 4));
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date, is_posted) VALUES ('default', ?1, 'MEM', 'b', ?2, ?3, ?4, ?5)",
        {id, std::int64_t{period}, std::int64_t{year}, day, std::int64_t{posted ? 1 : 0}});
    std::int64_t nr = 1;
    for (const ReportLn& l : lines) {
      exec(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, debit_credit, base_amount, relation_id) "
          "VALUES ('default', ?1, ?2, ?3, ?4, 'l', ?5, ?6, ?7, ?8)",
          {id, nr++, l.account, day, l.amount, l.side,
           l.base ? storage::Value(*l.base) : storage::Value(storage::Null{}),
           l.relation ? storage::Value(*l.relation) : storage::Value(storage::Null{})});
    }
  }

  // Equity 0500, bank 1100, debtors 1300, creditors 1600, rent 4300 and
  // revenue 8000, with bookings in 2024 (and noise that must not count).
  void small_company() {
    // The figures that follow from these bookings for 2024: bank 1000 - 750 = 250, debtors 1210 +
    // 460 = 1670, creditors 800, equity 1000, costs 750 + 800 = 1550, revenue 1210 + 460 = 1670.
    // The result is 120. A change to one booking moves the expected texts of several tests.
    account("0500", "Eigen vermogen", "Balance");
    account("1100", "Bank", "Balance");
    account("1300", "Debiteuren", "Balance");
    account("1600", "Crediteuren", "Balance");
    account("4300", "Huisvestingskosten", "ProfitLoss", "kosten");
    account("8000", "Omzet", "ProfitLoss");
    // Opening balance in period 0: counts.
    book(1, "2024-01-01", 0, {{"1100", "1000.00", "Debit"}, {"0500", "1000.00", "Credit"}});
    // Invoice in March 1210.00 (VAT left out for the sums: revenue 1210.00).
    book(2, "2024-03-15", 3, {{"1300", "1210.00", "Debit"}, {"8000", "1210.00", "Credit"}});
    // A USD invoice in May: 500.00 USD at 460.00 EUR.
    book(3, "2024-05-10", 5,
         {{"1300", "500.00", "Debit", "460.00"}, {"8000", "500.00", "Credit", "460.00"}});
    // Rent in June 750.00 paid from the bank.
    book(4, "2024-06-01", 6, {{"4300", "750.00", "Debit"}, {"1100", "750.00", "Credit"}});
    // Rent invoice in September 800.00 on account.
    book(5, "2024-09-01", 9, {{"4300", "800.00", "Debit"}, {"1600", "800.00", "Credit"}});
    // Not counted: an unposted booking and one of another year.
    book(6, "2024-07-01", 7, {{"4300", "99.00", "Debit"}, {"1100", "99.00", "Credit"}}, false);
    // Balances carry over from earlier years, yet these 55.00 do not reach the bank in the 2024
    // balance sheet: the opening booking has a line on 1100 and so restates it. The year
    // comparison does show them, under 2023.
    book(7, "2023-12-31", 12, {{"4300", "55.00", "Debit"}, {"1100", "55.00", "Credit"}});
  }

  // For requests that must succeed. It uses EXPECT because ASSERT does not compile in a function
  // that returns a value; after another status the error body is parsed and the later checks fail
  // on it.
  json get_ok(const std::string& target) {
    auto r = send("GET", target, session_headers(admin_));
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body);
  }

  std::string admin_;
};

TEST_F(ReportsTest, TrialBalanceOfTheYearInBaseCurrency) {
  small_company();
  // The whole year up to its last day, so the date cuts nothing off.
  const json tb = get_ok("/api/v1/reports/trial-balance?fiscal_year=2024&date=2024-12-31");
  // Balance is debit less credit, so accounts with a credit balance are negative. The USD invoice
  // counts for its 460.00: 1210.00 + 460.00 = 1670.00. A side without lines is "0", without
  // decimals. Both totals are 4220.00, as 1000 + 1670 + 1550 and as 1000 + 750 + 800 + 1670.
  EXPECT_EQ(
      tb.dump(),
      R"({"company_id":"default","date":"2024-12-31","lines":[)"
      R"({"account_id":"0500","description":"Eigen vermogen","account_type":"Balance",)"
      R"("debit":"0","credit":"1000.00","balance":"-1000.00"},)"
      R"({"account_id":"1100","description":"Bank","account_type":"Balance",)"
      R"("debit":"1000.00","credit":"750.00","balance":"250.00"},)"
      R"({"account_id":"1300","description":"Debiteuren","account_type":"Balance",)"
      R"("debit":"1670.00","credit":"0","balance":"1670.00"},)"
      R"({"account_id":"1600","description":"Crediteuren","account_type":"Balance",)"
      R"("debit":"0","credit":"800.00","balance":"-800.00"},)"
      R"({"account_id":"4300","description":"Huisvestingskosten","account_type":"ProfitLoss",)"
      R"("debit":"1550.00","credit":"0","balance":"1550.00"},)"
      R"({"account_id":"8000","description":"Omzet","account_type":"ProfitLoss",)"
      R"("debit":"0","credit":"1670.00","balance":"-1670.00"}],)"
      R"("total_debit":"4220.00","total_credit":"4220.00"})");
}

TEST_F(ReportsTest, BalanceSheetAndProfitLossAgreeOnTheResult) {
  small_company();
  const json bs = get_ok("/api/v1/reports/balance-sheet?fiscal_year=2024");
  EXPECT_EQ(bs["assets"].dump(),
            R"([{"account_id":"1100","description":"Bank","amount":"250.00"},)"
            R"({"account_id":"1300","description":"Debiteuren","amount":"1670.00"}])");
  // Liabilities are shown with the sign turned: equity is -1000.00 in the trial balance and
  // 1000.00 here.
  EXPECT_EQ(bs["liabilities"].dump(),
            R"([{"account_id":"0500","description":"Eigen vermogen","amount":"1000.00"},)"
            R"({"account_id":"1600","description":"Crediteuren","amount":"800.00"}])");
  // The result is not added to the liabilities. The gap of 1920 - 1800 = 120 is the `net_result`
  // of the profit and loss below.
  EXPECT_EQ(bs["total_assets"], "1920.00");
  EXPECT_EQ(bs["total_liabilities"], "1800.00");

  // Without `from` and `to` the report runs from 1 January to 31 December of the fiscal year.
  // Revenue, a credit balance, is shown as positive.
  const json pl = get_ok("/api/v1/reports/profit-loss?fiscal_year=2024");
  EXPECT_EQ(pl.dump(),
            R"({"company_id":"default","from_date":"2024-01-01","to_date":"2024-12-31",)"
            R"("revenue":[{"account_id":"8000","description":"Omzet","amount":"1670.00",)"
            R"("category":null}],)"
            R"("expenses":[{"account_id":"4300","description":"Huisvestingskosten",)"
            R"("amount":"1550.00","category":"kosten"}],)"
            R"("total_revenue":"1670.00","total_expenses":"1550.00","net_result":"120.00"})");
}

TEST_F(ReportsTest, ADateRangeShowsTheFiguresOfThatRange) {
  small_company();
  // Worked out: the second quarter has 460 of revenue and 750 of rent, so -290. From July there is
  // just the rent of 800, as the unposted 99 does not count. Up to 31 March the debits are 1000 on
  // the bank and 1210 on debtors, which are also the assets: 2210.
  struct Case {
    const char* target;
    const char* field;
    const char* expected;
  } cases[] = {
      // Second quarter: the USD invoice and the June rent only.
      {"/api/v1/reports/profit-loss?fiscal_year=2024&from=2024-04-01&to=2024-06-30", "net_result",
       "-290.00"},
      {"/api/v1/reports/profit-loss?fiscal_year=2024&from=2024-04-01&to=2024-06-30", "from_date",
       "2024-04-01"},
      // From July on: the September rent only.
      {"/api/v1/reports/profit-loss?fiscal_year=2024&from=2024-07-01", "net_result", "-800.00"},
      // As at 31 March: opening and the March invoice.
      {"/api/v1/reports/trial-balance?fiscal_year=2024&date=2024-03-31", "total_debit", "2210.00"},
      {"/api/v1/reports/balance-sheet?fiscal_year=2024&date=2024-03-31", "total_assets", "2210.00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_ok(c.target)[c.field], c.expected) << c.target;
  }
}

// A date that a report uses and that does not read is refused with its
// field, never replaced by the year's bounds or today.
TEST_F(ReportsTest, DatesThatDoNotReadAreRefused) {
  small_company();
  // Each row has one date that fails, and the route must name its field. Among them are a day that
  // February does not have, a month 13, the day written first, and an empty value, which is not
  // taken as an absent one.
  struct Case {
    const char* target;
    const char* field;
  } cases[] = {
      {"profit-loss?fiscal_year=2024&from=2024-02-30&to=2024-03-31", "from"},
      {"profit-loss?fiscal_year=2024&to=garbage", "to"},
      {"trial-balance?fiscal_year=2024&date=2024-13-01", "date"},
      {"balance-sheet?date=31-12-2024", "date"},
      {"balance-sheet?date=", "date"},
      {"annual-accounts?fiscal_year=2024&to=2024-12-32", "to"},
      {"annual-accounts?fiscal_year=2024&date=x", "date"},
  };
  for (const Case& c : cases) {
    // Sent directly and not through `get_ok`, which expects a 200.
    auto r = send("GET", std::string("/api/v1/reports/") + c.target, session_headers(admin_));
    EXPECT_EQ(r.status, 400) << c.target << ": " << r.body;
    const json j = json::parse(r.body);
    EXPECT_EQ(j["error_key"], "error.invalid_date") << c.target;
    EXPECT_EQ(j["error_params"]["field"], c.field) << c.target;
  }
}

TEST_F(ReportsTest, DefaultsToTheCurrentYearAndToday) {
  // Nothing is booked here, so the lines are an empty array and the total is a plain "0".
  const json tb = get_ok("/api/v1/reports/trial-balance");
  // Today comes from the fixture's clock, in local time, and not from the machine that runs the
  // test.
  const core::Date today = clock_.local_today();
  EXPECT_EQ(tb["company_id"], "default");
  EXPECT_EQ(tb["date"], today.to_string());
  EXPECT_EQ(tb["lines"].dump(), "[]");
  EXPECT_EQ(tb["total_debit"], "0");
  const json pl = get_ok("/api/v1/reports/profit-loss");
  EXPECT_EQ(pl["from_date"], std::to_string(today.year()) + "-01-01");
}

TEST_F(ReportsTest, RefusalsKeepTheirStatusAndKey) {
  small_company();
  // A year that is no number fails while the query is read. `rfind(text, 0)` finds the text just
  // at position 0, so this checks how the body begins.
  auto bad_year =
      send("GET", "/api/v1/reports/trial-balance?fiscal_year=abc", session_headers(admin_));
  EXPECT_EQ(bad_year.status, 400);
  EXPECT_EQ(bad_year.body.rfind("Failed to deserialize query string: ", 0), 0U) << bad_year.body;
  // A parameter given twice is refused, not settled by taking the first or the last.
  auto twice = send("GET", "/api/v1/reports/trial-balance?fiscal_year=2024&fiscal_year=2023",
                    session_headers(admin_));
  EXPECT_EQ(twice.status, 400);

  // Each route is asked three ways: signed in without rights gives a 400 that carries the
  // permission key, a read-only user may see the report, and no session at all gives 401.
  for (const char* path :
       {"trial-balance", "balance-sheet", "profit-loss", "debtors", "creditors"}) {
    const std::string target = std::string("/api/v1/reports/") + path + "?fiscal_year=2024";
    auto denied = send("GET", target, session_headers(add_session("nobody")));
    EXPECT_EQ(denied.status, 400) << path;
    EXPECT_NE(denied.body.find("error.permission_denied"), std::string::npos) << denied.body;
    auto allowed = send("GET", target, session_headers(add_session("reader")));
    EXPECT_EQ(allowed.status, 200) << path << ": " << allowed.body;
    EXPECT_EQ(send("GET", target).status, 401) << path;
  }
}

TEST_F(ReportsTest, AYearTheDateTypeCannotHoldIsAValidationError) {
  // 10000 reads as a number, so the query itself passes. The refusal comes when the report needs 1
  // January of that year as a date, hence another key than for `abc`.
  auto r = send("GET", "/api/v1/reports/profit-loss?fiscal_year=10000", session_headers(admin_));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("error.invalid_date"), std::string::npos) << r.body;
}

TEST_F(ReportsTest, DebtorsAndCreditorsInBaseCurrency) {
  // Names for DEB1 and CRED1 only; DEB2 gets lines but no row. The ledger accounts are not stored
  // in this test either, so these two reports must work from the lines alone.
  exec("INSERT INTO relations (company_id, id, name) VALUES ('default', 'DEB1', 'Jansen BV')");
  exec("INSERT INTO relations (company_id, id, name) VALUES ('default', 'CRED1', 'Pand BV')");
  // Jansen: invoiced 1210.00, paid 1000.00.
  book(1, "2024-03-15", 3,
       {{"1300", "1210.00", "Debit", std::nullopt, "DEB1"}, {"8000", "1210.00", "Credit"}});
  book(2, "2024-04-15", 4,
       {{"1100", "1000.00", "Debit"}, {"1300", "1000.00", "Credit", std::nullopt, "DEB1"}});
  // A USD invoice of 500.00 at 460.00 EUR to a relation whose row is gone.
  book(3, "2024-05-10", 5,
       {{"1300", "500.00", "Debit", "460.00", "DEB2"}, {"8000", "500.00", "Credit", "460.00"}});
  // Rent on account; an opening line without relation and an unposted one do not count.
  book(4, "2024-09-01", 9,
       {{"4300", "800.00", "Debit"}, {"1600", "800.00", "Credit", std::nullopt, "CRED1"}});
  // An opening on the debtors account without a relation: the total below stays 670.00 and does
  // not become 970.00.
  book(5, "2024-01-01", 0, {{"1300", "300.00", "Debit"}, {"0500", "300.00", "Credit"}});
  book(6, "2024-07-01", 7,
       {{"1300", "99.00", "Debit", std::nullopt, "DEB1"}, {"8000", "99.00", "Credit"}}, false);

  // DEB1 is 1210 - 1000 = 210 and DEB2 is the base amount of 460, together 670. A relation without
  // a row keeps its id and has null for its name, so its amount is not lost from the total.
  EXPECT_EQ(get_ok("/api/v1/reports/debtors?fiscal_year=2024").dump(),
            R"({"type":"debtors","fiscal_year":2024,"items":[)"
            R"({"relation_id":"DEB1","relation_name":"Jansen BV","debit":"1210.00",)"
            R"("credit":"1000.00","balance":"210.00"},)"
            R"({"relation_id":"DEB2","relation_name":null,"debit":"460.00","credit":"0",)"
            R"("balance":"460.00"}],"total_open":"670.00"})");
  // For creditors the balance is credit less debit, so an amount still to be paid is positive.
  EXPECT_EQ(get_ok("/api/v1/reports/creditors?fiscal_year=2024").dump(),
            R"({"type":"creditors","fiscal_year":2024,"items":[)"
            R"({"relation_id":"CRED1","relation_name":"Pand BV","debit":"0","credit":"800.00",)"
            R"("balance":"800.00"}],"total_open":"800.00"})");
  // The bookings are all of 2024, and a report on an earlier year leaves later lines out.
  EXPECT_EQ(get_ok("/api/v1/reports/debtors?fiscal_year=2023")["total_open"], "0");
  // A company's own pattern takes over from the default.
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) "
      "VALUES ('default', 'debtor_account_pattern', '16%')");
  // The pattern `16%` now selects account 1600 for the debtors report, which still takes debit
  // less credit: 0 - 800 = -800.
  EXPECT_EQ(get_ok("/api/v1/reports/debtors?fiscal_year=2024")["total_open"], "-800.00");
}

// Before any year-end close: the capital paid in last year and the invoice
// still unpaid at its end are in this year's balance sheet, debtors and aging;
// the payment this year settles the invoice instead of leaving a credit. An
// opening booking restates the accounts it holds a line on, and only those.
TEST_F(ReportsTest, BalancesAndOpenItemsCarryAcrossYears) {
  account("0500", "Eigen vermogen", "Balance");
  account("1000", "Kas", "Balance");
  account("1100", "Bank", "Balance");
  account("1300", "Debiteuren", "Balance");
  account("8000", "Omzet", "ProfitLoss");
  exec("INSERT INTO relations (company_id, id, name) VALUES ('default', 'DEB1', 'Jansen BV')");
  // Three bookings in 2024, and at first none in 2025, so what the 2025 reports show must have
  // been carried over.
  book(1, "2024-01-10", 1, {{"1100", "1000.00", "Debit"}, {"0500", "1000.00", "Credit"}});
  book(2, "2024-02-01", 2, {{"1000", "40.00", "Debit"}, {"8000", "40.00", "Credit"}});
  book(3, "2024-11-20", 11,
       {{"1300", "500.00", "Debit", std::nullopt, "DEB1"}, {"8000", "500.00", "Credit"}});

  // Each balance account carries its sum over: cash 40, bank 1000, debtors 500. The revenue of 540
  // is on a profit and loss account and does not show among the liabilities.
  const json bs = get_ok("/api/v1/reports/balance-sheet?fiscal_year=2025");
  EXPECT_EQ(bs["assets"].dump(),
            R"([{"account_id":"1000","description":"Kas","amount":"40.00"},)"
            R"({"account_id":"1100","description":"Bank","amount":"1000.00"},)"
            R"({"account_id":"1300","description":"Debiteuren","amount":"500.00"}])");
  EXPECT_EQ(bs["liabilities"].dump(),
            R"([{"account_id":"0500","description":"Eigen vermogen","amount":"1000.00"}])");
  // A year before the first booking shows nothing; as at a date, the lines up to it.
  EXPECT_EQ(get_ok("/api/v1/reports/balance-sheet?fiscal_year=2023")["total_assets"], "0");
  // The date may lie before the fiscal year asked for. Up to 30 June 2024 there are 1000 on the
  // bank and 40 in cash; the invoice of November comes later.
  EXPECT_EQ(
      get_ok("/api/v1/reports/balance-sheet?fiscal_year=2025&date=2024-06-30")["total_assets"],
      "1040.00");

  // The invoice of 2024 as it must show in 2025, with its debit and not just its balance.
  const std::string open_2025 =
      R"({"type":"debtors","fiscal_year":2025,"items":[{"relation_id":"DEB1",)"
      R"("relation_name":"Jansen BV","debit":"500.00","credit":"0","balance":"500.00"}],)"
      R"("total_open":"500.00"})";
  EXPECT_EQ(get_ok("/api/v1/reports/debtors?fiscal_year=2025").dump(), open_2025);
  // Aging must agree with the debtors report on which amounts are still open.
  const json aging = get_ok("/api/v1/reports/aging?fiscal_year=2025");
  ASSERT_EQ(aging["items"].size(), 1U);
  EXPECT_EQ(aging["totals"]["total"], "500.00");

  // Paid in 2025: settled in 2025, still open at the end of 2024.
  book(4, "2025-02-01", 2,
       {{"1100", "500.00", "Debit"}, {"1300", "500.00", "Credit", std::nullopt, "DEB1"}});
  // Debit 500 from 2024 and credit 500 from 2025 cancel out, and a relation with nothing open is
  // left out of the items.
  EXPECT_EQ(get_ok("/api/v1/reports/debtors?fiscal_year=2025").dump(),
            R"({"type":"debtors","fiscal_year":2025,"items":[],"total_open":"0"})");
  EXPECT_EQ(get_ok("/api/v1/reports/aging?fiscal_year=2025")["items"].size(), 0U);
  // Asked for 2024 the payment of February 2025 does not count yet, so the invoice is open.
  EXPECT_EQ(get_ok("/api/v1/reports/debtors?fiscal_year=2024")["total_open"], "500.00");

  // An opening in 2025 on the bank alone restates the bank, not the cash.
  book(5, "2025-01-01", 0, {{"1100", "900.00", "Debit"}, {"0500", "900.00", "Credit"}});
  // Bank: the opening of 900 takes the place of the 1000 from 2024, and the payment of 500 adds up
  // to 1400. Cash has no line in the opening and keeps its 40. Debtors stand at zero and drop out.
  const json after = get_ok("/api/v1/reports/balance-sheet?fiscal_year=2025");
  EXPECT_EQ(after["assets"].dump(),
            R"([{"account_id":"1000","description":"Kas","amount":"40.00"},)"
            R"({"account_id":"1100","description":"Bank","amount":"1400.00"}])");
  // Equity is also in the opening booking, so it is 900 and not 1000 + 900.
  EXPECT_EQ(after["liabilities"].dump(),
            R"([{"account_id":"0500","description":"Eigen vermogen","amount":"900.00"}])");
  // The trend opens with bank and cash together, under the same rule for a restated account: 900 +
  // 40 = 940.
  const json trend = get_ok("/api/v1/reports/liquidity-trend?fiscal_year=2025");
  EXPECT_EQ(trend["opening_balance"], "940.00");
}

TEST_F(ReportsTest, AgingSpreadsOpenAmountsOverTheirAge) {
  // Dates are counted back from the fixture's today, since an age depends on the day of asking.
  const core::Date today = clock_.local_today();
  const std::string year = std::to_string(today.year());
  auto ago = [&](int days) { return today.add_days(-days)->to_string(); };
  // The period is the month of the date, so a line that goes back 95 days gets the period that
  // belongs to it.
  auto period = [&](int days) { return static_cast<int>(today.add_days(-days)->month()); };
  exec("INSERT INTO relations (company_id, id, name) VALUES ('default', 'DEB1', 'Jansen BV')");
  // Only lines of the current year take part; keep every date inside it.
  const int old = today.day_of_year() > 100 ? 95 : 0;
  book(1, ago(0), period(0),
       {{"1300", "200.00", "Debit", std::nullopt, "DEB1"}, {"8000", "200.00", "Credit"}});
  // `old` is 95 when today is past day 100 of the year, else 0. On 1 June, day 152, it leads to
  // day 57, 26 February, still in the same year. The line counts for its base amount of 92, not
  // for 100.
  book(2, ago(old), period(old),
       {{"1300", "100.00", "Debit", "92.00", "DEB1"}, {"8000", "100.00", "Credit", "92.00"}});
  // A payment, booked today like the first invoice.
  book(3, ago(0), period(0),
       {{"1100", "50.00", "Debit"}, {"1300", "50.00", "Credit", std::nullopt, "DEB1"}});
  const json a = get_ok("/api/v1/reports/aging?fiscal_year=" + year);
  EXPECT_EQ(a["type"], "debtors");
  EXPECT_EQ(a["date"], today.to_string());
  ASSERT_EQ(a["items"].size(), 1U);
  EXPECT_EQ(a["items"][0]["relation_name"], "Jansen BV");
  // 200 + 92 - 50 = 242.
  EXPECT_EQ(a["items"][0]["total"], "242.00");
  EXPECT_EQ(a["totals"]["total"], "242.00");
  // The payment lowers the group of its own date and is not set against the oldest invoice: 200 -
  // 50 = 150 in the newest group, the full 92 in the oldest. With `old` at 0 the lines share one
  // date and there is no spread to check.
  if (old != 0) {
    EXPECT_EQ(a["totals"]["bucket_0_30"], "150.00");
    EXPECT_EQ(a["totals"]["bucket_90_plus"], "92.00");
  }
  // The lines are on 1300, which is no creditors account, so the list is empty and the groups are
  // "0".
  const json c = get_ok("/api/v1/reports/aging?type=creditors&fiscal_year=" + year);
  EXPECT_EQ(c["type"], "creditors");
  EXPECT_EQ(c["items"].size(), 0U);
  EXPECT_EQ(c["totals"]["bucket_61_90"], "0");
  // A type the report does not know is not refused; the answer repeats the word as it was given.
  EXPECT_EQ(get_ok("/api/v1/reports/aging?type=suppliers&fiscal_year=" + year)["type"],
            "suppliers");
  auto denied = send("GET", "/api/v1/reports/aging", session_headers(add_session("nobody")));
  EXPECT_EQ(denied.status, 400);
}

TEST_F(ReportsTest, ComparisonSetsTwoYearsSideBySide) {
  small_company();
  // The percentage is the difference over the balance of year 1, with its sign: 305 / -55 gives
  // -554.5 for the bank, although the balance went up. Extra decimals are dropped, not rounded:
  // 1495 / 55 is 2718.18 percent and is written 2718.1. When year 1 is zero there is nothing to
  // divide by and "0.0" is given. The columns hold each year's own lines, without balances from
  // before.
  EXPECT_EQ(
      get_ok("/api/v1/reports/comparison?year1=2023&year2=2024").dump(),
      R"({"type":"comparison","year1":2023,"year2":2024,"lines":[)"
      R"({"account_id":"0500","description":"Eigen vermogen","account_type":"Balance",)"
      R"("year1_debit":"0","year1_credit":"0","year1_balance":"0",)"
      R"("year2_debit":"0","year2_credit":"1000.00","year2_balance":"-1000.00",)"
      R"("difference":"-1000.00","percentage_change":"0.0"},)"
      R"({"account_id":"1100","description":"Bank","account_type":"Balance",)"
      R"("year1_debit":"0","year1_credit":"55.00","year1_balance":"-55.00",)"
      R"("year2_debit":"1000.00","year2_credit":"750.00","year2_balance":"250.00",)"
      R"("difference":"305.00","percentage_change":"-554.5"},)"
      R"({"account_id":"1300","description":"Debiteuren","account_type":"Balance",)"
      R"("year1_debit":"0","year1_credit":"0","year1_balance":"0",)"
      R"("year2_debit":"1670.00","year2_credit":"0","year2_balance":"1670.00",)"
      R"("difference":"1670.00","percentage_change":"0.0"},)"
      R"({"account_id":"1600","description":"Crediteuren","account_type":"Balance",)"
      R"("year1_debit":"0","year1_credit":"0","year1_balance":"0",)"
      R"("year2_debit":"0","year2_credit":"800.00","year2_balance":"-800.00",)"
      R"("difference":"-800.00","percentage_change":"0.0"},)"
      R"({"account_id":"4300","description":"Huisvestingskosten","account_type":"ProfitLoss",)"
      R"("year1_debit":"55.00","year1_credit":"0","year1_balance":"55.00",)"
      R"("year2_debit":"1550.00","year2_credit":"0","year2_balance":"1550.00",)"
      R"("difference":"1495.00","percentage_change":"2718.1"},)"
      R"({"account_id":"8000","description":"Omzet","account_type":"ProfitLoss",)"
      R"("year1_debit":"0","year1_credit":"0","year1_balance":"0",)"
      R"("year2_debit":"0","year2_credit":"1670.00","year2_balance":"-1670.00",)"
      R"("difference":"-1670.00","percentage_change":"0.0"}],)"
      R"("totals":{"year1_debit":"55.00","year1_credit":"55.00",)"
      R"("year2_debit":"4220.00","year2_credit":"4220.00"}})");
  // The same year twice: nothing changes, and no "-0.00" for a credit balance.
  const json same = get_ok("/api/v1/reports/comparison?year1=2024&year2=2024");
  // One line for each of the six accounts; without this check an empty list would pass the loop
  // below.
  ASSERT_EQ(same["lines"].size(), 6U);
  // Revenue is the telling case: -1670.00 less -1670.00, then divided by a negative balance, must
  // give zeros without a minus sign. The difference keeps its two decimals.
  for (const json& line : same["lines"]) {
    EXPECT_EQ(line["difference"], "0.00") << line.dump();
    EXPECT_EQ(line["percentage_change"], "0.0") << line.dump();
  }
}

TEST_F(ReportsTest, ComparisonDefaultsAndRefusals) {
  // The test clock stands in 2025.
  EXPECT_EQ(get_ok("/api/v1/reports/comparison").dump(),
            R"({"type":"comparison","year1":2024,"year2":2025,"lines":[],)"
            R"("totals":{"year1_debit":"0","year1_credit":"0","year2_debit":"0",)"
            R"("year2_credit":"0"}})");
  // -3 reads as a year. `year1` still falls back to the year before the current one, 2024, and not
  // to `year2` less one.
  EXPECT_EQ(get_ok("/api/v1/reports/comparison?year2=-3")["year1"], 2024);
  // An empty value is not taken as an absent one. 2147483648 is 2^31, one more than a signed
  // 32-bit number holds, and a year given twice is refused too.
  for (const char* bad : {"year1=abc", "year2=", "year1=2147483648", "year1=1&year1=2"}) {
    auto r = send("GET", std::string("/api/v1/reports/comparison?") + bad, session_headers(admin_));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0U) << r.body;
  }
  // Comparison keeps the access rules of the other reports: no group gives a 400 with the
  // permission key, read-only is enough.
  auto denied = send("GET", "/api/v1/reports/comparison", session_headers(add_session("nobody")));
  EXPECT_EQ(denied.status, 400);
  EXPECT_NE(denied.body.find("error.permission_denied"), std::string::npos) << denied.body;
  EXPECT_EQ(
      send("GET", "/api/v1/reports/comparison", session_headers(add_session("reader"))).status,
      200);
  // An amount that does not read is a storage error, never a zero.
  account("1100", "Bank", "Balance");
  // A comma is not read as the decimal sign. One line without a counterpart will do, since the
  // amount already fails to read.
  book(1, "2025-02-01", 2, {{"1100", "12,50", "Debit"}});
  auto broken = send("GET", "/api/v1/reports/comparison", session_headers(admin_));
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(broken.body.find("error.storage"), std::string::npos) << broken.body;
}

TEST_F(ReportsTest, AnnualAccountsNestEachReportAsItsRouteAnswers) {
  small_company();
  // The lines of `small_company` have no relation. Without this one the debtors part would be
  // empty and its comparison would prove little.
  exec("INSERT INTO relations (company_id, id, name) VALUES ('default', 'DEB1', 'Jansen BV')");
  book(8, "2024-10-01", 10,
       {{"1300", "121.00", "Debit", std::nullopt, "DEB1"}, {"8000", "121.00", "Credit"}});
  // Half a second past noon in UTC. With the offset of two hours set next, the answer must say
  // 14:00 and write the fraction in three digits.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-06-01T12:00:00.5+00:00"));
  clock_.set_local_offset(2 * 3600);
  // The second query has both `date` and `from`/`to`, so each nested report has to pick the
  // parameters that it takes itself. The empty query makes them fall back to their defaults.
  for (const std::string query :
       {"fiscal_year=2024", "fiscal_year=2024&date=2024-03-31&from=2024-04-01&to=2024-06-30", ""}) {
    const json a = get_ok("/api/v1/reports/annual-accounts?" + query);
    // The parsed object keeps the order of the answer, so joining the keys checks their order as
    // well as their presence.
    std::string keys;
    for (const auto& [key, value] : a.items()) keys += key + " ";
    EXPECT_EQ(keys,
              "type company_id company_name fiscal_year generated_at trial_balance "
              "balance_sheet profit_loss debtors creditors ");
    EXPECT_EQ(a["type"], "annual_accounts");
    EXPECT_EQ(a["company_id"], "default");
    EXPECT_EQ(a["company_name"], "Mijn Administratie");
    EXPECT_EQ(a["fiscal_year"], query.empty() ? 2025 : 2024);
    EXPECT_EQ(a["generated_at"], "2025-06-01T14:00:00.500+02:00");
    // The member name in the annual accounts beside the last part of the route that answers the
    // same report.
    const std::pair<const char*, const char*> nested[] = {{"trial_balance", "trial-balance"},
                                                          {"balance_sheet", "balance-sheet"},
                                                          {"profit_loss", "profit-loss"},
                                                          {"debtors", "debtors"},
                                                          {"creditors", "creditors"}};
    // Each part must equal what its own route gives for the same query, at the same time on the
    // clock.
    for (const auto& [key, path] : nested) {
      const auto own = send("GET", std::string("/api/v1/reports/") + path + "?" + query,
                            session_headers(admin_));
      EXPECT_EQ(a[key].dump(), json::parse(own.body).dump()) << key << "?" << query;
    }
  }
  // The figures are really there, not only alike.
  const json a = get_ok("/api/v1/reports/annual-accounts?fiscal_year=2024");
  // 4220.00 from `small_company` and the 121.00 booked above.
  EXPECT_EQ(a["trial_balance"]["total_debit"], "4341.00");
  // Just the line with a relation counts; the other amounts on 1300 are not in the open items.
  EXPECT_EQ(a["debtors"]["total_open"], "121.00");
}

TEST_F(ReportsTest, AnnualAccountsHeadingAndTime) {
  // The offset is in seconds and may include half hours. In the second row 02:00 less 9:30 is
  // 16:30 on the day before, which is in the year before. The fraction has no digits, six or nine
  // here, as the time needs.
  struct Case {
    const char* now;
    std::int32_t offset;
    const char* generated_at;
  } cases[] = {
      {"2025-06-01T12:00:00+00:00", 0, "2025-06-01T12:00:00+00:00"},
      {"2025-01-01T02:00:00.123456+00:00", -(9 * 3600 + 30 * 60),
       "2024-12-31T16:30:00.123456-09:30"},
      {"2025-06-01T12:59:59.000000001+00:00", 11 * 3600, "2025-06-01T23:59:59.000000001+11:00"},
  };
  // The clock is changed while the server runs, so each request must read it anew.
  for (const Case& c : cases) {
    clock_.set(*core::Timestamp::parse_rfc3339(c.now));
    clock_.set_local_offset(c.offset);
    EXPECT_EQ(get_ok("/api/v1/reports/annual-accounts")["generated_at"], c.generated_at);
  }
  // The heading takes the name as it is stored at the time of the request.
  exec("UPDATE companies SET name = 'Bakkerij Jansen' WHERE id = 'default'");
  EXPECT_EQ(get_ok("/api/v1/reports/annual-accounts")["company_name"], "Bakkerij Jansen");
  // A company without a row is named by its id.
  exec("DELETE FROM companies WHERE id = 'default'");
  // With the company row gone the report still answers, and the year asked for still reaches the
  // nested parts.
  const json gone = get_ok("/api/v1/reports/annual-accounts?company_id=default&fiscal_year=2023");
  EXPECT_EQ(gone["company_id"], "default");
  EXPECT_EQ(gone["company_name"], "default");
  EXPECT_EQ(gone["fiscal_year"], 2023);
  EXPECT_EQ(gone["debtors"]["fiscal_year"], 2023);

  auto denied =
      send("GET", "/api/v1/reports/annual-accounts", session_headers(add_session("nobody")));
  EXPECT_EQ(denied.status, 400);
  EXPECT_NE(denied.body.find("error.permission_denied"), std::string::npos) << denied.body;
  EXPECT_EQ(
      send("GET", "/api/v1/reports/annual-accounts", session_headers(add_session("reader"))).status,
      200);
}

// The first report that fails gives the answer, exactly as its own route does.
TEST_F(ReportsTest, AnnualAccountsAnswerTheFirstFailingReport) {
  // A year whose 1 January the date type cannot hold: the trial balance and
  // balance sheet still answer, the profit and loss refuses.
  const std::string year = "fiscal_year=10000";
  // The answer of the single route is kept, so that the annual accounts can be compared with it
  // word for word.
  const auto own = send("GET", "/api/v1/reports/profit-loss?" + year, session_headers(admin_));
  ASSERT_EQ(own.status, 400);
  // Shows that the year as such is no obstacle for the balance sheet, which stands before the
  // profit and loss in the annual accounts.
  EXPECT_EQ(send("GET", "/api/v1/reports/balance-sheet?" + year, session_headers(admin_)).status,
            200);
  const auto a = send("GET", "/api/v1/reports/annual-accounts?" + year, session_headers(admin_));
  EXPECT_EQ(a.status, 400);
  // Same body, with nothing around it to say which part failed, and no half-filled report.
  EXPECT_EQ(a.body, own.body);

  // A stored amount that does not read fails the first report already.
  account("1100", "Bank", "Balance");
  // Back to a usable year, so that the amount is now the one thing that can fail.
  book(1, "2024-02-01", 2, {{"1100", "abc", "Debit"}});
  // The trial balance is the first part of the annual accounts and reads this amount, so its error
  // is the one to expect.
  const auto tb =
      send("GET", "/api/v1/reports/trial-balance?fiscal_year=2024", session_headers(admin_));
  ASSERT_EQ(tb.status, 500);
  const auto broken =
      send("GET", "/api/v1/reports/annual-accounts?fiscal_year=2024", session_headers(admin_));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, tb.body);
}

// 10,050 accounts and 10,000 generated bookings: every account takes part and
// the totals match a sum made here from the same formula.
TEST_F(ReportsTest, GeneratedLedgerBalancesAndMatchesAnIndependentSum) {
  // A little more than 10,000 accounts, so a report that stops at 10,000 would be caught.
  constexpr int kAccounts = 10050;
  constexpr int kBookings = 10000;
  // Counts from 0 in SQL, which gives A00000 to A10049. Even numbers are balance accounts, odd
  // ones profit and loss.
  exec(R"(
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1)
      INSERT INTO ledger_accounts (company_id, id, description, account_type)
      SELECT 'default', printf('A%05d', i), 'gen', CASE WHEN i % 2 = 0 THEN 'Balance'
             ELSE 'ProfitLoss' END FROM n)",
       {std::int64_t{kAccounts}});
  // Months follow from the period, both `i % 12 + 1`. Days run from 1 to 28, so the date exists in
  // each month. `is_posted` is left to the default of the table.
  exec(R"(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
      INSERT INTO transactions (company_id, id, journal_id, description, period_number,
                                fiscal_year, date)
      SELECT 'default', i, 'MEM', 'gen', i % 12 + 1, 2024,
             printf('2024-%02d-%02d', i % 12 + 1, i % 28 + 1) FROM n)",
       {std::int64_t{kBookings}});
  // Line 1 debits account (i * 13) mod N, line 2 credits (i * 7 + 10040) mod N.
  exec(R"(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
      INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id,
                                     effective_date, description, amount, debit_credit)
      SELECT 'default', i, s.nr, printf('A%05d', CASE s.nr WHEN 1 THEN i * 13 % ?2
                                                 ELSE (i * 7 + 10040) % ?2 END),
             '2024-01-01', 'gen',
             printf('%d.%02d', (i * 7919 % 250000 + 1) / 100, (i * 7919 % 250000 + 1) % 100),
             CASE s.nr WHEN 1 THEN 'Debit' ELSE 'Credit' END
        FROM n, (SELECT 1 AS nr UNION ALL SELECT 2) s)",
       {std::int64_t{kBookings}, std::int64_t{kAccounts}});

  // The same sum made outside the database, in whole cents so that nothing is rounded. The map
  // holds an entry just for accounts that a booking touches, which is also what the report lists.
  std::map<std::string, std::int64_t> balance_cents;
  std::int64_t total_cents = 0;
  // Must give the same text as `printf('A%05d', i)` in the SQL above. With the zeros in front, the
  // order of the ids as text is also their order by number.
  auto name = [](std::int64_t i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "A%05lld", static_cast<long long>(i));
    return std::string(buf);
  };
  // These formulas have to stay equal to those in the SQL. For i = 1 the amount is 7920 cents,
  // stored as 79.20; it debits A00013 and credits (7 + 10040) mod 10050, which is A10047.
  for (std::int64_t i = 1; i <= kBookings; ++i) {
    const std::int64_t cents = i * 7919 % 250000 + 1;
    total_cents += cents;
    balance_cents[name(i * 13 % kAccounts)] += cents;
    balance_cents[name((i * 7 + 10040) % kAccounts)] -= cents;
  }
  // The sign is written apart from the digits, because -5 / 100 is 0 and would lose it: -5 cents
  // must give "-0.05".
  auto money = [](std::int64_t cents) {
    const std::int64_t a = cents < 0 ? -cents : cents;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "",
                  static_cast<long long>(a / 100), static_cast<long long>(a % 100));
    return std::string(buf);
  };

  const json tb = get_ok("/api/v1/reports/trial-balance?fiscal_year=2024");
  // Each booking has one debit and one credit of the same amount, so both totals are the one sum.
  EXPECT_EQ(tb["total_debit"], money(total_cents));
  EXPECT_EQ(tb["total_credit"], money(total_cents));
  // An ASSERT, because the loop below indexes the lines by position and must not run past their
  // end.
  ASSERT_EQ(tb["lines"].size(), balance_cents.size());
  std::size_t i = 0;
  for (const auto& [id, cents] : balance_cents) {  // std::map orders by byte order too
    const json& line = tb["lines"][i++];
    ASSERT_EQ(line["account_id"], id);
    // Balances are compared as decimals and not as text, so the number of decimals written does
    // not matter.
    const core::Decimal b = core::Decimal::parse(line["balance"].get<std::string>()).value();
    EXPECT_EQ(b, core::Decimal::parse(money(cents)).value()) << id;
  }
  // Accounts past the first 10,000 are reported too.
  EXPECT_EQ(tb["lines"].back()["account_id"], balance_cents.rbegin()->first);
  // Makes sure the check above means something: the last account must lie beyond the first 10,000.
  EXPECT_GT(balance_cents.rbegin()->first, "A10000");
  // The year comparison sees them as well.
  const json cmp = get_ok("/api/v1/reports/comparison?year1=2023&year2=2024");
  ASSERT_EQ(cmp["lines"].size(), balance_cents.size());
  EXPECT_EQ(cmp["lines"].back()["account_id"], balance_cents.rbegin()->first);
  EXPECT_EQ(cmp["totals"]["year2_debit"], money(total_cents));
  EXPECT_EQ(cmp["totals"]["year1_debit"], "0");
}

}  // namespace
}  // namespace tallvane::api::testing
