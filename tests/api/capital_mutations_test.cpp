// The partners' capital through the real server, figures by hand, in a
// company whose fiscal year starts in April (fiscal 2026: 2026-04-01 to
// 2027-03-31): the capital screen, the correction of a partner's opening
// capital and the correction of the stock, their dates from the company's
// calendar, accounts outside the chart refused without a trace, and who may
// book them.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

// Drives three routes over HTTP against a seeded database and compares answers and stored rows
// with literal strings. The fixture seeds two companies, a chart of accounts, two journals and six
// partners before the server starts. A test then writes its own bookings straight into the tables,
// sends requests with one of three sessions and reads the outcome back through small query
// helpers. The expected figures are worked out by hand, so changing a seeded share, account or
// amount changes the expected answers. Order counts within a test as well: later steps build on
// the balance and the number of bookings that earlier ones left.
const std::string kCapitalMutations = "/api/v1/annual-report/capital-mutations";
const std::string kBookCorrection = "/api/v1/annual-report/capital-mutations/book-correction";
const std::string kBookStock = "/api/v1/annual-report/capital-mutations/book-voorraadmutation";

// Seeding goes through SQL and not through the API, so a test can hold rows such as an unposted
// booking or one of an earlier year. The expected strings repeat the seeded names, ids and shares
// literally.
class CapitalApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // seeding would go on with a fixture that is half set up.
    if (HasFatalFailure()) return;
    add_company("acme");
    add_company("other");
    add_user("boss", {{"acme", "Admin"}}, {"acme"});
    add_user("client", {{"acme", "Klant"}}, {"acme"});
    // This user has an empty group list but the same last list as the other two, so the refusal
    // expected for it hangs on the groups alone.
    add_user("nobody", {}, {"acme"});
    boss_ = add_session("boss");
    client_ = add_session("client");
    nobody_ = add_session("nobody");
    // Periods count from April: period 3 ends on 2026-06-30 and period 12 on 2027-03-31, the dates
    // the stock test expects. That test later overwrites the setting with 1 while the server runs.
    put_setting("acme", "fiscal_year_start_month", "4");
    // Accounts 3999, 7999 and 9999 are not in this chart, and the refusal test relies on that;
    // adding one of them would take away its reason to be refused.
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('acme', '0500', 'Kapitaal Anna', 'Balance'), ('acme', '0510', 'RC Anna', 'Balance'), "
        "('acme', '0610', 'RC Bart', 'Balance'), ('acme', '0700', 'Kapitaal Dirk', 'Balance'), "
        "('acme', '0710', 'Kapitaal Eva', 'Balance'), ('acme', '1100', 'Bank', 'Balance'), "
        "('acme', '3000', 'Voorraad', 'Balance'), ('acme', '4000', 'Kosten', 'ProfitLoss'), "
        "('acme', '7000', 'Kostprijs', 'ProfitLoss'), ('acme', '8000', 'Omzet', 'ProfitLoss')");
    // Neither BEGIN nor MEMO is seeded, so the tests can see the server make them on demand. The
    // refusal test counts exactly these two journals.
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "('acme', 'BANK', 'Bank', 'Bank'), ('acme', 'OPEN', 'Beginbalans', 'Opening')");
    // The partners cover the shapes a row can have: both accounts (Anna), only a current account
    // (Bart), none (Cees), only a capital account (Dirk, Eva). Olga belongs to the other company,
    // yet her account number 0700 exists in acme too, so a lookup that forgot the company would
    // find her.
    exec(
        "INSERT INTO stakeholders (id, company_id, name, share_pct, capital_account_id, "
        "current_account_id, interest_rate_pct, sort_order) VALUES "
        "('anna', 'acme', 'Anna', '50', '0500', '0510', NULL, 1), "
        "('bart', 'acme', 'Bart', '66.67', NULL, '0610', NULL, 2), "
        "('cees', 'acme', 'Cees', '100.00', NULL, NULL, NULL, 3), "
        "('dirk', 'acme', 'Dirk', '0', '0700', NULL, NULL, 4), "
        "('eva', 'acme', 'Eva', '0', '0710', NULL, NULL, 5), "
        "('olga', 'other', 'Olga', '100', '0700', NULL, NULL, 1)");
    // The 33.33 here must win over the 50 on Anna's stakeholder row: of a result of 100.00 she
    // then gets 33.33 and not 50.00.
    exec(
        "INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct, "
        "fixed_interest_amount) VALUES ('acme', 'anna', 2026, '33.33', '150.00')");
    start();
  }

  // A booking of two lines, `debit` and `credit` of `amount`, stored as it is.
  void booking(std::int64_t id, const std::string& journal, std::int64_t year, std::int64_t period,
               const std::string& date, const std::string& debit, const std::string& credit,
               const std::string& amount, std::int64_t posted = 1) {
    // Period, year, date and posted flag are stored exactly as passed, with nothing derived from
    // the date. That lets a test put a June date in period 3 of the Opening journal or mark a
    // booking unposted with a trailing 0.
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date, is_posted) VALUES ('acme', ?1, ?2, 'Boeking', ?3, ?4, ?5, ?6)",
        {id, journal, period, year, date, posted});
    // ?1, ?3 and ?4 feed both lines, so the two share transaction, date and amount and the booking
    // balances whatever amount is passed. Only the accounts differ: ?2 is debited, ?5 credited.
    exec(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit) VALUES "
        "('acme', ?1, 1, ?2, ?3, 'a', ?4, 'Debit'), ('acme', ?1, 2, ?5, ?3, 'b', ?4, 'Credit')",
        {id, debit, date, amount, credit});
  }

  // The stored lines of a booking: "account side amount" joined by ", ".
  std::string lines_of(std::int64_t id) {
    // Ordering by line_nr makes the text depend on how the server numbered its lines, so two
    // swapped lines fail the comparison too.
    auto rows = db().query(
        "SELECT account_id || ' ' || debit_credit || ' ' || amount || ' ' || description "
        "FROM transaction_lines WHERE company_id = 'acme' AND transaction_id = ?1 ORDER BY line_nr",
        {id});
    std::string out;
    // A failed query returns its error text, which then shows up in the failed comparison; an
    // empty string would look like a booking without lines.
    if (!rows) return rows.error().display();
    for (const auto& r : *rows) out += (out.empty() ? "" : ", ") + r.str(0);
    return out;
  }

  std::string head_of(std::int64_t id) {
    auto row = db().query_one(
        "SELECT journal_id || ' ' || period_number || ' ' || fiscal_year || ' ' || date || ' ' "
        "|| description FROM transactions WHERE company_id = 'acme' AND id = ?1",
        {id});
    return row && *row ? (*row)->str(0) : "<none>";
  }

  // The number an answer gives its new booking; a booking of this company.
  std::int64_t booked_id(const std::string& body) {
    // With exceptions off, broken JSON gives a discarded value, which is_object() rejects; the id
    // then falls back to 0.
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    const std::int64_t id =
        answer.is_object() ? answer.value("transaction_id", std::int64_t{0}) : 0;
    // ASSERT is not possible in a function that returns a value, so the caller goes on with id 0
    // and its own comparisons fail after this one.
    EXPECT_GT(id, 0) << body;
    return id;
  }

  // Includes unposted bookings and those inserted by booking(), so an expected count is the test's
  // own rows plus what the server added: 3 + 4 = 7 in the stock test.
  std::int64_t bookings() {
    return count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'");
  }

  std::string boss_, client_, nobody_;
};

TEST_F(CapitalApiTest, CapitalMutationsOfTheYearByHand) {
  // Anna's opening: 4200.00 in period 0 and 300.00 in the Opening journal.
  booking(901, "BANK", 2026, 0, "2026-04-01", "1100", "0500", "4200.00");
  // The date and period 3 would make this a movement of the year; the journal alone puts it in the
  // opening. It is on 0510 while the other is on 0500, so both of Anna's accounts must be summed:
  // 4200.00 + 300.00 = 4500.00.
  booking(902, "OPEN", 2026, 3, "2026-06-10", "1100", "0510", "300.00");
  // Her withdrawal and deposit; an unposted booking and last year's count nowhere.
  booking(903, "BANK", 2026, 5, "2026-08-05", "0510", "1100", "250.00");
  // A credit on a partner's account is a deposit and a debit a withdrawal. The two are reported
  // apart, 1000.00 and 250.00, and not netted to 750.00.
  booking(904, "BANK", 2026, 6, "2026-09-05", "1100", "0500", "1000.00");
  // Counted by mistake, this booking would turn the withdrawals into 1249.00 and the next one into
  // 1138.00. The amounts differ from row to row, so a wrong total points at the booking that
  // slipped in.
  booking(905, "BANK", 2026, 7, "2026-10-05", "0500", "1100", "999.00", 0);
  booking(906, "BANK", 2025, 7, "2025-10-05", "0500", "1100", "888.00");
  // The result: 500.00 - 400.00; revenue in period 0 or unposted is not in it.
  booking(907, "BANK", 2026, 4, "2026-07-01", "1100", "8000", "500.00");
  booking(908, "BANK", 2026, 8, "2026-11-01", "4000", "1100", "400.00");
  // This row and the next repeat the two marks of an opening, period 0 and the Opening journal, on
  // a revenue account. Either one counted would lift the result above 100.00 and with it both
  // profit shares.
  booking(909, "BANK", 2026, 0, "2026-04-01", "1100", "8000", "77.00");
  booking(910, "OPEN", 2026, 2, "2026-05-01", "1100", "8000", "66.00");
  booking(911, "BANK", 2026, 9, "2026-12-01", "1100", "8000", "55.00", 0);
  // Bart's deposit on his current account.
  booking(912, "BANK", 2026, 2, "2026-05-02", "1100", "0610", "60.00");

  auto r = as(boss_, "GET", kCapitalMutations + "?company_id=acme&fiscal_year=2026");
  ASSERT_EQ(r.status, 200) << r.body;
  // Anna: the year's row, 33.33% of 100.00 and 150.00 interest;
  // closing 4500.00 + 1000.00 - 250.00 + 150.00 + 33.33. Bart: his own 66.67%,
  // closing 60.00 + 66.67, no interest without a row of the year. Dirk and
  // Eva: nothing booked, share 0, every figure 0.
  const std::string none = R"("opening_balance":"0","withdrawals":"0","contributions":"0",)";
  // The whole body is compared, so member order, partner order and the digits of each figure are
  // fixed: a sum keeps two decimals, while nothing booked is a plain "0". Cees keeps his place
  // with an error and no figures, and the request still succeeds. Shares are applied one by one to
  // the result; they need not add up to 100.
  EXPECT_EQ(
      r.body,
      R"({"fiscal_year":2026,"net_result":"100.00","partners":[)"
      R"({"stakeholder_id":"anna","name":"Anna","role":"partner","share_pct":"33.33",)"
      R"("account_ids":["0500","0510"],"opening_balance":"4500.00","withdrawals":"250.00",)"
      R"("contributions":"1000.00","interest_allowance":"150.00","profit_share_amount":"33.33",)"
      R"("closing_balance":"5433.33"},)"
      R"({"stakeholder_id":"bart","name":"Bart","role":"partner","share_pct":"66.67",)"
      R"("account_ids":["0610"],"opening_balance":"0","withdrawals":"0",)"
      R"("contributions":"60.00","interest_allowance":"0","profit_share_amount":"66.67",)"
      R"("closing_balance":"126.67"},)"
      R"({"stakeholder_id":"cees","name":"Cees","role":"partner","share_pct":"100.00",)"
      R"("error":"geen kapitaal- of rekening-courantrekening gekoppeld"},)"
      R"({"stakeholder_id":"dirk","name":"Dirk","role":"partner","share_pct":"0",)"
      R"("account_ids":["0700"],)" +
          none +
          R"("interest_allowance":"0","profit_share_amount":"0","closing_balance":"0"},)"
          R"({"stakeholder_id":"eva","name":"Eva","role":"partner","share_pct":"0",)"
          R"("account_ids":["0710"],)" +
          none + R"("interest_allowance":"0","profit_share_amount":"0","closing_balance":"0"}]})");

  auto missing = as(boss_, "GET", kCapitalMutations + "?company_id=acme");
  EXPECT_EQ(missing.status, 400) << missing.body;
  // The refusal is a 400 that is recognised by its error key, not a 403.
  auto nobody = as(nobody_, "GET", kCapitalMutations + "?company_id=acme&fiscal_year=2026");
  EXPECT_EQ(nobody.status, 400) << nobody.body;
  EXPECT_TRUE(nobody.body.starts_with(R"({"error":"error.permission_denied")")) << nobody.body;
}

TEST_F(CapitalApiTest, TheOpeningCapitalIsCorrectedOnceOnTheFirstDayOfTheFiscalYear) {
  booking(901, "BANK", 2026, 0, "2026-04-01", "1100", "0700", "4200.00");
  booking(902, "BANK", 2026, 0, "2026-04-01", "1100", "0710", "4200.00");
  // The target travels as text and comes back as it was sent, "3000" as well as "5000.00", while
  // the correction is a computed figure with two decimals.
  auto send = [&](const std::string& who, const std::string& target) {
    return as(boss_, "POST", kBookCorrection,
              R"({"company_id":"acme","fiscal_year":2026,"stakeholder_id":")" + who +
                  R"(","target_opening_balance":")" + target + R"(","offset_account_id":"1100"})");
  };

  // Nothing to correct writes nothing, not even the journal.
  auto same = send("dirk", "4200.00");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body, R"({"status":"no-op","current_opening_balance":"4200.00",)"
                       R"("target_opening_balance":"4200.00","correction_amount":"0"})");
  EXPECT_EQ(bookings(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'BEGIN'"), 0);

  // The correction is target minus current opening. 5000.00 - 4200.00 = 800.00 credits the capital
  // account; 3000 - 4200.00 = -1200.00 debits it. The stored amount is positive either way, with
  // the offset account on the opposite side.
  struct Case {
    std::string who, target, correction, lines;
  } cases[] = {
      {"dirk", "5000.00", "800.00",
       "0700 Credit 800.00 Correctie opening 1-4-2026, "
       "1100 Debit 800.00 Tegenrekening kapitaal-correctie Dirk"},
      {"eva", "3000", "-1200.00",
       "0710 Debit 1200.00 Correctie opening 1-4-2026, "
       "1100 Credit 1200.00 Tegenrekening kapitaal-correctie Eva"},
  };
  // Each case has its own partner and capital account, so Dirk's correction leaves Eva's opening
  // at 4200.00 for the second round.
  for (const Case& c : cases) {
    auto r = send(c.who, c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::int64_t id = booked_id(r.body);
    EXPECT_EQ(r.body, R"({"status":"booked","transaction_id":)" + std::to_string(id) +
                          R"(,"current_opening_balance_before":"4200.00",)"
                          R"("target_opening_balance":")" +
                          c.target + R"(","correction_amount":")" + c.correction +
                          R"(","target_account_id":")" + (c.who == "dirk" ? "0700" : "0710") +
                          R"(","offset_account_id":"1100"})");
    EXPECT_EQ(lines_of(id), c.lines);
    const std::string name = c.who == "dirk" ? "Dirk" : "Eva";
    // Period 0 makes the correction part of the opening it corrects; in a later period the opening
    // would stay at 4200.00 and the repeat below would book again.
    EXPECT_EQ(head_of(id),
              "BEGIN 0 2026 2026-04-01 Kapitaal-correctie " + name + " volgens accountant 2026");
    // Sent again, it finds nothing left to correct.
    auto again = send(c.who, c.target);
    EXPECT_TRUE(again.body.starts_with(R"({"status":"no-op")")) << again.body;
  }
  EXPECT_EQ(bookings(), 4);
  // Two corrections share one BEGIN journal: the first makes it, the second must find it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'BEGIN' "
                  "AND description = 'Opening balance' AND journal_type = 'Opening'"),
            1);
}

TEST_F(CapitalApiTest, CorrectionsAreRefusedWithoutATrace) {
  // The denied rows carry bodies with known accounts and a known partner, so only the user's group
  // can refuse them. In the row with 3999 the cost account 7999 is unknown too; the answer names
  // the stock account, which fixes the order of the two lookups. With mutation_amount an unknown
  // 7999 is a 400, whereas 3999 beside a target is a 404.
  struct Case {
    std::string who, path, body;
    int status;
    std::string body_start;
  } cases[] = {
      {"boss", kBookCorrection,
       R"({"company_id":"acme","fiscal_year":2026,"stakeholder_id":"dirk",)"
       R"("target_opening_balance":"10.00","offset_account_id":"9999"})",
       400, R"({"error":"error.booking.unknown_account|account_id=9999")"},
      {"boss", kBookCorrection,
       R"({"company_id":"acme","fiscal_year":2026,"stakeholder_id":"olga",)"
       R"("target_opening_balance":"10.00","offset_account_id":"1100"})",
       404, R"({"error":"Stakeholder 'olga' not found")"},
      {"client", kBookCorrection,
       R"({"company_id":"acme","fiscal_year":2026,"stakeholder_id":"dirk",)"
       R"("target_opening_balance":"10.00","offset_account_id":"1100"})",
       400, R"({"error":"error.permission_denied")"},
      {"boss", kBookStock,
       R"({"company_id":"acme","fiscal_year":2026,"voorraad_account_id":"3000",)"
       R"("kostprijs_account_id":"7999","mutation_amount":"10.00"})",
       400, R"({"error":"error.booking.unknown_account|account_id=7999")"},
      {"boss", kBookStock,
       R"({"company_id":"acme","fiscal_year":2026,"voorraad_account_id":"3999",)"
       R"("kostprijs_account_id":"7999","target_closing_balance":"10.00"})",
       404, R"({"error":"LedgerAccount '3999' not found")"},
      {"boss", kBookStock,
       R"({"company_id":"acme","fiscal_year":2026,"voorraad_account_id":"3000",)"
       R"("kostprijs_account_id":"3000"})",
       400, R"({"error":"voorraad_account_id en kostprijs_account_id moeten verschillend zijn")"},
      {"client", kBookStock,
       R"({"company_id":"acme","fiscal_year":2026,"voorraad_account_id":"3000",)"
       R"("kostprijs_account_id":"7000","mutation_amount":"10.00"})",
       400, R"({"error":"error.permission_denied")"},
  };
  for (const Case& c : cases) {
    // Any name other than "boss" is sent with the client's session, so a third user in the table
    // needs a change here.
    auto r = as(c.who == "boss" ? boss_ : client_, "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    // Only the start of the body is compared; members after the first are left open.
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.body << " " << r.body;
  }
  // Neither a booking nor a journal made for one.
  EXPECT_EQ(bookings(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme'"), 2);
}

TEST_F(CapitalApiTest, TheStockIsCorrectedInTheFiscalPeriodsOfTheCompany) {
  // The stock's balance of the year: 2000.00 + 10000.00 - 2600.00 = 9400.00.
  booking(901, "BANK", 2026, 0, "2026-04-01", "3000", "1100", "2000.00");
  booking(902, "BANK", 2026, 6, "2026-09-10", "3000", "1100", "10000.00");
  booking(903, "BANK", 2026, 9, "2026-12-10", "7000", "3000", "2600.00");
  // The text in members is pasted after a comma and before the closing brace, so it must hold at
  // least one JSON member and no trailing comma.
  auto send = [&](const std::string& members) {
    return as(boss_, "POST", kBookStock,
              R"({"company_id":"acme","fiscal_year":2026,"voorraad_account_id":"3000",)"
              R"("kostprijs_account_id":"7000",)" +
                  members + "}");
  };

  // A mutation amount is itself the correction, so the answer reports no balances and both come
  // back as null. Zero ends before the MEMO journal is made.
  auto zero = send(R"("mutation_amount":"0")");
  EXPECT_EQ(zero.body, R"({"status":"no-op","current_closing_balance":null,)"
                       R"("target_closing_balance":null,"correction_amount":"0"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'MEMO'"), 0);

  // The first case derives its correction, 10000 - 9400.00 = 600.00, and without a period lands in
  // period 12 on the last day of the year. Periods 0 and 13 get the 28th of the first and last
  // month, period 3 the last day of June. A positive correction debits the stock and credits the
  // cost account; a negative one swaps the sides and stores the amount without its sign. MEMO is
  // used unless a journal is named.
  struct Case {
    std::string members, answer_tail, head, lines;
  } cases[] = {
      {R"("target_closing_balance":"10000")",
       R"("current_closing_balance_before":"9400.00","target_closing_balance":"10000",)"
       R"("correction_amount":"600.00")",
       "MEMO 12 2026 2027-03-31 Voorraadmutatie 2026 (correctie naar target)",
       "3000 Debit 600.00 Voorraad correctie, 7000 Credit 600.00 Kostprijs aanpassing"},
      {R"("mutation_amount":"-250.00","period_number":0)",
       R"("current_closing_balance_before":null,"target_closing_balance":null,)"
       R"("correction_amount":"-250.00")",
       "MEMO 0 2026 2026-04-28 Voorraadmutatie 2026 (correctie naar target)",
       "3000 Credit 250.00 Voorraad correctie, 7000 Debit 250.00 Kostprijs aanpassing"},
      {R"("mutation_amount":"40.00","period_number":13,"description":"Telling")",
       R"("current_closing_balance_before":null,"target_closing_balance":null,)"
       R"("correction_amount":"40.00")",
       "MEMO 13 2026 2027-03-28 Telling",
       "3000 Debit 40.00 Voorraad correctie, 7000 Credit 40.00 Kostprijs aanpassing"},
      {R"("mutation_amount":"10.00","period_number":3,"journal_id":"OPEN")",
       R"("current_closing_balance_before":null,"target_closing_balance":null,)"
       R"("correction_amount":"10.00")",
       "OPEN 3 2026 2026-06-30 Voorraadmutatie 2026 (correctie naar target)",
       "3000 Debit 10.00 Voorraad correctie, 7000 Credit 10.00 Kostprijs aanpassing"},
  };
  // The order matters for the first case alone: its target is measured against the balance, so a
  // mutation run before it would change the 600.00.
  for (const Case& c : cases) {
    auto r = send(c.members);
    ASSERT_EQ(r.status, 200) << c.members << " " << r.body;
    const std::int64_t id = booked_id(r.body);
    EXPECT_EQ(r.body, R"({"status":"booked","transaction_id":)" + std::to_string(id) + "," +
                          c.answer_tail +
                          R"(,"voorraad_account_id":"3000","kostprijs_account_id":"7000"})");
    EXPECT_EQ(head_of(id), c.head) << c.members;
    EXPECT_EQ(lines_of(id), c.lines) << c.members;
  }
  // The target reached, the same target again books nothing: 9400.00 + 600.00
  // - 250.00 + 40.00 + 10.00 = 9800.00.
  auto again = send(R"("target_closing_balance":"9800.00")");
  // 9800.00 comes out only if periods 0 and 13 and the OPEN journal all count in the year's
  // balance; without the 40.00 of period 13 it would be 9760.00.
  EXPECT_EQ(again.body, R"({"status":"no-op","current_closing_balance":"9800.00",)"
                        R"("target_closing_balance":"9800.00","correction_amount":"0"})");
  EXPECT_EQ(bookings(), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'MEMO' "
                  "AND description = 'Memoriaal' AND journal_type = 'Memorial'"),
            1);

  // A year that starts in January: the opening on 28 January, the closing
  // period on 28 December.
  put_setting("acme", "fiscal_year_start_month", "1");
  // With an April start period 13 of 2026 fell in March 2027; with a January start it stays within
  // 2030. The heads stop at the date because the description is added in the comparison.
  for (const auto& [period, head] :
       {std::pair{0, "MEMO 0 2030 2030-01-28"}, std::pair{13, "MEMO 13 2030 2030-12-28"}}) {
    auto r = as(boss_, "POST", kBookStock,
                R"({"company_id":"acme","fiscal_year":2030,"voorraad_account_id":"3000",)"
                R"("kostprijs_account_id":"7000","mutation_amount":"5.00","period_number":)" +
                    std::to_string(period) + R"(,"description":"Telling"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(head_of(booked_id(r.body)), std::string(head) + " Telling");
  }
}

}  // namespace
}  // namespace tallvane::api::testing
