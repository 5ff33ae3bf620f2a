// Booking staging lines through the real server: the transaction each entry
// becomes (bank line, counter line or split lines), the refusals per entry
// with the later entries still tried, a line never booked twice nor after
// its dismissal, the fiscal year of the date, the approval step that holds or
// refuses a booking, and the key the route needs.
#include <gtest/gtest.h>

#include <thread>

#include "bank_fixture.hpp"
#include "core/json.hpp"
#include "journal/approval_seam.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Gives each test a running server, the accounts and the journal that bookings need, and helpers
// for the three stages of a booking: `line` puts a staging line in the table, `entry` and
// `request` build the body that names it, and `book` posts it. The results are then read back from
// the tables, past the routes.
class BankBookTest : public BankApiTest {
 protected:
  // Account 9999 is left out of the list, which the unknown-account case relies on. 1100 is the
  // bank account in each request built here, and 8000 is the counter account unless a test chooses
  // another.
  void SetUp() override {
    ApiTest::SetUp();
    add_bank_people();
    robot_key_ = add_api_key("robot", "acme");
    bare_key_ = add_api_key("bare", "acme");
    for (const char* id : {"1100", "1300", "4000", "8000"}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES ('acme', ?1, ?2, 'Balance')",
          {std::string(id), std::string("Rekening ") + id});
    }
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('acme', 'BNK', 'Bank', 'Bank')");
    start();
  }
  // The matcher is set through a free function and outlives the fixture object. Left in place, it
  // would hold or refuse the bookings of the tests that run after this one.
  void TearDown() override {
    journal::set_transaction_rule_matcher(nullptr);
    ApiTest::TearDown();
  }

  // Inserts the line directly, so a test can choose a status, company or hash that an import would
  // not give it. The amount is stored as the text passed in, which matters where `45` and `45.00`
  // differ. The highest id is the new line's, since no other line is being inserted at that
  // moment.
  std::int64_t line(const std::string& date, const std::string& amount, const std::string& side,
                    const std::string& description, const std::string& status = "unbooked",
                    const std::string& company = "acme", std::string dedup_hash = "") {
    // A hash of its own per line (h1, h2 and so on) lets a test store two payments that are equal
    // in every other respect.
    if (dedup_hash.empty()) dedup_hash = "h" + std::to_string(++hashes_);
    exec(
        "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
        "description, status, dedup_hash, currency) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'EUR')",
        {company, date, amount, side, description, status, dedup_hash});
    return count("SELECT MAX(id) FROM bank_staging_lines");
  }
  // Builds one entry with the fields the route compares with the staging line. Without an id the
  // field `staging_line_id` is absent, not null, and the server has to find the line by its
  // content.
  static json entry(const std::string& date, const std::string& amount, const std::string& side,
                    const std::string& description, std::optional<std::int64_t> id,
                    const std::string& counter = "8000") {
    json e = {{"date", date},
              {"amount", amount},
              {"credit_debit", side},
              {"description", description},
              {"counter_account_id", counter},
              {"relation_id", nullptr}};
    if (id) e["staging_line_id"] = *id;
    return e;
  }
  // The company and the fiscal year stand in the body, apart from the company in the URL. A test
  // for a date outside 2024 must pass the year itself.
  static std::string request(const json& entries, int year = 2024,
                             const std::string& company = "acme") {
    return json({{"company_id", company},
                 {"journal_id", "BNK"},
                 {"bank_account_id", "1100"},
                 {"fiscal_year", year},
                 {"entries", entries}})
        .dump();
  }
  // An empty token stands for the clerk, who may book. The query names `acme` whatever the body
  // says.
  http::ClientResponse book(const std::string& body, const std::string& token = "") {
    return as(token.empty() ? clerk_ : token, "POST", "/api/v1/bank/book?company_id=acme", body);
  }
  // Counts held, unposted bookings as well as posted ones, so an unchanged number means that
  // nothing at all was stored.
  std::int64_t transactions() {
    return count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'");
  }
  // Lines of a booking as "nr account side amount description invoice".
  std::vector<std::string> lines_of(std::int64_t transaction) {
    std::vector<std::string> out;
    // A line without an invoice reads as "-", so a received payment gives "1 1100 Debit 100.00
    // Betaling -". Ordering by line number puts the bank line first.
    auto rows = db().query(
        "SELECT line_nr, account_id, debit_credit, amount, description, "
        "COALESCE(invoice_ref, '-') FROM transaction_lines WHERE company_id = 'acme' AND "
        "transaction_id = ?1 ORDER BY line_nr",
        {transaction});
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      out.push_back(r.str(0) + " " + r.str(1) + " " + r.str(2) + " " + r.str(3) + " " + r.str(4) +
                    " " + r.str(5));
    }
    return out;
  }

  std::string robot_key_, bare_key_;
  // Starts at 0 in each test, because GoogleTest makes a new fixture object for every one.
  int hashes_ = 0;
};

TEST_F(BankBookTest, EntriesBecomeBookingsOrTheirRefusal) {
  // One run of the loop below: the staging line, the fields of its entry to overwrite or add, and
  // the expected outcome. `lines` stays empty for refusals, where it is not looked at.
  struct Case {
    std::string name;
    std::string amount;
    std::string side;  // of the staging line
    json entry_changes;
    int status;
    std::string error;  // the error_key, or (not beginning "error.") the error text
    std::vector<std::string> lines;
  };
  // JSON braces become an object when each element is a pair beginning with a string, and an array
  // otherwise. Hence the extra level: two objects within one array.
  const json splits_60_40 = {
      {"splits",
       {{{"invoice_ref", "A"}, {"amount", "60.00"}}, {{"invoice_ref", "B"}, {"amount", "40.00"}}}}};
  // Money received (Credit on the statement) debits bank account 1100 and credits the counter
  // account; money paid does the reverse. The split cases mark the tolerance: 100.01 against
  // 100.00 gets past the sum check and is refused as unbalanced, while 100.02 is refused by the
  // sum check itself. An empty split list counts as a sum of 0, not as no splits.
  const std::vector<Case> cases = {
      {"received",
       "100.00",
       "Credit",
       json::object(),
       200,
       "",
       {"1 1100 Debit 100.00 Betaling -", "2 8000 Credit 100.00 Betaling -"}},
      {"paid, lower-case credit",
       "100.00",
       "Debit",
       {{"credit_debit", "credit"}},
       200,
       "",
       {"1 1100 Credit 100.00 Betaling -", "2 8000 Debit 100.00 Betaling -"}},
      {"invoice",
       "100.00",
       "Credit",
       {{"invoice_ref", "F1"}, {"relation_id", nullptr}},
       200,
       "",
       {"1 1100 Debit 100.00 Betaling -", "2 8000 Credit 100.00 Betaling F1"}},
      {"splits 60 and 40",
       "100.00",
       "Credit",
       splits_60_40,
       200,
       "",
       {"1 1100 Debit 100.00 Betaling -", "2 8000 Credit 60.00 Betaling (factuur A) A",
        "3 8000 Credit 40.00 Betaling (factuur B) B"}},
      {"splits of 100.01",
       "100.00",
       "Credit",
       {{"splits",
         {{{"invoice_ref", "A"}, {"amount", "60.00"}},
          {{"invoice_ref", "B"}, {"amount", "40.01"}}}}},
       400,
       "error.not_balanced",
       {}},
      {"splits of 100.02",
       "100.00",
       "Credit",
       {{"splits",
         {{{"invoice_ref", "A"}, {"amount", "60.00"}},
          {{"invoice_ref", "B"}, {"amount", "40.02"}}}}},
       400,
       "Som van splits (100.02) klopt niet met bank-regel bedrag (100.00)",
       {}},
      {"empty splits",
       "100.00",
       "Credit",
       {{"splits", json::array()}},
       400,
       "Som van splits (0) klopt niet met bank-regel bedrag (100.00)",
       {}},
      {"bad split amount",
       "100.00",
       "Credit",
       {{"splits", {{{"invoice_ref", "A"}, {"amount", "zestig"}}}}},
       400,
       "Invalid split[0].amount 'zestig': Invalid decimal: unknown character",
       {}},
      {"invalid date",
       "100.00",
       "Credit",
       {{"date", "2024-02-30"}},
       400,
       "Invalid date: '2024-02-30' is not a date of the form YYYY-MM-DD",
       {}},
      {"invalid amount", "100.00", "Credit", {{"amount", "12,50"}}, 400, "error.import", {}},
      {"unknown account",
       "100.00",
       "Credit",
       {{"counter_account_id", "9999"}},
       400,
       "error.booking.unknown_account",
       {}},
  };
  for (const Case& c : cases) {
    // The cases share one database and mostly the same date, amount and text. Passing the new
    // line's id keeps the lines of earlier cases from making the choice ambiguous.
    const std::int64_t id = line("2024-03-15", c.amount, c.side, "Betaling");
    json e = entry("2024-03-15", c.amount, c.side, "Betaling", id);
    // Changes go into the entry alone, not the stored line. The `credit` case thus shows that the
    // side is compared without regard to case: the line says Debit, and its entry is sent as
    // given.
    for (const auto& [k, v] : c.entry_changes.items()) e[k] = v;
    // Successful cases leave their bookings behind, so a refusal is measured against the count
    // just before it and not against zero.
    const std::int64_t before = transactions();
    // With a single entry, its refusal becomes the answer of the whole request, so status and
    // error can be read at the top level.
    auto r = book(request(json::array({e})));
    ASSERT_EQ(r.status, c.status) << c.name << " " << r.body;
    json body = json::parse(r.body);
    if (c.status == 200) {
      EXPECT_EQ(body["status"], "booked") << c.name;
      EXPECT_EQ(body["count"], 1) << c.name;
      ASSERT_EQ(body["results"].size(), 1u) << c.name;
      const json& result = body["results"][0];
      EXPECT_EQ(result["index"], 0) << c.name;
      EXPECT_EQ(result["staging_line_id"], id) << c.name;
      EXPECT_EQ(result["status"], "booked") << c.name;
      const std::int64_t tx = result["transaction_id"];
      EXPECT_EQ(lines_of(tx), c.lines) << c.name;
      EXPECT_EQ(status_of(id), "booked") << c.name;
      EXPECT_EQ(count("SELECT booked_transaction_id FROM bank_staging_lines WHERE id = ?1", {id}),
                tx)
          << c.name;
      EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE id = ?1 AND booked_at "
                      "IS NOT NULL",
                      {id}),
                1);
      // Year and period are folded into one number: 2024 * 100 + 3 = 202403 for a date in March
      // 2024.
      EXPECT_EQ(count("SELECT fiscal_year * 100 + period_number FROM transactions WHERE "
                      "company_id = 'acme' AND id = ?1",
                      {tx}),
                202403)
          << c.name;
    } else {
      if (c.error.starts_with("error.")) {
        EXPECT_EQ(body["error_key"], c.error) << c.name;
      } else {
        EXPECT_EQ(body["error"], c.error) << c.name;
      }
      // A refusal must leave both sides untouched: the line still waits and no transaction
      // remains, also where the failure came late, such as at the balance check.
      EXPECT_EQ(status_of(id), "unbooked") << c.name;
      EXPECT_EQ(transactions(), before) << c.name;
    }
  }
}

TEST_F(BankBookTest, ALineIsBookedOnce) {
  const std::int64_t id = line("2024-03-15", "50.00", "Credit", "Huur");
  const std::string body =
      request(json::array({entry("2024-03-15", "50.00", "Credit", "Huur", id)}));
  ASSERT_EQ(book(body).status, 200);
  // Exactly the same body again: what has changed is the status of the line, and that alone must
  // stop the second booking.
  auto again = book(body);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(json::parse(again.body)["error_key"], "error.bank.staging_line_booked");
  EXPECT_EQ(transactions(), 1);

  const std::int64_t dismissed = line("2024-03-15", "60.00", "Credit", "Weg", "dismissed");
  auto refused =
      book(request(json::array({entry("2024-03-15", "60.00", "Credit", "Weg", dismissed)})));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error_key"], "error.bank.staging_line_dismissed");
  auto unknown =
      book(request(json::array({entry("2024-03-15", "60.00", "Credit", "Weg", 987654)})));
  EXPECT_EQ(unknown.status, 404);
  // The line exists but belongs to company `default`. The answer is the same 404 as for an id that
  // does not exist, and the line is left alone.
  const std::int64_t other = line("2024-03-15", "60.00", "Credit", "Elders", "unbooked", "default");
  auto foreign =
      book(request(json::array({entry("2024-03-15", "60.00", "Credit", "Elders", other)})));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(status_of(other), "unbooked");
  // The entry must describe the line it names.
  const std::int64_t rent = line("2024-03-15", "70.00", "Credit", "Huur april");
  // The id is right but the amount is 75.00 against the stored 70.00. An id alone does not
  // suffice, so a client with outdated data cannot book another amount on the line.
  auto mismatch =
      book(request(json::array({entry("2024-03-15", "75.00", "Credit", "Huur april", rent)})));
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(json::parse(mismatch.body)["error_key"], "error.bank.staging_line_mismatch");
  // Still the one booking from the start: none of the refusals in between stored anything.
  EXPECT_EQ(transactions(), 1);
}

TEST_F(BankBookTest, TwoRequestsAtOnceBookALineOnce) {
  // Whether the two requests really overlap depends on timing; four rounds give them more chances
  // to do so.
  for (int round = 0; round < 4; ++round) {
    // A description of its own per round lets the count below see this round's transactions only.
    const std::string description = "Gelijktijdig " + std::to_string(round);
    const std::int64_t id = line("2024-03-15", "10.00", "Credit", description);
    const std::string body =
        request(json::array({entry("2024-03-15", "10.00", "Credit", description, id)}));
    // Each thread writes its own element and both are joined before the array is read, so no lock
    // is needed.
    int statuses[2] = {0, 0};
    std::thread first([&] { statuses[0] = book(body).status; });
    std::thread second([&] { statuses[1] = book(body).status; });
    first.join();
    second.join();
    // Adds two booleans: exactly one request may succeed. Which one wins, and the status the other
    // gets, are left open because they depend on timing.
    EXPECT_EQ((statuses[0] == 200) + (statuses[1] == 200), 1) << statuses[0] << " " << statuses[1];
    EXPECT_EQ(status_of(id), "booked");
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND "
                    "description = ?1",
                    {description}),
              1);
  }
}

TEST_F(BankBookTest, LaterEntriesAreTriedAndARetryBooksNothingTwice) {
  // The middle line is already dismissed, so its entry fails between two good ones. That shows
  // both that the first booking is kept and that the third is still tried.
  const std::int64_t a = line("2024-03-01", "10.00", "Credit", "Een");
  const std::int64_t b = line("2024-03-02", "20.00", "Credit", "Twee", "dismissed");
  const std::int64_t c = line("2024-03-03", "30.00", "Debit", "Drie");
  const std::string body = request(json::array({entry("2024-03-01", "10.00", "Credit", "Een", a),
                                                entry("2024-03-02", "20.00", "Credit", "Twee", b),
                                                entry("2024-03-03", "30.00", "Debit", "Drie", c)}));
  auto r = book(body);
  // One entry failed, yet the answer is 200 because others were booked. A client has to read the
  // status of each result, in the order of the entries.
  ASSERT_EQ(r.status, 200) << r.body;
  json answer = json::parse(r.body);
  EXPECT_EQ(answer["count"], 2);
  ASSERT_EQ(answer["results"].size(), 3u);
  EXPECT_EQ(answer["results"][0]["status"], "booked");
  EXPECT_EQ(answer["results"][1]["status"], "failed");
  EXPECT_EQ(answer["results"][1]["staging_line_id"], b);
  EXPECT_EQ(answer["results"][1]["error"]["error_key"], "error.bank.staging_line_dismissed");
  // A failed result leaves the field out, so there is no null or zero to mistake for a
  // transaction.
  EXPECT_FALSE(answer["results"][1].contains("transaction_id"));
  EXPECT_EQ(answer["results"][2]["status"], "booked");
  EXPECT_EQ(status_of(a), "booked");
  EXPECT_EQ(status_of(c), "booked");
  EXPECT_EQ(transactions(), 2);
  // The same request again: every entry refused, nothing booked.
  auto retry = book(body);
  // Now no entry succeeds, and the request as a whole becomes a 400 with an error at the top
  // level. That makes sending a partly failed request again harmless: the lines booked before are
  // refused.
  EXPECT_EQ(retry.status, 400);
  EXPECT_EQ(json::parse(retry.body)["error_key"], "error.bank.staging_line_booked");
  EXPECT_EQ(transactions(), 2);
  // No entries: nothing to do.
  auto none = book(request(json::array()));
  ASSERT_EQ(none.status, 200);
  // The ordered JSON type keeps its fields in sequence, so the comparison covers their order too.
  // An empty list is a success with count 0, not an error.
  EXPECT_EQ(json::parse(none.body),
            json({{"status", "booked"}, {"count", 0}, {"results", json::array()}}));
}

TEST_F(BankBookTest, FindsALineByContentOnlyWhenOneFits) {
  const std::int64_t id = line("2024-03-15", "12.50", "Credit", "Rente");
  // Sent without an id. Date, amount, side and text together fit one waiting line, and the answer
  // reports the id that was found.
  auto r =
      book(request(json::array({entry("2024-03-15", "12.50", "Credit", "Rente", std::nullopt)})));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["results"][0]["staging_line_id"], id);
  EXPECT_EQ(status_of(id), "booked");
  // 12.5 is not the stored text 12.50.
  line("2024-03-16", "12.50", "Credit", "Rente");
  // The new line has a date of its own, so the amount's text is the only thing that differs. No
  // match gives 404, in contrast to the 400 for several matches below.
  EXPECT_EQ(
      book(request(json::array({entry("2024-03-16", "12.5", "Credit", "Rente", std::nullopt)})))
          .status,
      404);
  // Two equal payments: only the id tells which.
  const std::int64_t first = line("2024-03-17", "5.00", "Debit", "Parkeren");
  const std::int64_t second = line("2024-03-17", "5.00", "Debit", "Parkeren");
  auto two =
      book(request(json::array({entry("2024-03-17", "5.00", "Debit", "Parkeren", std::nullopt)})));
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(json::parse(two.body)["error_key"], "error.bank.staging_line_ambiguous");
  // The same content with the id of the second line: the id settles it, and the first line must
  // stay unbooked.
  ASSERT_EQ(
      book(request(json::array({entry("2024-03-17", "5.00", "Debit", "Parkeren", second)}))).status,
      200);
  EXPECT_EQ(status_of(first), "unbooked");
  EXPECT_EQ(status_of(second), "booked");
}

TEST_F(BankBookTest, TheFiscalYearMustBeTheDatesYear) {
  // The last day of a year shows a wrong year most clearly: the entry is refused for 2024 and
  // accepted for 2023 without any other change.
  const std::int64_t id = line("2023-12-31", "10.00", "Credit", "Oud");
  auto wrong =
      book(request(json::array({entry("2023-12-31", "10.00", "Credit", "Oud", id)}), 2024));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(json::parse(wrong.body)["error_key"], "error.bank.fiscal_year_mismatch");
  EXPECT_EQ(status_of(id), "unbooked");
  auto right =
      book(request(json::array({entry("2023-12-31", "10.00", "Credit", "Oud", id)}), 2023));
  ASSERT_EQ(right.status, 200) << right.body;
  // The query needs no transaction id because the refused attempt stored nothing, so one row
  // exists. December 2023 gives 2023 * 100 + 12 = 202312.
  EXPECT_EQ(count("SELECT fiscal_year * 100 + period_number FROM transactions WHERE "
                  "company_id = 'acme'"),
            202312);
}

TEST_F(BankBookTest, AForeignCurrencyLineIsConverted) {
  const std::int64_t usd = line("2024-03-15", "100.00", "Credit", "Dollars");
  // The helper stores lines in EUR, so the currency is changed afterwards.
  exec("UPDATE bank_staging_lines SET currency = 'USD' WHERE id = ?1", {usd});
  const std::string body =
      request(json::array({entry("2024-03-15", "100.00", "Credit", "Dollars", usd)}));
  // Without a rate the line is not booked as if it were euros.
  auto no_rate = book(body);
  EXPECT_EQ(no_rate.status, 400) << no_rate.body;
  EXPECT_EQ(status_of(usd), "unbooked");
  EXPECT_EQ(transactions(), 0);
  // The rate is dated 1 March and the payment 15 March: an earlier rate serves when there is none
  // for the day itself.
  exec(
      "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) "
      "VALUES ('USD', 'EUR', '0.90', '2024-03-01')");
  // The same body as before. The refusal for lack of a rate left the line waiting, so it can be
  // booked once the rate is there.
  auto r = book(body);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::int64_t tx = json::parse(r.body)["results"][0]["transaction_id"];
  auto row = db().query_one(
      "SELECT currency FROM transactions WHERE company_id = 'acme' AND id = ?1", {tx});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->str(0), "USD");
  // 100.00 dollars at 0.90 is 90.00 euros, expected on both the bank line and the counter line,
  // while the transaction itself stays in USD. The cast compares numbers, so it does not matter
  // with how many decimals the amount is written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' AND "
                  "transaction_id = ?1 AND CAST(base_amount AS REAL) = 90.0",
                  {tx}),
            2);
  EXPECT_EQ(status_of(usd), "booked");
}

TEST_F(BankBookTest, ApprovalRulesHoldOrRefuse) {
  // Replaces the rule look-up with one that reports a match for any transaction, so the test needs
  // no stored approval rules.
  journal::set_transaction_rule_matcher(
      [](storage::Connection&, std::string_view, const storage::Transaction&)
          -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
        return std::vector<journal::MatchedTransactionRule>{{"r1", "Grote betaling", "", true}};
      });
  const std::int64_t held = line("2024-03-15", "9000.00", "Debit", "Machine");
  auto r = book(request(json::array({entry("2024-03-15", "9000.00", "Debit", "Machine", held)})));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::int64_t tx = json::parse(r.body)["results"][0]["transaction_id"];
  // A held booking is stored but not posted, with a pending request beside it. Its staging line
  // already counts as booked; if it kept waiting, the payment could be booked a second time during
  // the approval.
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE company_id = 'acme' AND id = ?1", {tx}),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE company_id = 'acme' AND "
                  "transaction_id = ?1 AND mode = 'hard' AND status = 'pending'",
                  {tx}),
            1);
  EXPECT_EQ(status_of(held), "booked");

  // This time the look-up itself fails. The booking must then be refused, because going on would
  // post a payment whose approval rules were never checked.
  journal::set_transaction_rule_matcher(
      [](storage::Connection&, std::string_view, const storage::Transaction&)
          -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
        return std::unexpected("load rules: database is locked");
      });
  const std::int64_t refused = line("2024-03-16", "9000.00", "Debit", "Machine 2");
  auto failed =
      book(request(json::array({entry("2024-03-16", "9000.00", "Debit", "Machine 2", refused)})));
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_EQ(json::parse(failed.body)["error_key"], "error.approval.step_failed");
  EXPECT_EQ(status_of(refused), "unbooked");
  // The one transaction is the held booking from the first half; the refused one left nothing
  // behind.
  EXPECT_EQ(transactions(), 1);
}

TEST_F(BankBookTest, NeedsBookingCreateInTheBodysCompany) {
  const std::int64_t id = line("2024-03-15", "10.00", "Credit", "Sleutel");
  // One body serves all callers, so the differing answers can come only from who is asking and
  // how. The line has to survive each refusal for the last call to book it.
  const std::string body =
      request(json::array({entry("2024-03-15", "10.00", "Credit", "Sleutel", id)}));
  // The refusals take two forms: this user gets 400 with a permission error key, while the viewer
  // on the next check gets 403.
  auto bare = book(body, bare_);
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(json::parse(bare.body)["error_key"], "error.permission_denied");
  EXPECT_EQ(book(body, viewer_).status, 403);
  // The URL names no company here, so the body is the only place that mentions `acme`, and the
  // check has to use it.
  auto outsider = as(outsider_, "POST", "/api/v1/bank/book", body);
  EXPECT_EQ(outsider.status, 403);
  EXPECT_EQ(json::parse(outsider.body)["error"], "error.access_denied.company");
  // The API key of the same kind of user gets the same answer as the session above: a key adds no
  // rights.
  auto bare_key = send("POST", "/api/v1/bank/book?company_id=acme", key_headers(bare_key_), body);
  EXPECT_EQ(bare_key.status, 400);
  EXPECT_EQ(json::parse(bare_key.body)["error_key"], "error.permission_denied");
  EXPECT_EQ(status_of(id), "unbooked");
  EXPECT_EQ(transactions(), 0);
  // An API key acts with its user's keys: the Api group may book.
  auto robot = send("POST", "/api/v1/bank/book?company_id=acme", key_headers(robot_key_), body);
  // The refusals left the line unbooked, so this first permitted call books it.
  ASSERT_EQ(robot.status, 200) << robot.body;
  EXPECT_EQ(status_of(id), "booked");
}

// A bank feed and a statement upload each hold a line of one payment: the
// one booked second is answered with the first as its candidate, books
// nothing and still waits, until it is booked with `force`. Equal payments
// of one source are no candidates of each other.
TEST_F(BankBookTest, TheTwinOfABookedFeedLineIsAnsweredAsADuplicateUntilForced) {
  // The hash's prefix sets this line apart as coming from the feed, where the helper's own hashes
  // stand for uploaded statements. Its amount is the text `45`, without decimals.
  const std::int64_t feed = line("2024-03-15", "45", "Debit", "KPN abonnement", "unbooked", "acme",
                                 "psd2:tink:tx-77");
  // The same payment as a statement shows it: one day later and written `45.00`. Neither
  // difference may hide that the two belong together.
  const std::int64_t uploaded = line("2024-03-16", "45.00", "Debit", "KPN abonnement");
  auto first = book(request(json::array({entry("2024-03-15", "45", "Debit", "KPN abonnement",
                                               feed, "4000")})));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::int64_t first_id = json::parse(first.body)["results"][0]["transaction_id"];
  // The feed's `45` is booked as 45.00, so the ledger does not take over the notation of the
  // source.
  EXPECT_EQ(lines_of(first_id)[0], "1 1100 Credit 45.00 KPN abonnement -");

  const json twin = entry("2024-03-16", "45.00", "Debit", "KPN abonnement", uploaded, "4000");
  auto stopped = book(request(json::array({twin})));
  // The question about a duplicate is not an error: the answer is 200, and only the status and a
  // count of 0 tell that nothing was booked. A client that looks at the HTTP status alone would
  // miss it.
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  const json answer = json::parse(stopped.body);
  EXPECT_EQ(answer["status"], "duplicate_warning");
  EXPECT_EQ(answer["count"], 0);
  const json& result = answer["results"][0];
  EXPECT_EQ(result["status"], "duplicate_warning");
  EXPECT_EQ(result["staging_line_id"], uploaded);
  ASSERT_EQ(result["candidates"].size(), 1u);
  // The candidate is the ledger transaction made from the feed line, with its own date of 15
  // March, and not the staging line.
  EXPECT_EQ(result["candidates"][0]["id"], first_id);
  EXPECT_EQ(result["candidates"][0]["date"], "2024-03-15");
  EXPECT_EQ(transactions(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE id = ?1 AND status = 'unbooked'", {uploaded}), 1);

  // Copies the entry and adds nothing but `force`, so the changed outcome is due to that field
  // alone.
  json forced = twin;
  forced["force"] = true;
  auto booked = book(request(json::array({forced})));
  ASSERT_EQ(booked.status, 200) << booked.body;
  EXPECT_EQ(json::parse(booked.body)["status"], "booked");
  // Forcing makes a second transaction beside the first one; it does not replace the candidate or
  // link the line to it.
  EXPECT_EQ(transactions(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE id = ?1 AND status = 'booked'", {uploaded}), 1);

  // Two equal fees of the statements: each booked without a question.
  const std::int64_t fee1 = line("2024-04-01", "2.50", "Debit", "Kosten");
  const std::int64_t fee2 = line("2024-04-01", "2.50", "Debit", "Kosten");
  auto fees = book(request(json::array({entry("2024-04-01", "2.50", "Debit", "Kosten", fee1, "4000"),
                                        entry("2024-04-01", "2.50", "Debit", "Kosten", fee2, "4000")})));
  ASSERT_EQ(fees.status, 200) << fees.body;
  // When the second fee is handled, the first is already booked with the same date, amount and
  // text. Both lines come from statements, so no question is raised and both count.
  EXPECT_EQ(json::parse(fees.body)["count"], 2);
}

}  // namespace
}  // namespace tallvane::api::testing
