// The liquidity forecast through the real server: a small company booked in a
// fresh database (today is 2025-06-01 by the test clock), the query's defaults
// and refusals, the local day, access, and errors that end the request.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Writes bookings and templates straight into the tables, starts the server and compares the
// weekly forecast it answers with. A line in a booking names its account, amount and side, and
// where needed an invoice reference and a base amount. Unlike a fixture that starts the server
// itself, this one leaves that to each test, after its rows and any change of the clock. Sessions
// depend on that clock too, so moving it forward calls for a new one.
struct ForecastLn {
  std::string account;
  std::string amount;
  std::string side;
  // Ties a line to an invoice. It stands before the base amount, so a line without a reference but
  // with a base amount has to write std::nullopt here.
  std::optional<std::string> invoice_ref = std::nullopt;
  std::optional<std::string> base = std::nullopt;
};

class LiquidityForecastTest : public ApiTest {
 protected:
  // Three levels of access to the same company: Admin, Readonly and no group at all. The server is
  // not started here.
  void SetUp() override {
    ApiTest::SetUp();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("reader", {{"default", "Readonly"}}, {"default"});
    add_user("nobody", {}, {"default"});
    admin_ = add_session("boss");
    // Ids whose first digit is below 4 become Balance accounts, the others ProfitLoss. So 0500 to
    // 1600 are balance accounts, and 4300 and 8000 are not.
    for (const char* id : {"0500", "1100", "1300", "1600", "4300", "8000"}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES ('default', ?1, 'a', ?2)",
          {std::string(id), std::string(id[0] < '4' ? "Balance" : "ProfitLoss")});
    }
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "('default', 'OPB', 'Openingsbalans', 'Opening'), ('default', 'VRK', 'Verkoop', 'Sales')");
  }

  // The fiscal year is the first four characters of the day, but the period is passed separately.
  // That allows a booking in period 0, or an opening journal outside it.
  void book(std::int64_t id, const std::string& journal, const std::string& day, int period,
            const std::vector<ForecastLn>& lines, bool posted = true) {
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date, is_posted) VALUES ('default', ?1, ?2, 'b', ?3, ?4, ?5, ?6)",
        {id, journal, std::int64_t{period}, std::int64_t{std::stoi(day.substr(0, 4))}, day,
         std::int64_t{posted ? 1 : 0}});
    std::int64_t nr = 1;
    for (const ForecastLn& l : lines) {
      // The base amount is bound before the invoice reference, the reverse of their order in the
      // struct. Swapping them would raise no compiler error, since both are optional texts.
      exec(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, debit_credit, base_amount, invoice_ref) "
          "VALUES ('default', ?1, ?2, ?3, ?4, 'l', ?5, ?6, ?7, ?8)",
          {id, nr++, l.account, day, l.amount, l.side, storage::columns::optional_value(l.base),
           storage::columns::optional_value(l.invoice_ref)});
    }
  }

  // The lines are passed as JSON text and stored as given. The interval is always monthly and no
  // fixed day is set, so only the next run date places the template in a week.
  void template_row(const std::string& id, const std::string& lines, bool recurring,
                    const std::string& next_run) {
    exec(
        "INSERT INTO booking_templates (id, company_id, name, journal_id, lines, is_recurring, "
        "recurrence_interval, recurring_day, next_run_date) "
        "VALUES (?1, 'default', 't', 'VRK', ?2, ?3, 'monthly', NULL, ?4)",
        {id, lines, std::int64_t{recurring ? 1 : 0}, next_run});
  }

  // An empty session stands for the admin's.
  http::ClientResponse get(const std::string& query, const std::string& session = "") {
    return send("GET", "/api/v1/reports/liquidity-forecast" + query,
                session_headers(session.empty() ? admin_ : session));
  }

  // The status check does not end the test, so an error answer is still parsed and the checks
  // after it fail too.
  json get_ok(const std::string& query) {
    auto r = get(query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return json::parse(r.body);
  }

  std::string admin_;
};

// With 30 payment days the supplier invoice of 5 May falls due on 4 June, the credit note of 10
// May on 9 June and the sales invoice of 22 May on 21 June. They land in weeks 1, 2 and 3.
TEST_F(LiquidityForecastTest, ForecastOfASmallCompany) {
  // Counted: the opening balance of the bank (all years count), a sales
  // invoice, a credit note to a customer, a supplier invoice, and a monthly template.
  book(1, "OPB", "2024-01-01", 0, {{"1100", "1000.00", "Debit"}, {"0500", "1000.00", "Credit"}});
  book(2, "VRK", "2025-05-22", 5,
       {{"1300", "121.00", "Debit", "F1"}, {"8000", "121.00", "Credit"}});
  book(3, "VRK", "2025-05-10", 5,
       {{"8000", "55.00", "Debit", std::nullopt, "50.00"},
        {"1300", "55.00", "Credit", "C1", "50.00"}});
  book(4, "INK", "2025-05-05", 5,
       {{"4300", "300.00", "Debit"}, {"1600", "300.00", "Credit", "I1"}});
  // The run date is the very day on which week 2 ends, but the 250.00 is expected in week 3:
  // 121.00 + 250.00 = 371.00. The closing date of a week thus belongs to the next one.
  template_row("T1",
               R"([{"account_id":"1100","amount":"250.00","debit_credit":"Debit"},)"
               R"({"account_id":"8000","amount":"250.00","debit_credit":"Credit"}])",
               true, "2025-06-15");
  // Not counted: opening journal, period 0, an unposted booking, a bank line
  // after today, and a template that does not recur.
  book(5, "OPB", "2025-04-01", 4,
       {{"1300", "999.00", "Debit", "X1"}, {"0500", "999.00", "Credit"}});
  // This one is outside the opening journal but in period 0, and the booking before it is the
  // other way round, so each rule is tested by itself.
  book(6, "VRK", "2025-01-01", 0,
       {{"1300", "888.00", "Debit", "X2"}, {"0500", "888.00", "Credit"}});
  // If this were counted, it would pay off part of invoice F1 and raise the bank balance by 55.00.
  book(7, "VRK", "2025-05-01", 5, {{"1100", "55.00", "Debit"}, {"1300", "55.00", "Credit", "F1"}},
       false);
  book(8, "VRK", "2025-06-02", 6, {{"1100", "77.00", "Debit"}, {"8000", "77.00", "Credit"}});
  template_row("T2", R"([{"account_id":"1100","amount":"5.00"}])", false, "2025-06-02");
  start();

  // Each balance carries on from the one before: 1000.00 - 300.00 = 700.00, then 650.00, then
  // 1021.00. The credit note counts at its base amount of 50.00, not 55.00.
  EXPECT_EQ(get_ok("?weeks=3").dump(),
            R"({"starting_balance":"1000.00","as_of":"2025-06-01","weeks":3,"payment_days":30,)"
            R"("items":[)"
            R"({"week":1,"week_ending":"2025-06-08","inflow":"0","outflow":"300.00",)"
            R"("net":"-300.00","balance":"700.00"},)"
            R"({"week":2,"week_ending":"2025-06-15","inflow":"0","outflow":"50.00",)"
            R"("net":"-50.00","balance":"650.00"},)"
            R"({"week":3,"week_ending":"2025-06-22","inflow":"371.00","outflow":"0",)"
            R"("net":"371.00","balance":"1021.00"}]})");
  // Payment days move the open items: all due today or earlier with -60.
  const json early = get_ok("?weeks=3&payment_days=-60");
  EXPECT_EQ(early["payment_days"], -60);
  // Items overdue before today all fall in week 1; F1 would be due on 23 March. The outflow is
  // 300.00 + 50.00.
  EXPECT_EQ(early["items"][0]["inflow"], "121.00");
  EXPECT_EQ(early["items"][0]["outflow"], "350.00");
}

TEST_F(LiquidityForecastTest, StartingBalanceCountsFromTheLatestOpening) {
  book(1, "VRK", "2024-03-01", 3, {{"1100", "300.00", "Debit"}, {"8000", "300.00", "Credit"}});
  // 2024's bank carried into 2025 by an opening journal, here outside period 0.
  book(2, "OPB", "2025-01-01", 1, {{"1100", "300.00", "Debit"}, {"0500", "300.00", "Credit"}});
  book(3, "VRK", "2025-02-01", 2, {{"1100", "20.00", "Credit"}, {"8000", "20.00", "Debit"}});
  start();
  // Counted from the opening in 2025: 300.00 - 20.00 = 280.00. Adding up both years would count
  // the carried 300.00 twice and give 580.00.
  EXPECT_EQ(get_ok("")["starting_balance"], "280.00");
}

TEST_F(LiquidityForecastTest, QueryDefaultsClampingAndRefusals) {
  start();
  const json d = get_ok("");
  EXPECT_EQ(d["starting_balance"], "0");
  EXPECT_EQ(d["weeks"], 12);
  EXPECT_EQ(d["payment_days"], 30);
  ASSERT_EQ(d["items"].size(), 12U);
  // Twelve weeks of seven days are 84 days, and 84 days after 1 June is 24 August.
  EXPECT_EQ(d["items"][11]["week_ending"], "2025-08-24");
  EXPECT_EQ(d["items"][11]["balance"], "0");
  // A readable number outside 1 to 52 is moved to the nearest limit instead of refused. %2B is an
  // encoded plus sign, so the last case reads "+5".
  struct Case {
    const char* query;
    int weeks;
  } clamped[] = {{"?weeks=0", 1}, {"?weeks=60", 52}, {"?weeks=%2B5", 5}};
  for (const Case& c : clamped) {
    const json j = get_ok(c.query);
    EXPECT_EQ(j["weeks"], c.weeks) << c.query;
    EXPECT_EQ(j["items"].size(), static_cast<std::size_t>(c.weeks)) << c.query;
  }
  // These fail while the query is read, before any limit is applied. A negative number of weeks is
  // refused, though negative payment days are allowed. The two long numbers are one past the
  // largest unsigned 32-bit and signed 64-bit value.
  for (const char* bad : {"?weeks=-1", "?weeks=4294967296", "?payment_days=abc",
                          "?payment_days=9223372036854775808", "?weeks=1&weeks=2"}) {
    auto r = get(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0U) << bad << r.body;
  }
}

TEST_F(LiquidityForecastTest, TodayIsTheLocalDate) {
  // 23:30 UTC is already the next day at +02:00, the day the recurring run
  // books on; the forecast takes the same day.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-06-01T23:30:00+00:00"));
  // The offset is in seconds, so the local time becomes 01:30 on 2 June.
  clock_.set_local_offset(2 * 3600);
  book(1, "VRK", "2025-06-02", 6, {{"1100", "10.00", "Debit"}, {"8000", "10.00", "Credit"}});
  book(2, "VRK", "2025-06-03", 6, {{"1100", "5.00", "Debit"}, {"8000", "5.00", "Credit"}});
  admin_ = add_session("boss");  // the one made at set-up has expired by now
  start();
  const json j = get_ok("");
  EXPECT_EQ(j["as_of"], "2025-06-02");
  // Only the line of 2 June counts. With the UTC date it would be left out and the balance would
  // be "0"; the line of 3 June is still in the future either way.
  EXPECT_EQ(j["starting_balance"], "10.00");
}

TEST_F(LiquidityForecastTest, DueDateBeyondTheCalendarIsAnErrorAnswer) {
  // An open invoice gives the payment days a date to be added to.
  book(1, "VRK", "2025-05-22", 5,
       {{"1300", "121.00", "Debit", "F1"}, {"8000", "121.00", "Credit"}});
  start();
  // The first two are the limits of a signed 64-bit number, so they pass the reading of the query
  // and fail only at the due date. 3000000 days is over 8200 years, which takes the date past the
  // year 9999.
  for (const char* days : {"9223372036854775807", "-9223372036854775808", "3000000"}) {
    auto r = get(std::string("?payment_days=") + days);
    EXPECT_EQ(r.status, 400) << days << ": " << r.body;
    const json body = json::parse(r.body);
    EXPECT_EQ(body["error_key"], "error.report.date_out_of_range") << r.body;
  }
}

TEST_F(LiquidityForecastTest, AnUnreadableStoredRowIsAStorageError) {
  // An amount stored as a blob is no text: the request fails, nothing is answered.
  book(1, "VRK", "2025-05-01", 5, {{"1100", "10.00", "Debit"}, {"8000", "10.00", "Credit"}});
  // Only the bank line is changed. One bad row must fail the whole answer rather than be skipped,
  // which would give a balance that looks normal.
  exec("UPDATE transaction_lines SET amount = X'3130' WHERE transaction_id = 1 AND line_nr = 1");
  start();
  auto r = get("");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(json::parse(r.body)["error_key"], "error.storage") << r.body;
}

TEST_F(LiquidityForecastTest, NeedsCompanyAccessAndReportView) {
  start();
  auto denied = get("", add_session("nobody"));
  // A missing permission gives 400, while the request without a session at the end gives 401. The
  // Readonly group is enough to see the forecast.
  EXPECT_EQ(denied.status, 400);
  EXPECT_NE(denied.body.find("error.permission_denied"), std::string::npos) << denied.body;
  EXPECT_EQ(get("", add_session("reader")).status, 200);
  EXPECT_EQ(send("GET", "/api/v1/reports/liquidity-forecast").status, 401);
}

}  // namespace
}  // namespace tallvane::api::testing
