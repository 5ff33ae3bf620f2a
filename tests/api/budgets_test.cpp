// The budget routes through the real server: a Dutch shop's grid and its
// actuals booked through the booking routes (a held booking, a closing-period
// booking, a dollar booking counted at its euro amount, a budget outside the
// chart), the copy into the next year, the keys, and the overrun alert a
// period close mails to the installation's address, caught by a recording
// SMTP server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "approvals/engine.hpp"
#include "companies/email_seams.hpp"
#include "companies/period_close_followups.hpp"
#include "core/json.hpp"
#include "journal/approval_seam.hpp"
#include "mail_fixture.hpp"
#include "mailbox/smtp_test_mail.hpp"
#include "storage/companies.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kShopAlertBody =
    "Beste,\n\nHieronder staan de rekeningen die YTD t/m maart 2025 over de ingestelde "
    "budget-drempel zijn:\n\n"
    "  4600      Marketing                                 114.0% gebruikt  (begroot "
    "\u20ac    2000.50, werkelijk \u20ac    2280.88)\n"
    "  4100      Huur                                      100% gebruikt  (begroot "
    "\u20ac    3750.00, werkelijk \u20ac    3750.00)\n"
    "\n\nBekijk de volledige variantie-tabel op /budget.html in je Tallvane-installatie.\n";

// Mail text arrives with CRLF line ends, while the expected body is written with bare line feeds.
// The input must not hold CRLF already, or its carriage returns would double.
std::string budget_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out.push_back(c);
  }
  return out;
}

// Runs the budget routes against company shop, with the mail server of the base fixture catching
// what is sent. The five sessions differ in company and group, which is how the tests tell a
// missing key from a foreign company. Tests usually call shop_books for a known grid and ledger,
// or save a grid of their own, and go through call and book so that each answer's status is
// checked.
class BudgetsApiTest : public MailApiTest {
 protected:
  // The company comes first, since it brings the groups that the users are then put in. The user
  // other belongs to default alone and stands for somebody from outside the shop.
  void SetUp() override {
    MailApiTest::SetUp();
    // The shop with its built-in groups and the twelve periods of 2025.
    ASSERT_TRUE(storage::create_company_ready_for_use(db(), "shop", "Winkel", 2025, std::nullopt));
    add_user("boss", {{"default", "Admin"}, {"shop", "Admin"}}, {"default", "shop"});
    add_user("clerk", {{"shop", "Boekhouder"}}, {"shop"});
    add_user("reader", {{"shop", "Readonly"}}, {"shop"});
    add_user("other", {{"default", "Boekhouder"}}, {"default"});
    // Books and reads, but keeps no ledger set-up.
    add_user("poster", {{"shop", "Api"}}, {"shop"});
    poster_ = add_session("poster");
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    reader_ = add_session("reader");
    other_ = add_session("other");
    // Account 9999 is left out on purpose: shop_books budgets it to show what happens to a budget
    // without an account.
    for (const auto& [id, name, type] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"1100", "Bank", "Balance"},
             {"4100", "Huur", "ProfitLoss"},
             {"4500", "Lonen", "ProfitLoss"},
             {"4600", "Marketing", "ProfitLoss"},
             {"8000", "Omzet winkel", "ProfitLoss"},
             {"8010", "Omzet webshop", "ProfitLoss"}}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
          "('shop', ?1, ?2, ?3)",
          {id, name, type});
    }
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "('shop', 'MEMO', 'Memoriaal', 'Memorial')");
    start();
  }
  // These hooks are set through free functions and not held by the fixture, so they would stay in
  // force for the next test in the process. They are cleared before the base fixture takes down
  // what they may use.
  void TearDown() override {
    tallvane::companies::set_period_close_followups(nullptr);
    journal::set_approver_notifier(nullptr);
    journal::set_transaction_rule_matcher(nullptr);
    MailApiTest::TearDown();
  }

  // A null body sends no body at all, not the text "null". A wrong status is recorded and the
  // answer is returned anyway; one that is not JSON comes back as a JSON string, so it can still
  // be printed.
  json call(const std::string& token, const std::string& method, const std::string& path,
            const json& body = nullptr, int expect = 200) {
    auto r = as(token, method, path,
                body.is_null() ? std::nullopt : std::optional<std::string>(body.dump()));
    EXPECT_EQ(r.status, expect) << method << " " << path << ": " << r.body;
    auto j = json::parse(r.body, nullptr, false);
    return j.is_discarded() ? json(r.body) : j;
  }
  // A booking of the shop in MEMO: (account, amount, side) lines.
  json book(const std::string& token, const std::string& date, int period,
            const std::vector<std::tuple<std::string, std::string, std::string>>& lines,
            const std::string& currency = "", const std::string& rate = "") {
    // The period is given apart from the date because the two differ here: the closing entry of
    // 2025-12-31 goes in period 13, and in a year from April 2025-04-15 lies in period 1. The
    // fiscal year is fixed at 2025, which also suits a booking dated January 2026 in such a year.
    json t = {{"company_id", "shop"},
              {"id", 0},
              {"journal_id", "MEMO"},
              {"description", "Boeking"},
              {"period_number", period},
              {"fiscal_year", 2025},
              {"date", date},
              {"lines", json::array()}};
    // Without a currency both keys stay out of the body, and a rate passed alone is ignored.
    if (!currency.empty()) {
      t["currency"] = currency;
      t["exchange_rate"] = rate;
    }
    int nr = 0;
    for (const auto& [account, amount, side] : lines) {
      t["lines"].push_back({{"line_nr", ++nr},
                            {"account_id", account},
                            {"effective_date", date},
                            {"description", "Regel"},
                            {"amount", amount},
                            {"debit_credit", side}});
    }
    return call(token, "POST", "/api/v1/journals/book?force=true&company_id=shop", t);
  }
  // Reads the stored flag and not the answer: 0 while an approval holds the booking.
  std::int64_t posted_of(const json& booked) {
    return count("SELECT is_posted FROM transactions WHERE company_id = 'shop' AND id = ?1",
                 {booked.value("id", std::int64_t{0})});
  }

  // The shop's 2025 grid and its first-quarter books.
  void shop_books() {
    json items = json::array();
    // Collects one budget cell. Amounts stay text, so "2000" and "0" are sent without decimals and
    // must come back that way.
    auto cell = [&](const std::string& account, int month, const std::string& amount) {
      items.push_back({{"account_id", account}, {"month", month}, {"amount", amount}});
    };
    for (int m = 1; m <= 3; ++m) {
      cell("8000", m, "10000.00");
      cell("4100", m, "1250.00");
    }
    cell("8010", 3, "2000");
    cell("4500", 3, "3000.00");
    // Marketing's months serve the copy test as well: a zero, and two amounts that end halfway
    // when multiplied by 1.03.
    cell("4600", 1, "500");
    cell("4600", 2, "0");
    cell("4600", 3, "1500.50");
    cell("4600", 4, "1.50");
    cell("9999", 3, "100.00");  // outside the chart
    const json saved = call(clerk_, "POST", "/api/v1/budgets/bulk?company_id=shop",
                            {{"company_id", "shop"}, {"fiscal_year", 2025}, {"items", items}});
    // Three months of two accounts make 6, and the seven single cells bring it to 13; the zero and
    // the account outside the chart are counted.
    EXPECT_EQ(saved, json({{"status", "saved"}, {"count", 13}}));

    for (const char* day : {"2025-01-31", "2025-02-28", "2025-03-31"}) {
      book(clerk_, day, std::stoi(std::string(day).substr(5, 2)),
           {{"4100", "1250.00", "Debit"}, {"1100", "1250.00", "Credit"}});
    }
    // Revenue is booked on the credit side and yet counts as a positive actual, as costs do from
    // the debit side. The bank account is the one shown debit-positive.
    book(clerk_, "2025-03-12", 3, {{"1100", "11000.00", "Debit"}, {"8000", "11000.00", "Credit"}});
    book(clerk_, "2025-03-13", 3, {{"1100", "1500.00", "Debit"}, {"8010", "1500.00", "Credit"}});
    // 2500.00 dollars at 0.91235: 2280.875 euros, 2280.88 half to even.
    book(clerk_, "2025-03-14", 3, {{"4600", "2500.00", "Debit"}, {"1100", "2500.00", "Credit"}},
         "USD", "0.91235");
    // Wages held under a rule of the shop's, and a closing entry in period 13:
    // neither counts.
    tallvane::approvals::install_booking_matcher();
    // The group's id is given out when the company is made, so it is looked up by name.
    const std::string admins = [&] {
      auto row =
          db().query_one("SELECT id FROM groups WHERE company_id = 'shop' AND name = 'Admin'");
      return row && *row ? (**row).str(0) : std::string();
    }();
    // The rule comes after the sales on purpose. It holds MEMO bookings by their debit amount from
    // 5000, so the 11000.00 debit on the bank would be held too if it were booked later, and the
    // expected actuals would change.
    call(boss_, "POST", "/api/v1/approvals/rules/create?company_id=shop",
         {{"company_id", "shop"},
          {"name", "Lonen"},
          {"trigger",
           {{"type", "journal_and_amount"},
            {"journal_id", "MEMO"},
            {"amount", "5000"},
            {"side", "debit"}}},
          {"approver_group_id", admins},
          {"mode", "hard"}});
    // 9000.00 is above the rule's 5000, so the booking is stored but not posted, and the March
    // actual of account 4500 stays 0.
    const json held = book(clerk_, "2025-03-25", 3,
                           {{"4500", "9000.00", "Debit"}, {"1100", "9000.00", "Credit"}});
    EXPECT_EQ(posted_of(held), 0) << held.dump();
    // At 400.00 this stays under the rule, so it is the period that keeps it out of the actuals.
    // The query confirms that 13 was stored as sent.
    const json closing =
        book(boss_, "2025-12-31", 13, {{"4500", "400.00", "Debit"}, {"1100", "400.00", "Credit"}});
    EXPECT_EQ(count("SELECT period_number FROM transactions WHERE company_id = 'shop' AND id = ?1",
                    {closing.value("id", std::int64_t{0})}),
              13);
  }

  // Messages are numbered from 1, so this count is also the number of the latest one, and
  // message("plain", sent()) fetches it.
  int sent() const { return smtp_->message_count("plain"); }

  std::string boss_;
  std::string clerk_;
  std::string reader_;
  std::string other_;
  std::string poster_;
};

TEST_F(BudgetsApiTest, ShopGridGivesTheVarianceWorkedOutByHand) {
  shop_books();
  const json v = call(reader_, "GET", "/api/v1/budgets/variance?year=2025&company_id=shop");
  ASSERT_EQ(v["year"], 2025);
  // The list runs by account number and takes in accounts with only one side: 1100 has bookings
  // but no budget, 9999 a budget but no place in the chart, hence its empty description.
  std::vector<std::string> ids;
  for (const json& item : v["items"]) ids.push_back(item["account_id"]);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"1100", "4100", "4500", "4600", "8000", "8010", "9999"}));
  // account -> description, March budget/actual/variance, totals.
  struct Expect {
    // Position in the variance list. The bank at 0 is checked apart, below the loop.
    std::size_t index;
    std::string description;
    std::vector<std::string> march;
    std::vector<std::string> totals;
  } expected[] = {
      {1, "Huur", {"1250.00", "1250.00", "0.00"}, {"3750.00", "3750.00", "0.00"}},
      {2, "Lonen", {"3000.00", "0", "3000.00"}, {"3000.00", "0", "3000.00"}},
      {3, "Marketing", {"1500.50", "2280.88", "-780.38"}, {"2002.00", "2280.88", "-278.88"}},
      {4,
       "Omzet winkel",
       {"10000.00", "11000.00", "-1000.00"},
       {"30000.00", "11000.00", "19000.00"}},
      {5, "Omzet webshop", {"2000", "1500.00", "500.00"}, {"2000", "1500.00", "500.00"}},
      {6, "", {"100.00", "0", "100.00"}, {"100.00", "0", "100.00"}},
  };
  // Variance is budget minus actual, so overspending is negative: 1500.50 - 2280.88 = -780.38 for
  // marketing in March. Its year budget is 500 + 0 + 1500.50 + 1.50 = 2002.00, which leaves
  // -278.88. Amounts are compared as text: "2000" keeps its missing decimals and an account
  // without bookings shows "0".
  for (const Expect& e : expected) {
    const json& item = v["items"][e.index];
    EXPECT_EQ(item["description"], e.description);
    const json& march = item["months"][2];
    EXPECT_EQ(march["month"], 3);
    EXPECT_EQ((std::vector<std::string>{march["budget"], march["actual"], march["variance"]}),
              e.march)
        << item["account_id"];
    EXPECT_EQ((std::vector<std::string>{item["budget_total"], item["actual_total"],
                                        item["variance_total"]}),
              e.totals)
        << item["account_id"];
  }
  // The bank, debit-positive: 11000.00 + 1500.00 - 1250.00 - 2280.88 in March.
  EXPECT_EQ(v["items"][0]["months"][2]["actual"], "8969.12");
  // With no budget the cell still exists and reads "0". The actual above also proves that the held
  // 9000.00 and the closing 400.00 do not reach the bank.
  EXPECT_EQ(v["items"][0]["months"][2]["budget"], "0");

  // Copy into 2026 at 1.03: half-even at two decimals, zero stays 0.
  const json copied = call(clerk_, "POST", "/api/v1/budgets/copy-from?company_id=shop",
                           {{"company_id", "shop"},
                            {"source_year", 2025},
                            {"target_year", 2026},
                            {"multiplier", "1.03"}});
  // All 13 cells are copied, the zero and the one of account 9999 included.
  EXPECT_EQ(copied, json({{"status", "copied"},
                          {"source_year", 2025},
                          {"target_year", 2026},
                          {"source_count", 13},
                          {"copied", 13},
                          {"multiplier", "1.03"}}));
  const json next = call(reader_, "GET", "/api/v1/budgets?year=2026&company_id=shop");
  // The lines of an account come in month order, so this list reads January to April.
  std::vector<std::string> marketing;
  for (const json& line : next["items"]) {
    if (line["account_id"] == "4600") marketing.push_back(line["amount"]);
    if (line["account_id"] == "4100") {
      EXPECT_EQ(line["amount"], "1287.50");
    }
  }
  // 500 * 1.03, 0, 1500.50 * 1.03 = 1545.5150 up to the even 2, 1.50 * 1.03 = 1.5450 down to 4.
  EXPECT_EQ(marketing, (std::vector<std::string>{"515.00", "0", "1545.52", "1.54"}));
}

// Every amount a save accepts copies unchanged at multiplier 1, the bound's
// largest and its eight decimals included; another multiplier rounds to two
// decimals, or to the amount's own when it has more.
TEST_F(BudgetsApiTest, ACopyKeepsEverySavedAmountItMay) {
  const std::vector<std::string> saved = {"999999999999999.99999999", "99999999999999.99999999",
                                          "-999999999999999.99", "12.345", "0.00000001", "100"};
  json items = json::array();
  // Each amount gets a month of its own on one account, so the listing returns them in the order
  // of saved and the lists can be compared whole.
  for (std::size_t i = 0; i < saved.size(); ++i) {
    items.push_back({{"account_id", "4100"}, {"month", i + 1}, {"amount", saved[i]}});
  }
  call(clerk_, "POST", "/api/v1/budgets/bulk?company_id=shop",
       {{"company_id", "shop"}, {"fiscal_year", 2025}, {"items", items}});
  const auto amounts_of = [&](int year) {
    std::vector<std::string> out;
    const json listed =
        call(reader_, "GET", "/api/v1/budgets?year=" + std::to_string(year) + "&company_id=shop");
    for (const json& line : listed["items"]) out.push_back(line["amount"]);
    return out;
  };
  // Asserted first, because comparing the copies with saved means nothing if saving had already
  // changed a text.
  ASSERT_EQ(amounts_of(2025), saved);
  // No multiplier is sent, which works as 1.
  const json copied = call(clerk_, "POST", "/api/v1/budgets/copy-from?company_id=shop",
                           {{"company_id", "shop"}, {"source_year", 2025}, {"target_year", 2026}});
  EXPECT_EQ(copied.value("copied", -1), 6) << copied.dump();
  EXPECT_EQ(amounts_of(2026), saved);

  // Halved: 12.345 / 2 = 6.1725 to the even 6.172; 0.00000001 / 2 to the even 0.00000000.
  const json halved = call(clerk_, "POST", "/api/v1/budgets/copy-from?company_id=shop",
                           {{"company_id", "shop"},
                            {"source_year", 2025},
                            {"target_year", 2027},
                            {"multiplier", "0.5"}});
  EXPECT_EQ(halved.value("copied", -1), 6) << halved.dump();
  // The largest amount halves to 499999999999999.999999995, a tie at eight decimals whose odd 9
  // goes up to 500000000000000.00000000. 100 times 0.5 gives "50.0": the product has one decimal
  // and is not filled up to two.
  EXPECT_EQ(amounts_of(2027),
            (std::vector<std::string>{"500000000000000.00000000", "50000000000000.00000000",
                                      "-500000000000000.00", "6.172", "0.00000000", "50.0"}));
  // A product beyond the bound is still refused, the whole copy with it.
  const json refused = call(clerk_, "POST", "/api/v1/budgets/copy-from?company_id=shop",
                            {{"company_id", "shop"},
                             {"source_year", 2025},
                             {"target_year", 2028},
                             {"multiplier", "2"}},
                            400);
  EXPECT_EQ(refused.value("error_key", ""), "error.budget.amount_out_of_range") << refused.dump();
  // The smaller amounts would fit when doubled, 12.345 for one, but none of them may be left
  // behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM budgets WHERE company_id = 'shop' AND fiscal_year = 2028"),
            0);
}

TEST_F(BudgetsApiTest, KeysAndCompaniesAreChecked) {
  // A valid budget line, so the status of each case depends on who sends it.
  const json line = {{"company_id", "shop"},
                     {"fiscal_year", 2025},
                     {"account_id", "4100"},
                     {"month", 1},
                     {"amount", "10"}};
  struct Case {
    std::string token;
    std::string method;
    std::string path;
    json body;
    int status;
  } cases[] = {
      {poster_, "POST", "/api/v1/budgets?company_id=shop", line, 400},
      {poster_,
       "POST",
       "/api/v1/budgets/copy-from?company_id=shop",
       {{"company_id", "shop"}, {"source_year", 2025}, {"target_year", 2026}},
       400},
      {poster_, "GET", "/api/v1/budgets/variance?year=2025&company_id=shop", nullptr, 200},
      {clerk_, "POST", "/api/v1/budgets?company_id=shop", line, 200},
      {reader_, "GET", "/api/v1/budgets?year=2025&company_id=shop", nullptr, 200},
      {other_, "GET", "/api/v1/budgets?year=2025&company_id=shop", nullptr, 403},
      {other_, "POST", "/api/v1/budgets", line, 403},
      {poster_,
       "POST",
       "/api/v1/budgets/send-alerts?company_id=shop",
       {{"company_id", "shop"}, {"year", 2025}, {"dry_run", true}},
       200},
      {clerk_,
       "POST",
       "/api/v1/budgets/send-alerts?company_id=shop",
       {{"company_id", "shop"}, {"year", 2025}, {"through_month", 3}, {"to", "x@elders.test"}},
       400},
      {reader_, "DELETE",
       "/api/v1/budgets/delete?company_id=shop&fiscal_year=2025&account_id=4100&month=1", nullptr,
       403},
  };
  // The cases run in order and share the database. Of the writes only the clerk's line succeeds,
  // so the refused ones must leave exactly that row, also after the reader's DELETE. The poster, a
  // member of the shop without the key, gets 400; other, who is no member, gets 403, even when the
  // company is named in the body alone.
  for (const Case& c : cases) call(c.token, c.method, c.path, c.body, c.status);
  EXPECT_EQ(count("SELECT COUNT(*) FROM budgets WHERE company_id = 'shop'"), 1);
  // A booking can lie in period 13, but a budget has no such month. The refused value comes back
  // as text in the parameters.
  const json refused = call(clerk_, "POST", "/api/v1/budgets?company_id=shop",
                            {{"company_id", "shop"},
                             {"fiscal_year", 2025},
                             {"account_id", "4100"},
                             {"month", 13},
                             {"amount", "1"}},
                            400);
  EXPECT_EQ(refused["error_key"], "error.invalid_month");
  EXPECT_EQ(refused["error_params"]["month"], "13");
}

TEST_F(BudgetsApiTest, ClosingMarchMailsTheShopsAlertToTheInstallation) {
  // Must be installed before the first close, since the close reaches the alert through this hook.
  tallvane::companies::install_email_seams();
  use_smtp("plain");
  shop_books();
  put_setting("default", "notification_email", "eigenaar@winkel.test");
  // Company `default`'s switch alone mails nothing for the shop.
  put_setting("default", "budget_alert_enabled", "true");
  // The checks below compare with this count, so anything mailed during the preparation does not
  // matter.
  const int before = sent();
  // While the shop's switch is off the close answers a null status, which differs from a mail that
  // was tried and failed.
  for (const char* period : {"1", "2"}) {
    json quiet =
        call(boss_, "POST",
             std::string("/api/v1/periods/close?year=2025&company_id=shop&period=") + period);
    EXPECT_TRUE(quiet["budget_alert_status"].is_null()) << quiet.dump();
  }
  EXPECT_EQ(sent(), before);
  // The settings screens show the shop its own switch: off.
  const json shown =
      call(boss_, "GET", "/api/v1/settings/get?key=budget_alert_enabled&company_id=shop");
  // The shop reads false although default has the switch on: the row of default is not inherited.
  EXPECT_EQ(shown["value"], "false");

  put_setting("shop", "budget_alert_enabled", "true");
  json closed = call(boss_, "POST", "/api/v1/periods/close?year=2025&period=3&company_id=shop");
  // The 2 counts accounts over the threshold, marketing and rent, not messages: the next line
  // finds a single new mail. The address, unlike the switch, is taken from default.
  EXPECT_EQ(closed["budget_alert_status"], "sent 2 to eigenaar@winkel.test") << closed.dump();
  ASSERT_EQ(sent(), before + 1);
  const std::string message = smtp_->message("plain", sent());
  EXPECT_EQ(mailbox::smtp_test_header(message, "Subject"),
            "Tallvane - Budget-overschrijding t/m maart 2025");
  // The envelope decides where a mail is delivered, so the recipient is checked there.
  EXPECT_NE(smtp_->envelope("plain", sent()).find("eigenaar@winkel.test"), std::string::npos);
  EXPECT_EQ(mailbox::smtp_test_text_body(message), budget_crlf(kShopAlertBody));

  // No recipient: the close reports it and still closes.
  put_setting("default", "notification_email", "");
  json missing = call(boss_, "POST", "/api/v1/periods/close?year=2025&period=4&company_id=shop");
  EXPECT_EQ(missing["budget_alert_status"],
            R"(failed: Validation("error.notification_email_missing"))");
  // Read from the table, because the close must hold although its alert failed; call has already
  // checked that the route answered 200.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'shop' AND "
                  "fiscal_year = 2025 AND period_number = 4 AND status = 'Closed'"),
            1);
  EXPECT_EQ(sent(), before + 1);
  // On demand the route answers the same key.
  const json asked = call(clerk_, "POST", "/api/v1/budgets/send-alerts?company_id=shop",
                          {{"company_id", "shop"}, {"year", 2025}, {"through_month", 3}}, 400);
  EXPECT_EQ(asked["error_key"], "error.notification_email_missing");
}

// A shop whose fiscal year starts in April: the alert's periods are the
// fiscal year's, so through period 3 it counts April to June and names June,
// and asked in December without a period it counts through December, period
// 9, not the year up to March.
TEST_F(BudgetsApiTest, AnAprilYearsAlertCountsItsOwnPeriodsAndNamesTheirMonth) {
  use_smtp("plain");
  // Set before any budget or booking, so that all of them are read by the April year. Month m of a
  // budget is then the year's m-th period: 1 is April, 12 is March.
  call(boss_, "POST", "/api/v1/settings?company_id=shop",
       {{"company_id", "shop"}, {"key", "fiscal_year_start_month"}, {"value", "4"}});
  json items = json::array();
  for (int m = 1; m <= 12; ++m) {
    items.push_back({{"account_id", "4600"}, {"month", m}, {"amount", "100.00"}});
  }
  call(clerk_, "POST", "/api/v1/budgets/bulk?company_id=shop",
       {{"company_id", "shop"}, {"fiscal_year", 2025}, {"items", items}});
  // Every period has a budget of 100.00, so the actuals alone tell which periods were counted.
  // July stays out of the June alert, and January 2026, period 10, out of both; its 5000.00 would
  // show at once if the whole year were counted.
  for (const auto& [day, period, amount] : std::vector<std::tuple<std::string, int, std::string>>{
           {"2025-04-15", 1, "150.00"},
           {"2025-05-15", 2, "100.00"},
           {"2025-06-15", 3, "110.00"},
           {"2025-07-15", 4, "1000.00"},
           {"2026-01-15", 10, "5000.00"}}) {
    book(clerk_, day, period, {{"4600", amount, "Debit"}, {"1100", amount, "Credit"}});
  }

  const int before = sent();
  // The value 3 is a period and not March: it covers April to June.
  const json june = call(boss_, "POST", "/api/v1/budgets/send-alerts?company_id=shop",
                         {{"company_id", "shop"},
                          {"year", 2025},
                          {"through_month", 3},
                          {"to", "eigenaar@winkel.test"}});
  EXPECT_EQ(june["status"], "sent") << june.dump();
  ASSERT_EQ(june["items"].size(), 1u) << june.dump();
  // Periods 1 to 3: 3 * 100.00 budgeted, and 150.00 + 100.00 + 110.00 = 360.00 spent.
  EXPECT_EQ(june["items"][0]["budget"], "300.00");
  EXPECT_EQ(june["items"][0]["actual"], "360.00");
  ASSERT_EQ(sent(), before + 1);
  const std::string message = smtp_->message("plain", sent());
  EXPECT_EQ(mailbox::smtp_test_header(message, "Subject"),
            "Tallvane - Budget-overschrijding t/m juni 2025");
  // The body must name June as the subject does.
  EXPECT_NE(mailbox::smtp_test_text_body(message).find("YTD t/m juni 2025 over"),
            std::string::npos);

  // December is the ninth period of a year that starts in April. The clock is moved because the
  // next request names no period, so today's date settles it.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-12-10T09:00:00+00:00"));
  boss_ = add_session("boss");  // the June session has run out by December
  // A dry run answers the items, and no recipient is needed for it.
  const json december = call(boss_, "POST", "/api/v1/budgets/send-alerts?company_id=shop",
                             {{"company_id", "shop"}, {"year", 2025}, {"dry_run", true}});
  ASSERT_EQ(december["items"].size(), 1u) << december.dump();
  // Nine periods of 100.00, against 360.00 through June plus July's 1000.00.
  EXPECT_EQ(december["items"][0]["budget"], "900.00");
  EXPECT_EQ(december["items"][0]["actual"], "1360.00");
}

}  // namespace
}  // namespace tallvane::api::testing
