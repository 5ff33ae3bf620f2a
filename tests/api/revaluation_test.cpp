// Revaluation of open foreign-currency items through the real server:
// invoices booked in dollars and pounds with their base amounts, rates
// entered by an administrator, the preview and the posting of March and
// April worked out by hand, and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "api_fixture.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/timestamp.hpp"
#include "http_client/client.hpp"
#include "journal/approval_seam.hpp"
#include "storage/seed_permissions.hpp"

namespace tallvane::api::testing {
namespace {

using RevaluationJson = nlohmann::ordered_json;

// One line of a booking as book() sends it. The amount is in the booking's currency and the base
// in the company's base currency, both as decimal text, so no rounding slips in on the way.
// Relation and invoice are optional because the contra line of an invoice has neither; the lines
// on 1300 and 1600 carry them, and the preview reports its items by account, relation and invoice.
struct RevaluedLine {
  std::string account;
  std::string side;
  std::string amount;
  std::string base;
  std::optional<std::string> relation;
  std::optional<std::string> invoice;
};

// Fixture with one running server and one company, "default", in which every booking is dated in
// 2024. The tests act through HTTP requests and then check the tables through db(), exec() and
// count(), so an answer and what was really stored are judged separately.
class RevaluationTest : public ApiTest {
 protected:
  // Fills the company before start(), so the server finds accounts, journals and users in place.
  // Just the administrator and the bookkeeper get a session here; the client, the read-only user
  // and the user without a role are there for the permission test, which opens their sessions
  // itself.
  void SetUp() override {
    ApiTest::SetUp();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("boek", {{"default", "Boekhouder"}}, {"default"});
    add_user("klant", {{"default", "Klant"}}, {"default"});
    add_user("lezer", {{"default", "Readonly"}}, {"default"});
    add_user("niemand", {}, {"default"});
    admin_ = add_session("boss");
    bookkeeper_ = add_session("boek");
    // Besides the accounts the invoices use, the chart needs 40090 and 80090: the expected
    // bookings land there when a test sets no loss or gain account. 49999 must stay out of this
    // list, because the settings test uses it as an account the chart does not know.
    for (const char* id : {"1100", "1300", "1600", "4000", "8000", "40090", "80090"}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES ('default', ?1, ?1, 'Balance')",
          {std::string(id)});
    }
    // Revaluations land in MEMO unless fx_journal_id names another journal; the settings test
    // moves them to BANK. NOPE must not be added here, since that same test expects it to be
    // unknown.
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "('default', 'MEMO', 'Memoriaal', 'Memorial'), ('default', 'VERK', 'Verkoop', 'Sales'), "
        "('default', 'INK', 'Inkoop', 'Purchase'), ('default', 'BANK', 'Bank', 'Bank')");
    start();
  }
  // The matcher is installed through a free function and does not belong to the fixture object, so
  // it has to be taken away here. Left in place, a rule that holds back "Herwaardering" bookings
  // could make the next test in the same process find its revaluation pending instead of posted.
  void TearDown() override {
    journal::set_transaction_rule_matcher(nullptr);
    ApiTest::TearDown();
  }

  // A booking in `currency` at `rate`, each line with its base amount, by the bookkeeper.
  std::int64_t book(const std::string& journal, const std::string& description,
                    const std::string& date, int period, const std::string& currency,
                    const std::string& rate, const std::vector<RevaluedLine>& lines) {
    // The fiscal year is fixed at 2024, so the date and period a test passes must belong to that
    // year. The id is sent as 0 and the real one is read from the answer.
    RevaluationJson t = {{"company_id", "default"},
                         {"id", 0},
                         {"journal_id", journal},
                         {"description", description},
                         {"period_number", period},
                         {"fiscal_year", 2024},
                         {"date", date},
                         {"lines", RevaluationJson::array()},
                         {"currency", currency},
                         {"exchange_rate", rate}};
    int nr = 0;
    // Lines are numbered from 1 in the order given, and each takes over the date and description
    // of the header.
    for (const RevaluedLine& l : lines) {
      RevaluationJson j = {{"line_nr", ++nr},        {"account_id", l.account},
                           {"effective_date", date}, {"description", description},
                           {"amount", l.amount},     {"debit_credit", l.side},
                           {"base_amount", l.base}};
      // An absent relation or invoice leaves its key out of the JSON altogether, rather than
      // sending it as null or as empty text.
      if (l.relation) j["relation_id"] = *l.relation;
      if (l.invoice) j["invoice_ref"] = *l.invoice;
      t["lines"].push_back(std::move(j));
    }
    auto r = as(bookkeeper_, "POST", "/api/v1/journals/book?force=true", t.dump());
    // EXPECT and not ASSERT, because the fatal form of GoogleTest can only be used in a function
    // returning void. A refused booking therefore marks the test as failed and yields id 0. A
    // booking held for approval is answered 200 as well, so the returned id does not mean that the
    // booking is posted.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? RevaluationJson::parse(r.body)["id"].get<std::int64_t>() : 0;
  }

  // The administrator enters one exchange rate to the euro.
  void enter_rate(const std::string& from, const std::string& rate, const std::string& date) {
    // The body names no target currency. Tests whose books are in francs or dollars build their
    // own body with to_currency instead of calling this helper.
    RevaluationJson body = {{"from_currency", from}, {"rate", rate}, {"date", date}};
    auto r = as(admin_, "POST", "/api/v1/currency/rates", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // A stored rate the rate route would refuse (zero, negative, no number).
  void store_rate(const std::string& from, const std::string& to, const std::string& rate,
                  const std::string& date) {
    exec(
        "INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) "
        "VALUES (?1, ?2, ?3, ?4)",
        {from, to, rate, date});
  }

  // The invoices of the worked example: 1000.00 USD sold at 0.92 (920.00),
  // 400.00 USD of it received at 0.93 (372.00), so 600.00 USD is open at a
  // booked 548.00; and 500.00 GBP bought at 1.16 (580.00), all open.
  void book_the_invoices() {
    // The receipt below carries the same account, relation and invoice as this sale, which is what
    // makes the two count as one open item: 1000.00 - 400.00 = 600.00 USD and 920.00 - 372.00 =
    // 548.00 in base. The booked value is thus a mix of two rates, and multiplying 600.00 by
    // either 0.92 or 0.93 does not give it.
    book("VERK", "Factuur F2024-001", "2024-03-05", 3, "USD", "0.92",
         {{"1300", "Debit", "1000.00", "920.00", "KLANT1", "F2024-001"},
          {"8000", "Credit", "1000.00", "920.00", std::nullopt, std::nullopt}});
    book("BANK", "Ontvangst F2024-001", "2024-03-20", 3, "USD", "0.93",
         {{"1100", "Debit", "400.00", "372.00", std::nullopt, std::nullopt},
          {"1300", "Credit", "400.00", "372.00", "KLANT1", "F2024-001"}});
    book("INK", "Inkoopfactuur INK-77", "2024-03-10", 3, "GBP", "1.16",
         {{"4000", "Debit", "500.00", "580.00", std::nullopt, std::nullopt},
          {"1600", "Credit", "500.00", "580.00", "LEV1", "INK-77"}});
  }

  // Sends a request that must be answered 200 and returns its parsed body. On another status the
  // test is marked failed and a null JSON value comes back; looking up "status" in that gives
  // null, but reading a number from it throws. That is why callers assert the status before they
  // take transaction_id.
  RevaluationJson ok(const std::string& token, const std::string& method,
                     const std::string& target) {
    auto r = as(token, method, target);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.status == 200 ? RevaluationJson::parse(r.body) : RevaluationJson();
  }

  // "nr account side amount base | ..." of a stored booking, with its header.
  std::string stored_booking(std::int64_t id) {
    // Joins the header into one text, so a test can compare the whole booking at once. The final
    // field is is_posted. In SQL a NULL joined with || makes the entire text NULL, so the helper
    // suits bookings whose header columns are filled.
    auto header = db().query_one(
        "SELECT journal_id || '|' || description || '|' || date || '|' || currency || '|' || "
        "fiscal_year || '/' || period_number || '|' || is_posted FROM transactions "
        "WHERE company_id = 'default' AND id = ?1",
        {id});
    // Two things are checked: that the query ran and that it found a row. Without both, the header
    // stays empty and the comparison in the test fails as well, instead of a missing value being
    // dereferenced.
    EXPECT_TRUE(header && *header);
    std::string out = header && *header ? (**header).str(0) : "";
    // Missing references are shown as "-", so a line that lacks its doc_ref reads differently from
    // one that has it. The order by line_nr makes the text stable from run to run.
    auto lines = db().query(
        "SELECT line_nr, account_id, debit_credit, amount, base_amount, description, "
        "COALESCE(doc_ref, '-'), COALESCE(relation_id, '-'), COALESCE(invoice_ref, '-') "
        "FROM transaction_lines WHERE company_id = 'default' AND transaction_id = ?1 "
        "ORDER BY line_nr",
        {id});
    EXPECT_TRUE(lines);
    for (const storage::Row& l : lines.value_or(std::vector<storage::Row>{})) {
      out += "\n" + l.str(0) + " " + l.str(1) + " " + l.str(2) + " " + l.str(3) + " " + l.str(4) +
             " " + l.str(5) + " " + l.str(6) + " " + l.str(7) + " " + l.str(8);
    }
    return out;
  }

  // The base balance of an account over the posted bookings: debit - credit.
  std::string base_balance(const std::string& account) {
    // A line without a base amount counts with its plain amount, which is right for bookings in
    // the company's own currency; the dollar company's 250.00 is added this way. Held bookings are
    // skipped through is_posted, and relations are not told apart, so the result covers the whole
    // account.
    auto rows = db().query(
        "SELECT debit_credit, COALESCE(base_amount, amount) FROM transaction_lines tl "
        "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
        "WHERE tl.company_id = 'default' AND tl.account_id = ?1 AND t.is_posted = 1",
        {account});
    EXPECT_TRUE(rows);
    // Decimal arithmetic keeps the sums exact, so tests can compare them as text. An account with
    // more credit than debit comes out negative: 1600 stands at -580.00 after the invoices.
    core::Decimal total;
    for (const storage::Row& r : rows.value_or(std::vector<storage::Row>{})) {
      const core::Decimal amount = *core::Decimal::parse(r.str(1));
      total = r.str(0) == "Debit" ? total + amount : total - amount;
    }
    return total.to_string();
  }

  // Counts booking headers whether posted or held. An unchanged count around a request therefore
  // also rules out a booking that was written and left waiting for approval.
  std::int64_t bookings() {
    return count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'");
  }

  // Session tokens from add_session(), handed to as() and ok() to say who is asking.
  std::string admin_;
  std::string bookkeeper_;
};

// Runs the periods in order, each one twice, and ends with a step back. The second run shows that
// a posted revaluation becomes part of the value the next one compares with; without that, March
// would be booked again and April would start from the invoice.
TEST_F(RevaluationTest, BooksMarchAndThenOnlyTheChangeSinceMarch) {
  book_the_invoices();
  enter_rate("USD", "0.9", "2024-03-29");
  enter_rate("GBP", "1.2", "2024-03-29");

  // March 31: 600.00 USD x 0.9 = 540.00 against 548.00 booked: -8.00.
  // 500.00 GBP x 1.2 = 600.00 owed against 580.00 booked: +20.00.
  const std::string march = "/api/v1/currency/revalue/preview?year=2024&period=3";
  // The whole answer is compared as text. ordered_json keeps keys in the order they arrived, so
  // this also fixes the key order and the two decimals of the amounts. The rates are dated March
  // 29 and still apply on March 31, being the latest on or before that day. The total is the sum
  // of both deltas: -8.00 + 20.00 = 12.00.
  EXPECT_EQ(ok(bookkeeper_, "GET", march).dump(),
            R"({"as_of":"2024-03-31","year":2024,"period":3,"count":2,"total_delta":"12.00",)"
            R"("items":[{"account_id":"1300","relation_id":"KLANT1","invoice_ref":"F2024-001",)"
            R"("currency":"USD","original_amount":"600.00","historical_base":"548.00",)"
            R"("current_base":"540.00","delta":"-8.00"},)"
            R"({"account_id":"1600","relation_id":"LEV1","invoice_ref":"INK-77",)"
            R"("currency":"GBP","original_amount":"500.00","historical_base":"580.00",)"
            R"("current_base":"600.00","delta":"20.00"}]})");
  RevaluationJson posted =
      ok(bookkeeper_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=3");
  ASSERT_EQ(posted["status"], "posted") << posted.dump();
  const std::int64_t march_id = posted["transaction_id"].get<std::int64_t>();
  // Unlike total_delta in the preview, the posting reports its two totals apart, 20.00 and 8.00,
  // and does not net them to 12.00.
  EXPECT_EQ(posted.dump(), R"({"status":"posted","transaction_id":)" + std::to_string(march_id) +
                               R"(,"count":2,"total_gain":"20.00","total_loss":"8.00"})");
  // Two items give four lines, in pairs: first the item's own account, then the result account for
  // the same amount. Both lines of a pair name the relation and the invoice, but just the first
  // has a doc_ref. The booking itself is in euros, so amount and base are equal.
  EXPECT_EQ(stored_booking(march_id),
            "MEMO|Herwaardering vreemde valuta \xE2\x80\x94 periode 3/2024|2024-03-31|EUR|"
            "2024/3|1\n"
            "1 1300 Credit 8.00 8.00 Koersverschil USD factuur F2024-001 F2024-001 KLANT1 "
            "F2024-001\n"
            "2 40090 Debit 8.00 8.00 Koersverschil USD factuur F2024-001 - KLANT1 F2024-001\n"
            "3 1600 Credit 20.00 20.00 Koersverschil GBP factuur INK-77 INK-77 LEV1 INK-77\n"
            "4 80090 Debit 20.00 20.00 Koersverschil GBP factuur INK-77 - LEV1 INK-77");
  // The account now stands at the value the rate gives: 548.00 - 8.00 = 540.00, which is 600.00 x
  // 0.9.
  EXPECT_EQ(base_balance("1300"), "540.00");
  EXPECT_EQ(base_balance("1600"), "-600.00");

  // March again: the books already stand at March's rates.
  const std::int64_t before = bookings();
  EXPECT_EQ(ok(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=3").dump(),
            R"({"status":"no_adjustments","count":0})");
  // With no items the total is "0", not "0.00", since there is no amount to take decimals from.
  EXPECT_EQ(ok(admin_, "GET", march).dump(),
            R"({"as_of":"2024-03-31","year":2024,"period":3,"count":0,"total_delta":"0",)"
            R"("items":[]})");
  EXPECT_EQ(bookings(), before);

  // April 30: 600.00 USD x 0.95 = 570.00 against 540.00 after March: +30.00
  // (not +22.00 against the invoice's 548.00). 500.00 GBP x 1.15 = 575.00
  // owed against 600.00 after March: -25.00.
  enter_rate("USD", "0.95", "2024-04-30");
  enter_rate("GBP", "1.15", "2024-04-30");
  posted = ok(bookkeeper_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=4");
  ASSERT_EQ(posted["status"], "posted") << posted.dump();
  EXPECT_EQ(posted["total_gain"], "30.00");
  EXPECT_EQ(posted["total_loss"], "25.00");
  EXPECT_EQ(posted["count"], 2);
  // For the dollar item the sides turn round compared with March: 1300 was credited for 8.00 and
  // is now debited for 30.00, with the contra line on 80090 instead of 40090.
  EXPECT_EQ(stored_booking(posted["transaction_id"].get<std::int64_t>()),
            "MEMO|Herwaardering vreemde valuta \xE2\x80\x94 periode 4/2024|2024-04-30|EUR|"
            "2024/4|1\n"
            "1 1300 Debit 30.00 30.00 Koersverschil USD factuur F2024-001 F2024-001 KLANT1 "
            "F2024-001\n"
            "2 80090 Credit 30.00 30.00 Koersverschil USD factuur F2024-001 - KLANT1 F2024-001\n"
            "3 1600 Debit 25.00 25.00 Koersverschil GBP factuur INK-77 INK-77 LEV1 INK-77\n"
            "4 40090 Credit 25.00 25.00 Koersverschil GBP factuur INK-77 - LEV1 INK-77");
  // 548.00 - 8.00 + 30.00 = 570.00, again exactly 600.00 times the rate of the day. Had April been
  // counted from the invoice, the account would hold 540.00 + 22.00 = 562.00.
  EXPECT_EQ(base_balance("1300"), "570.00");
  EXPECT_EQ(base_balance("1600"), "-575.00");

  // April books no second time, and March, now behind April, is refused.
  EXPECT_EQ(ok(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=4")["status"],
            "no_adjustments");
  // Sent with as() because ok() would fail the test on a status other than 200.
  auto behind = as(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=3");
  EXPECT_EQ(behind.status, 400) << behind.body;
  EXPECT_EQ(RevaluationJson::parse(behind.body)["error_key"], "error.currency.revalued_later");
}

// Periods must be revalued in order, because each one builds on what earlier ones booked. The test
// walks the way out as well: reverse the later revaluation, book the earlier period, then book the
// later one again.
TEST_F(RevaluationTest, AnEarlierPeriodAfterALaterOneIsRefusedUntilTheLaterIsReversed) {
  book_the_invoices();
  enter_rate("USD", "0.9", "2024-03-29");
  enter_rate("GBP", "1.2", "2024-03-29");
  enter_rate("USD", "0.95", "2024-04-30");
  enter_rate("GBP", "1.15", "2024-04-30");
  // April first: 600.00 USD x 0.95 = 570.00 against 548.00 booked.
  RevaluationJson april = ok(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=4");
  ASSERT_EQ(april["status"], "posted") << april.dump();
  ASSERT_EQ(base_balance("1300"), "570.00");

  // March would value the item at 0.90 against the invoice's own value and
  // leave it at 562.00, at neither rate: refused, and the books stay at April.
  const std::int64_t before = bookings();
  // The last target is December 2023. Its period number, 12, is higher than April's 4, yet it is
  // refused too, so the order goes by fiscal year first and by period second. The previews are
  // refused like the posting, which keeps them from showing amounts that could not be booked.
  for (const auto& [method, target] :
       {std::pair{"POST", "/api/v1/currency/revalue/apply?year=2024&period=3"},
        std::pair{"GET", "/api/v1/currency/revalue/preview?year=2024&period=3"},
        std::pair{"GET", "/api/v1/currency/revalue/preview?year=2023&period=12"}}) {
    SCOPED_TRACE(target);
    auto refused = as(admin_, method, target);
    EXPECT_EQ(refused.status, 400) << refused.body;
    RevaluationJson body = RevaluationJson::parse(refused.body);
    EXPECT_EQ(body["error_key"], "error.currency.revalued_later");
    // The parameters name the later revaluation that stands in the way, not the period asked for,
    // and they are strings, not numbers.
    EXPECT_EQ(body["error_params"],
              RevaluationJson::parse(R"({"fiscal_year":"2024","period":"4"})"));
  }
  EXPECT_EQ(bookings(), before);
  EXPECT_EQ(base_balance("1300"), "570.00");
  EXPECT_EQ(base_balance("1600"), "-575.00");

  // Reversed in May, April no longer stands in the way: March, then April again.
  clock_.set(*core::Timestamp::parse_rfc3339("2024-05-10T12:00:00+00:00"));
  // The clock was moved first because the reversal is dated by it. May lies after the April 30 for
  // which the second April run is made, and that is the case the last part of this test needs.
  auto reversed = as(admin_, "POST", "/api/v1/transactions/reverse",
                     R"({"company_id":"default","id":)" +
                         std::to_string(april["transaction_id"].get<std::int64_t>()) + "}");
  ASSERT_EQ(reversed.status, 200) << reversed.body;
  ASSERT_EQ(ok(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=3")["status"],
            "posted");
  // Worked out for 1300: 548.00 + 22.00 from April, - 22.00 from its reversal, - 8.00 from March =
  // 540.00.
  EXPECT_EQ(base_balance("1300"), "540.00");
  EXPECT_EQ(base_balance("1600"), "-600.00");
  // April counts March and the April booking with its reversal, which
  // takes it back though dated in May: +30.00 and -25.00.
  RevaluationJson again = ok(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=4");
  // If the reversal were left out for being dated after April 30, the first April booking would
  // still count: the item would stand at 562.00 and the gain would be 8.00 instead of 30.00.
  ASSERT_EQ(again["status"], "posted") << again.dump();
  EXPECT_EQ(again["total_gain"], "30.00");
  EXPECT_EQ(again["total_loss"], "25.00");
  EXPECT_EQ(base_balance("1300"), "570.00");
  EXPECT_EQ(base_balance("1600"), "-575.00");
}

// A held revaluation is stored but does not count in the balances. The test follows it through the
// wait, in which a second run must be refused, to the release, after which there is nothing left
// to book.
TEST_F(RevaluationTest, ARevaluationMeetsTheApprovalRules) {
  book_the_invoices();
  enter_rate("USD", "0.9", "2024-03-29");
  // Revaluations wait for an approver.
  exec(
      "INSERT INTO approval_rules (id, company_id, name, trigger_json, mode) VALUES "
      "('aprule_herw', 'default', 'Herwaardering', '{}', 'hard')");
  // Stands in for the real rule matching and looks at nothing but the description, so the '{}'
  // trigger stored with the rule plays no part. It is installed after the invoices are booked. The
  // rule id it returns is that of the row inserted above.
  journal::set_transaction_rule_matcher([](storage::Connection&, std::string_view,
                                           const storage::Transaction& t)
                                            -> std::expected<
                                                std::vector<journal::MatchedTransactionRule>,
                                                std::string> {
    // An empty expected holds an empty list, not an error: no rule matches and the booking goes
    // through.
    if (!t.description.starts_with("Herwaardering")) return {};
    return std::vector<journal::MatchedTransactionRule>{{"aprule_herw", "Herwaardering", "", true}};
  });
  RevaluationJson held =
      ok(bookkeeper_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=3");
  ASSERT_EQ(held["status"], "pending_approval") << held.dump();
  // One rule matched, so one approval is awaited. This count is about approvals and not about
  // revalued items.
  EXPECT_EQ(held["approval"], RevaluationJson::parse(R"({"count":1,"hard_locked":true})"));
  const std::int64_t id = held["transaction_id"].get<std::int64_t>();
  // The booking does exist in the table at this point; it is merely not posted.
  EXPECT_EQ(
      count("SELECT is_posted FROM transactions WHERE company_id = 'default' AND id = ?1", {id}),
      0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE transaction_id = ?1 AND "
                  "requested_by IS NOT NULL",
                  {id}),
            1);
  // Still the invoice's value, because base_balance() passes over what is not posted.
  EXPECT_EQ(base_balance("1300"), "548.00");

  // While it waits, a second run would book the same change again: refused.
  const std::int64_t before = bookings();
  auto again = as(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=3");
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(RevaluationJson::parse(again.body)["error_key"], "error.currency.revaluation_pending");
  // The refusal names the waiting booking, as text, so the caller can find what has to be approved
  // first.
  EXPECT_EQ(RevaluationJson::parse(again.body)["error_params"]["transaction_id"],
            std::to_string(id));
  EXPECT_EQ(bookings(), before);

  // Released, it counts, and the period has nothing left to book.
  exec("UPDATE transactions SET is_posted = 1 WHERE company_id = 'default' AND id = ?1", {id});
  // The release is imitated by setting the flag alone; the approval request stays as it was. That
  // the next run finds no adjustments shows that is_posted decides whether a revaluation counts.
  EXPECT_EQ(base_balance("1300"), "540.00");
  EXPECT_EQ(ok(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=3")["status"],
            "no_adjustments");
}

// Here the reversal is dated before the period end that follows, April 15 against April 30, while
// in the test with May it comes after. Together they cover both sides of as_of.
TEST_F(RevaluationTest, AReversedRevaluationNoLongerCounts) {
  book_the_invoices();
  enter_rate("USD", "0.9", "2024-03-29");
  enter_rate("GBP", "1.2", "2024-03-29");
  RevaluationJson march = ok(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=3");
  ASSERT_EQ(march["status"], "posted");
  // Reversed on April 15: April then books against the invoices' own value,
  // 570.00 - 548.00 = +22.00 and 575.00 - 580.00 = -5.00.
  clock_.set(*core::Timestamp::parse_rfc3339("2024-04-15T12:00:00+00:00"));
  auto reversed = as(admin_, "POST", "/api/v1/transactions/reverse",
                     R"({"company_id":"default","id":)" +
                         std::to_string(march["transaction_id"].get<std::int64_t>()) + "}");
  ASSERT_EQ(reversed.status, 200) << reversed.body;
  enter_rate("USD", "0.95", "2024-04-30");
  enter_rate("GBP", "1.15", "2024-04-30");
  // A preview is enough, since it shows the value compared with: historical_base is back at 548.00
  // and 580.00, not at March's 540.00 and 600.00.
  RevaluationJson april = ok(admin_, "GET", "/api/v1/currency/revalue/preview?year=2024&period=4");
  ASSERT_EQ(april["count"], 2) << april.dump();
  EXPECT_EQ(april["items"][0]["historical_base"], "548.00");
  EXPECT_EQ(april["items"][0]["delta"], "22.00");
  EXPECT_EQ(april["items"][1]["historical_base"], "580.00");
  EXPECT_EQ(april["items"][1]["delta"], "-5.00");
}

// A foreign invoice that waits for approval is not in the books yet, so it may not bring about a
// revaluation. The same invoice is looked at before and after its release.
TEST_F(RevaluationTest, AHeldBookingIsNotRevalued) {
  // Bookings that say "wacht" wait for an approver.
  exec(
      "INSERT INTO approval_rules (id, company_id, name, trigger_json, mode) VALUES "
      "('aprule_wacht', 'default', 'Wacht', '{}', 'hard')");
  // Must be in place before book() is called, because the booking is held at the moment it is
  // made. The match is on lower-case "wacht" anywhere in the description.
  journal::set_transaction_rule_matcher(
      [](storage::Connection&, std::string_view, const storage::Transaction& t)
          -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
        if (t.description.find("wacht") == std::string::npos) return {};
        return std::vector<journal::MatchedTransactionRule>{{"aprule_wacht", "Wacht", "", true}};
      });
  const std::int64_t held =
      book("VERK", "Factuur F2024-009 wacht", "2024-03-05", 3, "USD", "0.92",
           {{"1300", "Debit", "1000.00", "920.00", "KLANT1", "F2024-009"},
            {"8000", "Credit", "1000.00", "920.00", std::nullopt, std::nullopt}});
  ASSERT_EQ(
      count("SELECT is_posted FROM transactions WHERE company_id = 'default' AND id = ?1", {held}),
      0);
  enter_rate("USD", "0.9", "2024-03-29");
  // A rate for the dollar is on file, so the zero comes from the booking being held and not from a
  // missing rate.
  EXPECT_EQ(ok(admin_, "GET", "/api/v1/currency/revalue/preview?year=2024&period=3")["count"], 0);
  const std::int64_t before = bookings();
  EXPECT_EQ(ok(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=3").dump(),
            R"({"status":"no_adjustments","count":0})");
  EXPECT_EQ(bookings(), before);

  // Once it counts, it is revalued: 1000.00 x 0.9 = 900.00 against 920.00.
  exec("UPDATE transactions SET is_posted = 1 WHERE company_id = 'default' AND id = ?1", {held});
  RevaluationJson now = ok(admin_, "GET", "/api/v1/currency/revalue/preview?year=2024&period=3");
  ASSERT_EQ(now["count"], 1);
  EXPECT_EQ(now["items"][0]["delta"], "-20.00");
}

// Four requests for the same period arrive together. Checking what is open and booking it must act
// as one step; otherwise two callers could both see 548.00 and both book -8.00, leaving 1300 at
// 532.00.
TEST_F(RevaluationTest, TwoAppliesAtOnceBookOnce) {
  book_the_invoices();
  enter_rate("USD", "0.9", "2024-03-29");
  enter_rate("GBP", "1.2", "2024-03-29");
  const std::int64_t before = bookings();
  // Counted from several threads at once, hence atomic. They are read after the joins, when no
  // caller is running.
  std::atomic<int> posted = 0;
  std::atomic<int> nothing = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto r = as(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=3");
      // An answer other than 200 is added to neither counter. The expected 1 and 3 therefore also
      // establish that none of the four callers got an error, such as a locked database.
      if (r.status != 200) return;
      const std::string status = RevaluationJson::parse(r.body)["status"];
      if (status == "posted") ++posted;
      if (status == "no_adjustments") ++nothing;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(posted.load(), 1);
  EXPECT_EQ(nothing.load(), 3);
  EXPECT_EQ(bookings(), before + 1);
  EXPECT_EQ(base_balance("1300"), "540.00");
}

// Checks that the settings choose the journal and the loss account, that a choice which cannot be
// booked is refused before anything is written, and that a blank account is not quietly replaced
// by the default.
TEST_F(RevaluationTest, UsesTheCompanysJournalAndAccounts) {
  book_the_invoices();
  enter_rate("USD", "0.9", "2024-03-29");
  const std::string apply = "/api/v1/currency/revalue/apply?year=2024&period=3";

  // The journal and accounts of the settings must be in the chart, and the
  // date in the period revalued; a refusal writes nothing.
  struct Refused {
    // One refusal: the setting to change, the request to send and the error key expected. A case
    // that goes wrong through its request and not through a setting simply sets a valid value, as
    // the as_of case does with MEMO.
    std::string name;
    std::string key;
    std::string value;
    std::string target;
    std::string error_key;
  };
  const std::vector<Refused> refusals = {
      {"unknown journal", "fx_journal_id", "NOPE", apply, "error.booking.unknown_journal"},
      {"loss account not in the chart", "fx_loss_account", "49999", apply,
       "error.booking.unknown_account"},
      {"as_of outside the period", "fx_journal_id", "MEMO", apply + "&as_of=2024-04-02",
       "error.booking.period_mismatch"},
  };
  for (const Refused& r : refusals) {
    SCOPED_TRACE(r.name);
    // Both settings go back to valid values before the case puts its own on top. Otherwise NOPE
    // from the first case would still be there in the second, which would be refused for its
    // journal and not for its account.
    put_setting("default", "fx_journal_id", "MEMO");
    put_setting("default", "fx_loss_account", "40090");
    put_setting("default", r.key, r.value);
    const std::int64_t before = bookings();
    auto answer = as(admin_, "POST", r.target);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(RevaluationJson::parse(answer.body)["error_key"], r.error_key) << answer.body;
    EXPECT_EQ(bookings(), before);
    // The lines recorded for a revaluation are checked next to the bookings, so a refusal may not
    // leave half of the work behind in either table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM revaluation_lines"), 0);
  }

  put_setting("default", "fx_journal_id", "BANK");
  put_setting("default", "fx_loss_account", "4000");
  RevaluationJson posted = ok(admin_, "POST", apply);
  ASSERT_EQ(posted["status"], "posted");
  // Only the dollar has a rate at this point, so there is one pair of lines. Its contra line is on
  // 4000 and not on 40090.
  EXPECT_EQ(stored_booking(posted["transaction_id"].get<std::int64_t>()),
            "BANK|Herwaardering vreemde valuta \xE2\x80\x94 periode 3/2024|2024-03-31|EUR|"
            "2024/3|1\n"
            "1 1300 Credit 8.00 8.00 Koersverschil USD factuur F2024-001 F2024-001 KLANT1 "
            "F2024-001\n"
            "2 4000 Debit 8.00 8.00 Koersverschil USD factuur F2024-001 - KLANT1 F2024-001");

  // A blank gain account fails validation and books nothing.
  enter_rate("GBP", "1.2", "2024-03-29");
  put_setting("default", "fx_gain_account", "");
  const std::int64_t before = bookings();
  auto blank = as(admin_, "POST", apply);
  EXPECT_EQ(blank.status, 400) << blank.body;
  EXPECT_EQ(RevaluationJson::parse(blank.body)["error"], "Line 2 has empty account_id");
  EXPECT_EQ(bookings(), before);
}

// The base currency comes from the settings. The item is worth 1000.00 x 0.88 = 880.00 CHF against
// 900.00 booked, a loss of 20.00.
TEST_F(RevaluationTest, BooksInTheBaseCurrency) {
  // Books kept in Swiss francs: the dollar invoice stands at 900.00 CHF.
  put_setting("default", "base_currency", "CHF");
  book("VERK", "Factuur F2024-100", "2024-03-05", 3, "USD", "0.9",
       {{"1300", "Debit", "1000.00", "900.00", "KLANT1", "F2024-100"},
        {"8000", "Credit", "1000.00", "900.00", std::nullopt, std::nullopt}});
  // No item is in euros; that rate is entered as a trap. If the revaluation's own booking were
  // taken to be in euros, this rate would make it an open foreign item in the preview at the end.
  for (const char* from : {"USD", "EUR"}) {
    RevaluationJson rate = {{"from_currency", from},
                            {"to_currency", "CHF"},
                            {"rate", std::string(from) == "USD" ? "0.88" : "0.95"},
                            {"date", "2024-03-29"}};
    EXPECT_EQ(as(admin_, "POST", "/api/v1/currency/rates", rate.dump()).status, 200);
  }
  RevaluationJson posted = ok(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=3");
  ASSERT_EQ(posted["status"], "posted");
  EXPECT_EQ(posted["total_loss"], "20.00");
  // A booking in the base currency needs no rate, so the column has to be NULL and not 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND id = ?1 "
                  "AND currency = 'CHF' AND exchange_rate IS NULL",
                  {posted["transaction_id"].get<std::int64_t>()}),
            1);
  // The revaluation is no foreign item of its own, even with a euro rate at hand.
  EXPECT_EQ(ok(admin_, "GET", "/api/v1/currency/revalue/preview?year=2024&period=3")["count"], 0);
}

// Books kept in dollars: a booking made without a currency is in dollars,
// also one stored before as "EUR" with neither rate nor base amount; only
// the invoice booked in euros is foreign.
TEST_F(RevaluationTest, ACompanyOfAnotherCurrencyRevaluesOnlyWhatIsForeign) {
  // Has to come before the first booking, because a booking sent without a currency gets the
  // company's own at that moment.
  put_setting("default", "base_currency", "USD");
  // Built by hand because book() cannot leave out the currency, the rate and the base amounts.
  RevaluationJson own = {{"company_id", "default"}, {"id", 0},
                         {"journal_id", "VERK"},    {"description", "Invoice F-US-1"},
                         {"period_number", 3},      {"fiscal_year", 2024},
                         {"date", "2024-03-05"},    {"lines", RevaluationJson::array()}};
  own["lines"].push_back({{"line_nr", 1},
                          {"account_id", "1300"},
                          {"effective_date", "2024-03-05"},
                          {"description", "Invoice F-US-1"},
                          {"amount", "1000.00"},
                          {"debit_credit", "Debit"},
                          {"relation_id", "KLANT1"},
                          {"invoice_ref", "F-US-1"}});
  own["lines"].push_back({{"line_nr", 2},
                          {"account_id", "8000"},
                          {"effective_date", "2024-03-05"},
                          {"description", "Invoice F-US-1"},
                          {"amount", "1000.00"},
                          {"debit_credit", "Credit"}});
  auto booked = as(bookkeeper_, "POST", "/api/v1/journals/book?force=true", own.dump());
  ASSERT_EQ(booked.status, 200) << booked.body;
  const std::int64_t own_id = RevaluationJson::parse(booked.body)["id"].get<std::int64_t>();
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND id = ?1 "
                  "AND currency = 'USD' AND exchange_rate IS NULL",
                  {own_id}),
            1);
  // The same booking as an older release stored it: "EUR", no rate, no base amounts.
  book("VERK", "Invoice F-US-2", "2024-03-06", 3, "USD", "1",
       {{"1300", "Debit", "250.00", "250.00", "KLANT2", "F-US-2"},
        {"8000", "Credit", "250.00", "250.00", std::nullopt, std::nullopt}});
  // The row is found by its description. Taken at its word it would be 250.00 euros, and with the
  // rate of 1.10 entered further on it would show up as a second item worth 275.00. The missing
  // rate is what marks it as the company's own money.
  exec(
      "UPDATE transactions SET currency = 'EUR', exchange_rate = NULL "
      "WHERE company_id = 'default' AND description = 'Invoice F-US-2'");
  exec(
      "UPDATE transaction_lines SET base_amount = NULL WHERE company_id = 'default' AND "
      "transaction_id = (SELECT id FROM transactions WHERE company_id = 'default' AND "
      "description = 'Invoice F-US-2')");
  // 500.00 EUR sold at 1.05: 525.00 USD.
  book("VERK", "Factuur F-EU-1", "2024-03-07", 3, "EUR", "1.05",
       {{"1300", "Debit", "500.00", "525.00", "KLANT3", "F-EU-1"},
        {"8000", "Credit", "500.00", "525.00", std::nullopt, std::nullopt}});
  RevaluationJson rate = {
      {"from_currency", "EUR"}, {"to_currency", "USD"}, {"rate", "1.10"}, {"date", "2024-03-29"}};
  ASSERT_EQ(as(admin_, "POST", "/api/v1/currency/rates", rate.dump()).status, 200);

  // 500.00 EUR x 1.10 = 550.00 against 525.00 booked: +25.00, and nothing else.
  EXPECT_EQ(ok(bookkeeper_, "GET", "/api/v1/currency/revalue/preview?year=2024&period=3").dump(),
            R"({"as_of":"2024-03-31","year":2024,"period":3,"count":1,"total_delta":"25.00",)"
            R"("items":[{"account_id":"1300","relation_id":"KLANT3","invoice_ref":"F-EU-1",)"
            R"("currency":"EUR","original_amount":"500.00","historical_base":"525.00",)"
            R"("current_base":"550.00","delta":"25.00"}]})");
  RevaluationJson posted = ok(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=3");
  ASSERT_EQ(posted["status"], "posted") << posted.dump();
  EXPECT_EQ(posted["total_gain"], "25.00");
  // The 250.00 has no base amount left and is counted by its plain amount; the 550.00 is the
  // booked 525.00 plus the 25.00 just posted.
  EXPECT_EQ(base_balance("1300"), "1800.00");  // 1000.00 + 250.00 + 550.00
  EXPECT_EQ(ok(admin_, "GET", "/api/v1/currency/revalue/preview?year=2024&period=3")["count"], 0);
}

// Each case stores its own set of rates and looks at what the dollar item becomes, so the choice
// of rate can be read from one amount. The direct rate is preferred, its inverse is the fallback,
// and an item without a usable rate is left out, not valued at zero.
TEST_F(RevaluationTest, TheRateOfTheDayDirectOrInverse) {
  book_the_invoices();
  // The dollar item: 600.00 USD open at 548.00. "-" means it is left out.
  struct RateCase {
    std::string name;
    std::vector<std::array<std::string, 4>> rates;  // from, to, rate, date
    std::string current_base;
  };
  // Amounts that tell the cases apart: 600.00 x 0.90909091 = 545.454546, rounded to 545.45. In the
  // case with three dates, the rate of April 1 would give 60.00 and the oldest one 300.00. Where a
  // direct rate meets a later inverse of 2, choosing the inverse would give 300.00 as well, so
  // 540.00 can only come from the direct one.
  const std::vector<RateCase> cases = {
      {"direct", {{"USD", "EUR", "0.9", "2024-03-29"}}, "540.00"},
      {"inverse only: 1 / 1.25", {{"EUR", "USD", "1.25", "2024-03-01"}}, "480.00"},
      {"inverse only: 1 / 1.1 = 0.90909091", {{"EUR", "USD", "1.1", "2024-03-01"}}, "545.45"},
      {"the latest on or before as_of",
       {{"USD", "EUR", "0.5", "2024-03-01"},
        {"USD", "EUR", "0.95", "2024-03-31"},
        {"USD", "EUR", "0.1", "2024-04-01"}},
       "570.00"},
      {"a direct rate wins over a later inverse one",
       {{"USD", "EUR", "0.9", "2024-03-01"}, {"EUR", "USD", "2", "2024-03-30"}},
       "540.00"},
      {"only a rate after as_of", {{"USD", "EUR", "0.9", "2024-04-01"}}, "-"},
      {"a direct 0 is no rate: the inverse counts",
       {{"USD", "EUR", "0", "2024-03-29"}, {"EUR", "USD", "1.25", "2024-03-01"}},
       "480.00"},
      {"a direct rate that is no number, alone", {{"USD", "EUR", "abc", "2024-03-29"}}, "-"},
      {"a negative direct rate, alone", {{"USD", "EUR", "-0.9", "2024-03-29"}}, "-"},
      {"an inverse 0", {{"EUR", "USD", "0", "2024-03-29"}}, "-"},
      {"an inverse that is no number", {{"EUR", "USD", "1,25", "2024-03-29"}}, "-"},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rates of an earlier case would otherwise remain candidates: a direct 0.9 left behind would
    // win over the inverse the next case is about.
    exec("DELETE FROM exchange_rates");
    for (const auto& r : c.rates) store_rate(r[0], r[1], r[2], r[3]);
    RevaluationJson preview =
        ok(admin_, "GET", "/api/v1/currency/revalue/preview?year=2024&period=3");
    // Stays "-" when the dollar item is not in the list, which is how a case expects an item to be
    // left out.
    std::string found = "-";
    for (const RevaluationJson& item : preview["items"]) {
      if (item["currency"] == "USD") found = item["current_base"];
    }
    EXPECT_EQ(found, c.current_base) << preview.dump();
  }
  // What the preview leaves out, the posting leaves out too.
  exec("DELETE FROM exchange_rates");
  store_rate("USD", "EUR", "0", "2024-03-29");
  EXPECT_EQ(ok(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=3").dump(),
            R"({"status":"no_adjustments","count":0})");
}

// The period is closed after the invoices are booked, since those are dated in March themselves.
// Closing it stops the posting but not the preview.
TEST_F(RevaluationTest, AClosedPeriodIsRefusedAndNothingIsWritten) {
  book_the_invoices();
  enter_rate("USD", "0.9", "2024-03-29");
  exec(
      "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, "
      "start_date, end_date, status) VALUES ('default', 2024, 3, 'Mrt', '2024-03-01', "
      "'2024-03-31', 'Closed')");
  const std::int64_t before = bookings();
  auto closed = as(admin_, "POST", "/api/v1/currency/revalue/apply?year=2024&period=3");
  // A closed period is answered 403, where a wrong setting or a period out of order gets 400.
  EXPECT_EQ(closed.status, 403) << closed.body;
  EXPECT_EQ(RevaluationJson::parse(closed.body)["error_key"], "error.period_closed");
  EXPECT_EQ(bookings(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM revaluation_lines"), 0);
  // The preview still shows what is open.
  EXPECT_EQ(ok(admin_, "GET", "/api/v1/currency/revalue/preview?year=2024&period=3")["count"], 1);
}

// Seeing and booking are separate permissions: the client and the read-only user may look, but
// neither may post. The second half checks the border between companies.
TEST_F(RevaluationTest, PreviewNeedsReportViewAndApplyNeedsBookingCreate) {
  book_the_invoices();
  enter_rate("USD", "0.9", "2024-03-29");
  const std::string preview = "/api/v1/currency/revalue/preview?year=2024&period=3";
  const std::string apply = "/api/v1/currency/revalue/apply?year=2024&period=3";
  const std::string klant = add_session("klant");
  const std::string lezer = add_session("lezer");
  const std::string niemand = add_session("niemand");
  EXPECT_EQ(as(klant, "GET", preview).status, 200);
  EXPECT_EQ(as(lezer, "GET", preview).status, 200);
  // Permission refusals are answered 400 with their key.
  auto none = as(niemand, "GET", preview);
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_EQ(RevaluationJson::parse(none.body)["error_key"], "error.permission_denied");
  auto client = as(klant, "POST", apply);
  EXPECT_EQ(client.status, 400) << client.body;
  EXPECT_EQ(RevaluationJson::parse(client.body)["error_key"], "error.permission_denied");
  // The read-only user gets 403 here, while the client, refused for the same request, gets 400
  // with a key.
  EXPECT_EQ(as(lezer, "POST", apply).status, 403);
  // send() goes out without a session, so the answer is 401 before permissions come into it.
  EXPECT_EQ(send("GET", preview).status, 401);
  EXPECT_EQ(count("SELECT COUNT(*) FROM revaluation_lines"), 0);
  // Another company's administrator cannot reach this one.
  add_company("ander");
  // The new company needs its groups before its administrator is added, and the rest of the test
  // depends on them, hence the ASSERT.
  ASSERT_TRUE(storage::seed_company_groups(db(), "ander"));
  add_user("baas2", {{"ander", "Admin"}}, {"ander"});
  const std::string other = add_session("baas2");
  EXPECT_EQ(as(other, "GET", preview + "&company_id=default").status, 403);
  EXPECT_EQ(as(other, "POST", apply + "&company_id=default").status, 403);
  // The same user succeeds in his own company, where nothing is open. The two 403 answers above
  // are therefore due to the company asked for and not to a missing role.
  EXPECT_EQ(ok(other, "POST", apply + "&company_id=ander")["status"], "no_adjustments");
  EXPECT_EQ(count("SELECT COUNT(*) FROM revaluation_lines"), 0);
}

// Covers how year, period and as_of are read: the date filled in when none is given, the refusals,
// and the difference between the preview, which accepts any text as as_of, and the posting, which
// insists on a real date.
TEST_F(RevaluationTest, PeriodsAndDatesOfTheQuery) {
  book_the_invoices();
  enter_rate("USD", "0.9", "2024-02-01");
  const std::string base = "/api/v1/currency/revalue/";
  // The default as_of is the last day of the period's month.
  EXPECT_EQ(ok(admin_, "GET", base + "preview?year=2024&period=2")["as_of"], "2024-02-29");
  EXPECT_EQ(ok(admin_, "GET", base + "preview?year=2024&period=12")["as_of"], "2024-12-31");
  // In the company's fiscal calendar: with a year from April, period 1 is April.
  put_setting("default", "fiscal_year_start_month", "4");
  // With a year that starts in April, period 12 of 2024 is March of the next calendar year, so the
  // default date must move into 2025.
  EXPECT_EQ(ok(admin_, "GET", base + "preview?year=2024&period=1")["as_of"], "2024-04-30");
  EXPECT_EQ(ok(admin_, "GET", base + "preview?year=2024&period=12")["as_of"], "2025-03-31");
  // Put back to January before the remaining checks, which count on period 3 being March.
  put_setting("default", "fiscal_year_start_month", "1");
  // An as_of before every rate leaves the item out.
  EXPECT_EQ(ok(admin_, "GET", base + "preview?year=2024&period=3&as_of=2024-01-31")["count"], 0);

  struct Refusal {
    // A target and the answer it must get. The method is not stored, as it follows from the path.
    std::string target;
    int status;
    std::string key;  // error_key, or the start of a plain-text answer
  };
  // A period of 13 is read and then refused by its own error key, but 300 already fails while the
  // query is read and gets a plain-text answer; so do a missing year and a period given twice. An
  // empty as_of in a posting is an error and does not fall back to the default date, and 2024-3-31
  // is refused for its one-digit month.
  const std::vector<Refusal> refusals = {
      {base + "preview?year=2024&period=13", 400, "error.invalid_period"},
      {base + "preview?year=2024&period=0&as_of=2024-01-31", 400, "error.invalid_period"},
      {base + "apply?year=2024&period=13", 400, "error.invalid_period"},
      {base + "preview?year=2024&period=300", 400, "Failed to deserialize query string"},
      {base + "preview?period=3", 400, "Failed to deserialize query string"},
      {base + "apply?year=2024&period=3&period=3", 400, "Failed to deserialize query string"},
      {base + "preview?year=0&period=3", 400, "error.invalid_year"},
      {base + "apply?year=2024&period=3&as_of=31-03-2024", 400, "error.validation"},
      {base + "apply?year=2024&period=3&as_of=2024-3-31", 400, "error.validation"},
      {base + "apply?year=2024&period=3&as_of=", 400, "error.validation"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.target);
    const std::string method = r.target.find("apply") != std::string::npos ? "POST" : "GET";
    auto answer = as(admin_, method, r.target);
    EXPECT_EQ(answer.status, r.status) << answer.body;
    // The key decides how the answer is read. The plain-text answers are not JSON, and parsing
    // them would throw instead of showing the mismatch.
    if (r.key.starts_with("error.")) {
      EXPECT_EQ(RevaluationJson::parse(answer.body)["error_key"], r.key) << answer.body;
    } else {
      EXPECT_TRUE(answer.body.starts_with(r.key)) << answer.body;
    }
  }
  auto bad_date = as(admin_, "POST", base + "apply?year=2024&period=3&as_of=31-03-2024");
  EXPECT_TRUE(RevaluationJson::parse(bad_date.body)["error"].get<std::string>().starts_with(
      "Invalid as_of: "))
      << bad_date.body;
  EXPECT_EQ(RevaluationJson::parse(
                as(admin_, "GET", base + "preview?year=2024&period=13").body)["error_params"],
            RevaluationJson::parse(R"({"period":"13"})"));
  // The preview takes any as_of text as it is: an empty one finds no rate.
  EXPECT_EQ(ok(admin_, "GET", base + "preview?year=2024&period=3&as_of=")["count"], 0);
  // The text comes back unchanged, whereas the posting refused this very value above.
  EXPECT_EQ(ok(admin_, "GET", base + "preview?year=2024&period=3&as_of=31-03-2024")["as_of"],
            "31-03-2024");
  // Closes the test by confirming that none of the previews and refused postings recorded a
  // revaluation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM revaluation_lines"), 0);
}

}  // namespace
}  // namespace tallvane::api::testing
