// Bookings through the real server: booking with conversion and the duplicate
// warning, list and detail, update, deletion, reversal, review and bulk
// actions, quick booking and the booking PDF; and the booking rules on their
// own (VAT split, conversion, amount format).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "api_fixture.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "journal/approval_seam.hpp"
#include "journal/booking_checks.hpp"
#include "journal/booking_rules.hpp"
#include "storage/periods_repo.hpp"
#include "storage/records/paging.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using core::Decimal;

using tallvane::testing::dec;

// A small company: a chart, the journals the roads use, VAT codes, the
// periods of 2024 and one admin and one client user.
class BookingTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("klant", {{"default", "Klant"}}, {"default"});
    admin_ = add_session("boss");
    // 1510 and 1520 are the claim and pay accounts of the VAT code below, and 1100 is the usual
    // counter account. The tests for unknown accounts rely on 9999 being absent from this list.
    for (const auto& [id, type] :
         std::vector<std::pair<std::string, std::string>>{{"1000", "Balance"},
                                                          {"1100", "Balance"},
                                                          {"1510", "Balance"},
                                                          {"1520", "Balance"},
                                                          {"1600", "Balance"},
                                                          {"4000", "ProfitLoss"},
                                                          {"4100", "ProfitLoss"},
                                                          {"8000", "ProfitLoss"}}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES ('default', ?1, ?2, ?3)",
          {id, "Rekening " + id, type});
    }
    // The id is bound once and used for the description too. Quick bookings need INKOOP for an
    // expense and VERKOOP for income, so removing either from this list breaks them.
    for (const char* j : {"MEMO", "INKOOP", "VERKOOP", "BANK"}) {
      exec(
          "INSERT INTO journals (company_id, id, description, journal_type) "
          "VALUES ('default', ?1, ?1, 'Memorial')",
          {std::string(j)});
    }
    // This is the only VAT code. A quick booking at 21% finds its accounts here, and one at 9%
    // finds none, which a test below depends on.
    exec(
        "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, "
        "to_claim_account_id) VALUES ('default', 'H21', 'Hoog', '21', '1520', '1510')");
    // All twelve periods carry the same dates, the whole of 2024, so the tests pick out a period
    // by its number and never by its start or end date.
    for (int m = 1; m <= 12; ++m) {
      exec(
          "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, "
          "start_date, end_date) VALUES ('default', 2024, ?1, 'P', '2024-01-01', '2024-12-31')",
          {std::int64_t{m}});
    }
    // The year of the test clock's today, which reversals are dated in.
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "default", 2025));
    start();
  }

  // Returns the raw answer without judging it, for requests that are expected to be refused.
  // Requests that must succeed go through ok_json.
  http::ClientResponse as_admin(const std::string& method, const std::string& target,
                                std::optional<std::string> body = std::nullopt) {
    return send(method, target, session_headers(admin_), std::move(body));
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. On
  // any status but 200 the body is not parsed and a null json comes back, so the caller's own
  // checks fail next to the reported body.
  json ok_json(const std::string& method, const std::string& target,
               std::optional<std::string> body = std::nullopt) {
    auto r = as_admin(method, target, std::move(body));
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }

  // A two-line booking body in journal MEMO.
  static std::string booking(const std::string& date, const std::string& amount,
                             const std::string& debit = "4000", const std::string& credit = "1100",
                             const std::string& extra = "") {
    // Year and period are cut from the date: "2024-03-10" gives fiscal year 2024 and, through
    // stoi, period 3 without the leading zero that JSON forbids. This fits a fiscal year that
    // starts in January; other tests replace the two fields. The empty company_id and the id 0 are
    // also replaced as exact text, so changing their spelling here breaks those tests.
    return R"({"company_id":"","id":0,"journal_id":"MEMO","description":"Huur","period_number":)" +
           std::to_string(std::stoi(date.substr(5, 2))) + R"(,"fiscal_year":)" + date.substr(0, 4) +
           R"(,"date":")" + date + R"(","lines":[)" + line(1, debit, amount, "Debit", date) + "," +
           line(2, credit, amount, "Credit", date) + "]" + extra + "}";
  }
  // The amount travels as a JSON string, so the server receives it exactly as written. The
  // duplicate test needs this to tell "100" from "100.00".
  static std::string line(int nr, const std::string& account, const std::string& amount,
                          const std::string& side, const std::string& date) {
    return R"({"line_nr":)" + std::to_string(nr) + R"(,"account_id":")" + account +
           R"(","effective_date":")" + date + R"(","description":"regel","amount":")" + amount +
           R"(","debit_credit":")" + side + R"("})";
  }
  // Forced by default, so that bookings which resemble each other are stored and not stopped by
  // the duplicate warning. An answer without an id gives 0.
  std::int64_t book(const std::string& body, const std::string& query = "?force=true") {
    json j = ok_json("POST", "/api/v1/journals/book" + query, body);
    EXPECT_EQ(j.value("status", ""), "created") << j.dump();
    return j.value("id", std::int64_t{0});
  }

  std::string admin_;
};

TEST_F(BookingTest, BooksListsReadsUpdatesReviewsAndDeletes) {
  const auto a = book(booking("2024-03-10", "100.00"));
  const auto b = book(booking("2024-04-10", "50.00"));
  EXPECT_EQ(b, a + 1);

  // Sent without force. It differs from both earlier bookings in amount and lies more than three
  // days from them, so it is created at once. The dump also fixes the order of the members and the
  // shape of an approval pass that found nothing.
  json created = ok_json("POST", "/api/v1/journals/book", booking("2024-05-20", "7.50"));
  EXPECT_EQ(created.dump(), R"({"status":"created","id":)" + std::to_string(b + 1) +
                                R"(,"warnings":[],"approval":{"count":0,"hard_locked":false}})");

  json list = ok_json("GET", "/api/v1/transactions?per_page=2");
  // The total counts all three bookings although the page holds only two.
  EXPECT_EQ(list["total"], 3);
  EXPECT_EQ(list["page"], 1);
  EXPECT_EQ(list["per_page"], 2);
  ASSERT_EQ(list["items"].size(), 2U);
  EXPECT_EQ(list["items"][0]["id"], b + 1);  // newest number first
  EXPECT_EQ(list["items"][0]["lines"].size(), 2U);
  EXPECT_EQ(ok_json("GET", "/api/v1/transactions?sort_by=date&sort_dir=asc")["items"][0]["id"], a);
  // The page size is capped for clients.
  EXPECT_EQ(ok_json("GET", "/api/v1/transactions?per_page=100000")["per_page"], 1000);

  json detail = ok_json("GET", "/api/v1/transactions/get?id=" + std::to_string(a));
  EXPECT_EQ(detail["description"], "Huur");
  EXPECT_EQ(detail["lines"][0]["amount"], "100.00");
  // A booking in the base currency has no currency member at all, whereas a reviewer who is not
  // set is present as null. Clients must handle the two forms differently.
  EXPECT_FALSE(detail.contains("currency"));
  EXPECT_EQ(detail["review_status"], "open");
  EXPECT_TRUE(detail["reviewed_by_name"].is_null());
  // A request without an id is answered like an unknown booking and not as a malformed request.
  auto missing = as_admin("GET", "/api/v1/transactions/get");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["error_key"], "error.not_found");

  // Update: new content, same number.
  std::string changed = booking("2024-03-11", "120.00");
  // The six characters of "id":0 are swapped for the real number. The update finds its booking by
  // the id in the body, since the target carries none.
  changed.replace(changed.find("\"id\":0"), 6, "\"id\":" + std::to_string(a));
  json updated = ok_json("PUT", "/api/v1/transactions/update", changed);
  EXPECT_EQ(updated.dump(), R"({"status":"updated","approval":{"count":0,"hard_locked":false}})");
  EXPECT_EQ(
      ok_json("GET", "/api/v1/transactions/get?id=" + std::to_string(a))["lines"][1]["amount"],
      "120.00");

  // Review by a user stamps the reviewer; "open" clears it again.
  json reviewed = ok_json("POST", "/api/v1/transactions/review",
                          R"({"id":)" + std::to_string(a) + R"(,"status":"question","note":"?"})");
  EXPECT_EQ(reviewed.dump(), R"({"status":"ok","review_status":"question"})");
  detail = ok_json("GET", "/api/v1/transactions/get?id=" + std::to_string(a));
  EXPECT_EQ(detail["review_status"], "question");
  EXPECT_EQ(detail["reviewed_by"], "boss");
  // The stamp comes from the test clock, which is why it can be compared to the second.
  EXPECT_EQ(detail["reviewed_at"], "2025-06-01T12:00:00+00:00");
  EXPECT_EQ(detail["review_note"], "?");
  // Statuses are matched exactly: "approved" is accepted elsewhere in these tests, while the
  // capital here is refused.
  auto bad_status = as_admin("POST", "/api/v1/transactions/review",
                             R"({"id":)" + std::to_string(a) + R"(,"status":"Approved"})");
  EXPECT_EQ(bad_status.status, 400);
  EXPECT_EQ(json::parse(bad_status.body)["error_key"], "error.review.invalid_status");
  EXPECT_EQ(as_admin("POST", "/api/v1/transactions/review", R"({"id":999,"status":"open"})").status,
            404);

  // Delete; its approval requests go with it.
  exec(
      "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
      "required_group_id, status) VALUES ('apr_x', 'default', ?1, 'r', 'soft', 'g', 'pending')",
      {b});
  // The approval request was inserted by hand and is tied to the booking only by its transaction
  // id. The three counts below show that the booking, its lines and that request are all gone.
  EXPECT_EQ(ok_json("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(b)).dump(),
            R"({"status":"deleted"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id = ?1", {b}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = ?1", {b}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 0);
  EXPECT_EQ(as_admin("DELETE", "/api/v1/transactions/delete?id=4242").status, 404);
}

TEST_F(BookingTest, ClosedPeriodsRefuseEveryChange) {
  // Both bookings have to exist before the period is closed, because afterwards nothing can be
  // booked in March.
  const auto in_march = book(booking("2024-03-10", "100.00"));
  const auto in_june = book(booking("2024-06-10", "100.00"));
  exec(
      "UPDATE fiscal_periods SET status = 'Closed' WHERE fiscal_year = 2024 AND "
      "period_number = 3");
  // Shared by every road that is refused as a whole. The bulk route is not among them, as it
  // answers 200 and reports per id.
  auto expect_closed = [](const http::ClientResponse& r) {
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(json::parse(r.body)["error_key"], "error.period_closed") << r.body;
  };
  expect_closed(as_admin("POST", "/api/v1/journals/book?force=true", booking("2024-03-12", "5")));
  // Moving a booking out of a closed period changes that period too.
  std::string moved = booking("2024-07-01", "100.00");
  // The body now names an open period, July, but the id of a March booking, so the refusal can
  // only come from the period the stored booking is in.
  moved.replace(moved.find("\"id\":0"), 6, "\"id\":" + std::to_string(in_march));
  expect_closed(as_admin("PUT", "/api/v1/transactions/update", moved));
  std::string into = booking("2024-03-01", "100.00");
  // The opposite case: the stored booking is in open June and the new date is in closed March. An
  // update therefore has to pass the check for both its old and its new period.
  into.replace(into.find("\"id\":0"), 6, "\"id\":" + std::to_string(in_june));
  expect_closed(as_admin("PUT", "/api/v1/transactions/update", into));
  expect_closed(as_admin("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(in_march)));
  json bulk = ok_json("POST", "/api/v1/transactions/bulk",
                      R"({"ids":[)" + std::to_string(in_march) + "," + std::to_string(in_june) +
                          R"(],"action":"delete"})");
  // One refused id does not stop the others: June is deleted, March stays and is the one booking
  // counted below.
  EXPECT_EQ(bulk["succeeded"], json::array({in_june}));
  // A closed period is reported here as a sentence, not as the error key the single routes give.
  EXPECT_EQ(bulk["failed"][0]["error"], "Period 3 of year 2024 is closed - no mutations allowed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 1);
  // Reviewing a booking in a closed period is no change of the ledger.
  EXPECT_EQ(ok_json("POST", "/api/v1/transactions/review",
                    R"({"id":)" + std::to_string(in_march) + R"(,"status":"approved"})")["status"],
            "ok");
}

TEST_F(BookingTest, DuplicateWarningWithinThreeDaysUnlessForced) {
  book(booking("2024-03-10", "100.00"));
  // The window is three days on either side, both ends included: around 10 March the 7th and the
  // 13th warn, the 6th and the 14th do not.
  struct Case {
    const char* date;
    const char* amount;
    bool warned;
  } cases[] = {{"2024-03-07", "100.00", true},  {"2024-03-13", "100.00", true},
               {"2024-03-06", "100.00", false}, {"2024-03-14", "100.00", false},
               {"2024-03-10", "100", false},  // the amount text differs
               {"2024-03-10", "99.00", false}};
  // The order of the cases matters. The warned ones come first and store nothing, so each sees
  // exactly one candidate. Were 2024-03-06 created first, the case of 2024-03-07 would find two.
  for (const Case& c : cases) {
    json j = ok_json("POST", "/api/v1/journals/book", booking(c.date, c.amount));
    if (c.warned) {
      EXPECT_EQ(j["status"], "duplicate_warning") << c.date;
      EXPECT_EQ(j["candidates"].size(), 1U);
      EXPECT_EQ(j["candidates"][0]["amount"], "100.00");
      EXPECT_EQ(j["message"],
                "Lijkt op een eerdere boeking \xE2\x80\x94 bevestig om toch op te slaan");
    } else {
      EXPECT_EQ(j["status"], "created") << c.date << " " << c.amount;
    }
  }
  // A warning is an answer with status 200, so the unchanged count is what proves that nothing was
  // booked.
  const auto before = count("SELECT COUNT(*) FROM transactions");
  EXPECT_EQ(ok_json("POST", "/api/v1/journals/book", booking("2024-03-10", "100.00"))["status"],
            "duplicate_warning");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), before);
  EXPECT_EQ(ok_json("POST", "/api/v1/journals/book?force=true",
                    booking("2024-03-10", "100.00"))["status"],
            "created");
  // The flag is read strictly: "TRUE" is refused with 400 and is not taken as either true or
  // false.
  EXPECT_EQ(as_admin("POST", "/api/v1/journals/book?force=TRUE", booking("2024-03-10", "1")).status,
            400);
}

TEST_F(BookingTest, DuplicateCandidatesAreTheThreeLatestWithTheSameDebitTotal) {
  // All four dates lie inside the window around 10 March, so one more match exists than the answer
  // may list.
  for (const char* date : {"2024-03-08", "2024-03-09", "2024-03-11", "2024-03-12"}) {
    book(booking(date, "100.00"));
  }
  // Names 4000 with 100.00 on the debit side too, but its debit total is 150.00.
  const std::string date = "2024-03-10";
  book(R"({"company_id":"","id":0,"journal_id":"MEMO","description":"Huur","period_number":3,)"
       R"("fiscal_year":2024,"date":"2024-03-10","lines":[)" +
       line(1, "4000", "100.00", "Debit", date) + "," + line(2, "4100", "50.00", "Debit", date) +
       "," + line(3, "1100", "150.00", "Credit", date) + "]}");
  // The new booking's debit total is 100.00. The booking of 150.00 above shares its date, its
  // account and a line of 100.00, and would stand in the list as 2024-03-10 if single lines were
  // compared.
  json j = ok_json("POST", "/api/v1/journals/book", booking(date, "100.00"));
  ASSERT_EQ(j["status"], "duplicate_warning") << j.dump();
  std::vector<std::string> dates;
  for (const auto& c : j["candidates"]) dates.push_back(c["date"]);
  // Latest first and cut at three, so 2024-03-08 drops out although it matches as well as the
  // others.
  EXPECT_EQ(dates, (std::vector<std::string>{"2024-03-12", "2024-03-11", "2024-03-09"}));
}

TEST_F(BookingTest, ConvertsForeignCurrencyAtDirectAndInvertedRates) {
  // For a booking of 10 March the dollar rate of 15 March is still in the future, so 1.10 applies.
  // Pounds, francs and yen exist only as rates from the euro and must be inverted, which 0 and
  // "abc" do not allow.
  exec(
      "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
      "('USD', 'EUR', '1.10', '2024-03-01'), ('USD', 'EUR', '1.20', '2024-03-15'), "
      "('EUR', 'GBP', '3', '2024-01-01'), ('EUR', 'CHF', '0', '2024-01-01'), "
      "('EUR', 'JPY', 'abc', '2024-01-01')");
  // The rounding can be followed by hand: 0.30 * 0.33333333 = 0.099999999, which becomes 0.10, and
  // 0.125 * 1.10 = 0.1375, which becomes 0.14.
  struct Case {
    std::string currency;
    std::string amount;
    std::string rate;
    std::string base;
  } cases[] = {{"USD", "100.00", "1.10", "110.0000"},  // direct, latest on or before
               {"GBP", "0.30", "0.33333333", "0.10"},  // 1/3 to 8 decimals
               {"USD", "0.125", "1.10", "0.14"}};      // 0.1375 half-even to 2
  for (const Case& c : cases) {
    const auto id = book(
        booking("2024-03-10", c.amount, "4000", "1100", R"(,"currency":")" + c.currency + R"(")"));
    json d = ok_json("GET", "/api/v1/transactions/get?id=" + std::to_string(id));
    EXPECT_EQ(d["currency"], c.currency);
    EXPECT_EQ(d["exchange_rate"], c.rate) << c.currency;
    // The base amount is parsed to a Decimal before it is compared, unlike the rate above, which
    // must match as text.
    EXPECT_EQ(Decimal::parse(d["lines"][0]["base_amount"].get<std::string>()).value(), dec(c.base))
        << c.currency << " " << c.amount;
  }
  // Own rate: 100.00 * 0.9 = 90.000 cut to 90.00; a sent base amount is kept.
  std::string own =
      booking("2024-03-10", "100.00", "4000", "1100", R"(,"currency":"USD","exchange_rate":"0.9")");
  // The table holds 1.10 for this date, which would give 110.00, so 90.00 shows that the rate in
  // the request goes first.
  const auto id = book(own);
  json d = ok_json("GET", "/api/v1/transactions/get?id=" + std::to_string(id));
  EXPECT_EQ(d["lines"][0]["base_amount"], "90.00");
  // Base currency clears what the request carried.
  const auto eur = book(
      booking("2024-03-10", "1.00", "4000", "1100", R"(,"currency":"EUR","exchange_rate":"2")"));
  // The request said rate 2 for a euro booking. Neither that rate nor a base amount may survive,
  // or the booking would look converted.
  d = ok_json("GET", "/api/v1/transactions/get?id=" + std::to_string(eur));
  EXPECT_FALSE(d.contains("exchange_rate"));
  EXPECT_FALSE(d["lines"][0].contains("base_amount"));
  // No rate, an opposite rate of 0 and one that does not read are refused.
  for (const char* currency : {"SEK", "CHF", "JPY"}) {
    auto r = as_admin("POST", "/api/v1/journals/book?force=true",
                      booking("2024-03-10", "1.00", "4000", "1100",
                              std::string(R"(,"currency":")") + currency + "\""));
    EXPECT_EQ(r.status, 400) << currency;
    json e = json::parse(r.body);
    EXPECT_EQ(e["error_key"], "error.currency.rate_not_found") << currency;
    EXPECT_EQ(e["error_params"]["currency"], currency);
    EXPECT_EQ(e["error_params"]["date"], "2024-03-10");
  }
}

TEST_F(BookingTest, PermissionsFollowTheCallersGroupsForSessionsAndKeys) {
  const std::string klant = add_session("klant");
  auto refused = send("POST", "/api/v1/journals/book?force=true", session_headers(klant),
                      booking("2024-03-10", "1.00"));
  // A missing permission is a 400 with its own key. The 403 further down is for a company the user
  // has no link to, so the two cases can be told apart by status.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error_key"], "error.permission_denied");

  // An API key acts with its user's keys: Api users may book, not delete.
  add_user("robot", {{"default", "Api"}}, {"default"});
  const std::string key = add_api_key("robot", "default");
  auto booked = send("POST", "/api/v1/journals/book?force=true", key_headers(key),
                     booking("2024-03-10", "1.00"));
  ASSERT_EQ(booked.status, 200) << booked.body;
  // The booking made with the key gives the two refusals below a real target, so they cannot be
  // mistaken for an unknown id.
  const auto id = json::parse(booked.body)["id"].get<std::int64_t>();
  auto reverse = send("POST", "/api/v1/transactions/reverse", key_headers(key),
                      R"({"id":)" + std::to_string(id) + "}");
  EXPECT_EQ(reverse.status, 400);
  EXPECT_EQ(json::parse(reverse.body)["error_key"], "error.permission_denied");
  auto erase =
      send("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(id), key_headers(key));
  EXPECT_EQ(json::parse(erase.body)["error_key"], "error.permission_denied");
  // A key of a user with no right to book at all is refused like his session.
  const std::string klant_key = add_api_key("klant", "default");
  auto by_klant_key = send("POST", "/api/v1/journals/book?force=true", key_headers(klant_key),
                           booking("2024-03-10", "2.00"));
  EXPECT_EQ(json::parse(by_klant_key.body)["error_key"], "error.permission_denied");
  // A user linked to "default" only may not book in another company.
  add_company("other");
  add_user("bob", {{"default", "Boekhouder"}}, {"default"});
  std::string elsewhere = booking("2024-03-10", "1.00");
  // The 15 characters replaced are the empty company_id member that booking() writes. The request
  // target stays the same, so the company is taken from the body.
  elsewhere.replace(elsewhere.find(R"("company_id":"")"), 15, R"("company_id":"other")");
  auto other = send("POST", "/api/v1/journals/book?force=true", session_headers(add_session("bob")),
                    elsewhere);
  EXPECT_EQ(other.status, 403);
  // This answer is checked through its "error" member, where the other refusals in this test are
  // read from "error_key".
  EXPECT_EQ(json::parse(other.body)["error"], "error.access_denied.company") << other.body;
}

TEST_F(BookingTest, ChecksWarnAndAFailingApprovalPassHoldsTheBooking) {
  // The runner and the matcher are set through free functions and are not part of the fixture.
  // Each test that installs one therefore sets it back to null at its end, or it would still be in
  // place for the tests that follow.
  journal::set_booking_checks_runner(
      [](const journal::ChecksConfig& config, const journal::CheckContext& context) {
        std::vector<journal::CheckWarning> out;
        // The runner warns only if the configuration switches this check on, so the warning in the
        // answer also proves how the setting was read.
        if (config.outlier_amount) {
          out.push_back({"outlier_amount", "warning", "checks.outlier",
                         json{{"id", context.transaction_id}}});
        }
        return out;
      });
  journal::set_transaction_rule_matcher(
      [](storage::Connection&, std::string_view, const storage::Transaction&)
          -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
        return std::unexpected(std::string("load rules: no such table"));
      });
  // "maybe" is no boolean text. The checks are expected to stay on, as they are by default, and
  // not to be switched off by a value that cannot be read.
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', "
      "'checks_enabled', "
      "'maybe')");
  json r = ok_json("POST", "/api/v1/journals/book", booking("2024-03-10", "1.00"));
  // The params carry the id of the new booking, so the checks run when that number is already
  // known.
  EXPECT_EQ(r["warnings"].dump(),
            R"([{"check_name":"outlier_amount","severity":"warning","message_key":)"
            R"("checks.outlier","params":{"id":)" +
                std::to_string(r["id"].get<int>()) + "}}]");
  // Null means that the approval pass failed. A pass that ran and found no rule answers an object
  // with count 0, so a client can tell the two apart.
  EXPECT_TRUE(r["approval"].is_null());
  // Approvals fail closed: stored, but not posted until it is approved.
  EXPECT_EQ(
      count("SELECT is_posted FROM transactions WHERE id = ?1", {r["id"].get<std::int64_t>()}), 0);
  exec("UPDATE settings SET value = 'off' WHERE key = 'checks_enabled'");
  // With the checks off the member is still there as an empty array.
  EXPECT_EQ(ok_json("POST", "/api/v1/journals/book", booking("2024-04-10", "1.00"))["warnings"],
            json::array());
  journal::set_booking_checks_runner(nullptr);
  journal::set_transaction_rule_matcher(nullptr);
}

// Every road that books holds what it booked when the approval pass fails.
TEST_F(BookingTest, AFailingApprovalPassHoldsWhatEveryRoadBooks) {
  // Booked before the failing matcher is installed, so this one is posted. It is what the reversal
  // case and the update at the end work on.
  const auto original = book(booking("2024-03-10", "10.00"));
  journal::set_transaction_rule_matcher(
      [](storage::Connection&, std::string_view, const storage::Transaction&)
          -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
        return std::unexpected(std::string("load rules: no such table"));
      });
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  } cases[] = {
      {"POST", "/api/v1/journals/book?force=true", booking("2024-03-11", "1.00")},
      {"POST", "/api/v1/transactions/quick-book",
       R"({"kind":"expense","amount_inc_vat":"121.00","vat_rate":21,"date":"2024-05-02",)"
       R"("category_account_id":"4000","payment_account_id":"1100"})"},
      {"POST", "/api/v1/journals/book-batch",
       R"({"items":[{"date":"2024-03-15","journal_id":"MEMO","description":"Bon",)"
       R"("expense_account_id":"4000","counter_account_id":"1100","amount":"5.00"}]})"},
      {"POST", "/api/v1/journals/import-entries",
       R"({"entries":[{"date":"2024-03-01","description":"Open","lines":[)"
       R"({"account_id":"1100","debit":"7"},{"account_id":"1600","credit":"7"}]}]})"},
      {"POST", "/api/v1/transactions/reverse", R"({"id":)" + std::to_string(original) + "}"},
  };
  for (const Case& c : cases) {
    // Each road answers in its own format, so the new booking is found as the row above the
    // highest id so far. COALESCE turns the null of an empty table into 0.
    const std::int64_t before = count("SELECT COALESCE(MAX(id), 0) FROM transactions");
    json r = ok_json(c.method, c.target, c.body);
    EXPECT_NE(r.value("status", ""), "") << c.target;
    // Exactly one row must appear per road. Without this check the count of posted rows below
    // would also be 0 if nothing had been booked.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id > ?1", {before}), 1) << c.target;
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id > ?1 AND is_posted = 1", {before}),
              0)
        << c.target;
  }
  // The hold applies to the reversal only, and the booking it reverses stays posted.
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE id = ?1", {original}), 1);
  // An update whose re-evaluation fails is refused: the change and its
  // approval state commit together or not at all.
  json d = ok_json("GET", "/api/v1/transactions/get?id=" + std::to_string(original));
  // The answer of the detail route is sent back as the update with one field changed, so the two
  // formats have to stay compatible.
  d["description"] = "Huur maart";
  auto refused = as_admin("PUT", "/api/v1/transactions/update", d.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["error_key"], "error.approval.step_failed");
  // The new description must not be stored. A new booking is kept on hold when its approval pass
  // fails, but a change to an existing one is undone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id = ?1 AND description = 'Huur maart'",
                  {original}),
            0);
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE id = ?1", {original}), 1);
  journal::set_transaction_rule_matcher(nullptr);
}

// On every road of a new booking the rules are matched on the booking's own
// connection, inside its transaction, and the requests and the hold are
// written there too: a booking a hard rule matches is never committed as
// posted, not even for a moment.
TEST_F(BookingTest, EveryRoadWritesItsRequestsAndHoldInTheBookingsTransaction) {
  const auto original = book(booking("2024-03-10", "10.00"));
  // -1 means that the matcher never ran. Without it the 0 expected for the other connection could
  // not be told from a field that was never written.
  struct Seen {
    std::int64_t on_booking_connection = -1;
    std::int64_t elsewhere = -1;
  };
  // Shared between the test and the matcher, which keeps its own copy of the pointer and is called
  // while the server handles the request.
  auto seen = std::make_shared<Seen>();
  std::shared_ptr<storage::Pool> pool = pool_;
  // The matcher looks for the new booking twice: on the connection it is given, and on a second
  // one from the pool. Finding it on the first and not on the second means that it is written but
  // not yet committed.
  journal::set_transaction_rule_matcher(
      [seen, pool](storage::Connection& conn, std::string_view, const storage::Transaction& t)
          -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
        const std::string sql = "SELECT COUNT(*) FROM transactions WHERE id = ?1";
        auto own = conn.query_one(sql, {t.id});
        if (!own || !*own) return std::unexpected(std::string("count failed"));
        seen->on_booking_connection = (*own)->int64(0);
        // Taken while the booking's own connection is still in use, so it is a different one and
        // sees only committed rows.
        auto other = pool->acquire();
        if (!other) return std::unexpected(other.error().message);
        auto outside = (*other)->query_one(sql, {t.id});
        if (!outside || !*outside) return std::unexpected(std::string("count failed"));
        seen->elsewhere = (*outside)->int64(0);
        // Both rules match every booking, which gives the two pending requests counted below.
        return std::vector<journal::MatchedTransactionRule>{{"r1", "Alles", "g1", true},
                                                            {"r2", "Zacht", "g2", false}};
      });
  struct Case {
    std::string target;
    std::string body;
    // Commits the request makes: the booking with its requests and hold, and
    // the audit row (none given where the road writes audit rows of its own).
    std::optional<std::uint64_t> commits;
  } cases[] = {
      {"/api/v1/journals/book?force=true", booking("2024-03-11", "1.00"), 2},
      {"/api/v1/transactions/quick-book",
       R"({"kind":"expense","amount_inc_vat":"121.00","vat_rate":21,"date":"2024-05-02",)"
       R"("category_account_id":"4000","payment_account_id":"1100"})",
       2},
      {"/api/v1/journals/book-batch",
       R"({"items":[{"date":"2024-03-15","journal_id":"MEMO","description":"Bon",)"
       R"("expense_account_id":"4000","counter_account_id":"1100","amount":"5.00"}]})",
       2},
      {"/api/v1/journals/import-entries",
       R"({"entries":[{"date":"2024-03-01","description":"Open","lines":[)"
       R"({"account_id":"1100","debit":"7"},{"account_id":"1600","credit":"7"}]}]})",
       2},
      {"/api/v1/transactions/reverse", R"({"id":)" + std::to_string(original) + "}", std::nullopt},
  };
  for (const Case& c : cases) {
    *seen = Seen{};
    const std::int64_t before_id = count("SELECT COALESCE(MAX(id), 0) FROM transactions");
    // The audit rows can arrive after the answer. Waiting here keeps a late row of the previous
    // request out of the starting value, and waiting again after the request makes sure that its
    // own row is counted.
    wait_for_audit();
    // The difference between this value and the later one is read as the number of commits. Two
    // are expected: the booking together with its requests and hold, and then the audit row. If
    // the hold were committed on its own, there would be three.
    const auto before = pool_->write_generation();
    ASSERT_TRUE(before);
    ok_json("POST", c.target, c.body);
    wait_for_audit();
    // Tells apart the two ways to fail: -1 if the road never asked the matcher, 0 if it asked on
    // another connection or before the row was inserted.
    EXPECT_EQ(seen->on_booking_connection, 1) << c.target;
    EXPECT_EQ(seen->elsewhere, 0) << c.target << ": seen before its commit";
    const std::int64_t id = count("SELECT MAX(id) FROM transactions");
    ASSERT_GT(id, before_id) << c.target;
    EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE id = ?1", {id}), 0) << c.target;
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE transaction_id = ?1 AND "
                    "status = 'pending'",
                    {id}),
              2)
        << c.target;
    if (c.commits) {
      EXPECT_EQ(*pool_->write_generation() - *before, *c.commits) << c.target;
    }
  }
  journal::set_transaction_rule_matcher(nullptr);
}

TEST_F(BookingTest, RequestsThatCannotBeWrittenHoldTheBookingOrFailTheAnswer) {
  journal::set_transaction_rule_matcher(
      [](storage::Connection&, std::string_view, const storage::Transaction&)
          -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
        return std::vector<journal::MatchedTransactionRule>{{"r1", "Alles", "g1", false}};
      });
  // RAISE(ABORT) undoes only the statement that failed and leaves the surrounding transaction
  // open. The server can therefore still write the hold after the request was refused.
  exec(
      "CREATE TRIGGER test_refuse_request BEFORE INSERT ON approval_requests "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  json r = ok_json("POST", "/api/v1/journals/book?force=true", booking("2024-03-10", "1.00"));
  // The booking itself succeeds with status 200. The null here and the posted flag below are the
  // only signs that its approval requests are missing.
  EXPECT_TRUE(r["approval"].is_null()) << r.dump();
  const auto id = r["id"].get<std::int64_t>();
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE id = ?1", {id}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 0);

  // When not even the hold can be written, the answer is the failure.
  exec(
      "CREATE TRIGGER test_refuse_hold BEFORE UPDATE OF is_posted ON transactions "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // Now both triggers are active. Since neither the request nor the hold can be stored, answering
  // with success would hide an unapproved booking, and the route has to fail.
  auto failed = as_admin("POST", "/api/v1/transactions/quick-book",
                         R"({"kind":"expense","amount_inc_vat":"10.00","vat_rate":0,)"
                         R"("date":"2024-05-02","category_account_id":"4000",)"
                         R"("payment_account_id":"1100"})");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(json::parse(failed.body)["error_key"], "error.storage");
  // The trigger's message stands for any text of the database, which must not reach the client.
  EXPECT_EQ(failed.body.find("refused by test"), std::string::npos);
  journal::set_transaction_rule_matcher(nullptr);
}

// Per-item answers name the fault by key; the database's own text stays in
// the log.
TEST_F(BookingTest, PerItemAnswersCarryErrorKeysNeverDatabaseText) {
  // The trigger refuses only rows described as "boom", so one request can hold an item that
  // succeeds and one that fails inside the database.
  exec(
      "CREATE TRIGGER test_refuse_boom BEFORE INSERT ON transactions WHEN NEW.description = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // Anything that is not a string is dumped first. An object or null then starts with other
  // characters than "error." and fails the test without throwing.
  auto is_key = [](const json& text) {
    const std::string t = text.is_string() ? text.get<std::string>() : text.dump();
    return t.starts_with("error.") && t.find("refused by test") == std::string::npos;
  };
  // Left open inside the description on purpose: the test appends ok"} or boom"} to complete an
  // item.
  const std::string item =
      R"({"date":"2024-03-15","journal_id":"MEMO","expense_account_id":"4000",)"
      R"("counter_account_id":"1100","amount":"5.00","description":")";
  json batch = ok_json("POST", "/api/v1/journals/book-batch",
                       R"({"items":[)" + item + R"(ok"},)" + item + R"(boom"}]})");
  EXPECT_EQ(batch["success"], 1);
  EXPECT_EQ(batch["items"][1]["status"], "failed");
  EXPECT_TRUE(is_key(batch["items"][1]["error"])) << batch.dump();

  const std::string entry = R"({"date":"2024-03-01","lines":[{"account_id":"1100","debit":"7"},)"
                            R"({"account_id":"1600","credit":"7"}],"description":")";
  json import = ok_json("POST", "/api/v1/journals/import-entries",
                        R"({"entries":[)" + entry + R"(ok"},)" + entry + R"(boom"}]})");
  EXPECT_EQ(import["status"], "partial_success");
  ASSERT_EQ(import["errors"].size(), 1U);
  // The index counts from 0, so the second entry is number 1.
  EXPECT_EQ(import["errors"][0]["entry_index"], 1);
  EXPECT_TRUE(is_key(import["errors"][0]["message"])) << import.dump();

  const auto a = book(booking("2024-03-10", "1.00"));
  const auto b = book(booking("2024-03-11", "2.00"));
  // SQLite does not accept bound parameters in a trigger, so the id is joined into the text. Only
  // the second booking refuses its review.
  exec(
      "CREATE TRIGGER test_refuse_review BEFORE UPDATE OF review_status ON transactions "
      "WHEN OLD.id = " +
      std::to_string(b) + " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  json bulk = ok_json(
      "POST", "/api/v1/transactions/bulk",
      R"({"ids":[)" + std::to_string(a) + "," + std::to_string(b) + R"(],"action":"approve"})");
  EXPECT_EQ(bulk["succeeded_count"], 1);
  ASSERT_EQ(bulk["failed"].size(), 1U);
  EXPECT_EQ(bulk["failed"][0]["id"], b);
  EXPECT_TRUE(is_key(bulk["failed"][0]["error"])) << bulk.dump();
}

TEST_F(BookingTest, PageSizeIsCappedWhateverIsAskedFor) {
  book(booking("2024-03-10", "1.00"));
  // 4000000000 fits in 32 bits only without a sign. Reading it as a signed number would make it
  // negative, so the test asks for the cap and for a page that still holds its booking.
  json list = ok_json("GET", "/api/v1/transactions?per_page=4000000000");
  EXPECT_EQ(list["per_page"], storage::kMaxClientPageSize);
  EXPECT_EQ(list["items"].size(), 1U);
}

TEST_F(BookingTest, ReversesOnceWithSwappedSides) {
  const auto id = book(booking("2024-03-10", "100.00"));
  json r = ok_json("POST", "/api/v1/transactions/reverse", R"({"id":)" + std::to_string(id) + "}");
  EXPECT_EQ(r["status"], "reversed");
  EXPECT_EQ(r["original_id"], id);
  // A reversal is dated on the test clock's today and not on the date of the original. Its year
  // and period below, 2025 and 6, follow from that.
  EXPECT_EQ(r["date"], "2025-06-01");
  EXPECT_EQ(r["reason"], "Storno van boeking #" + std::to_string(id));
  const auto rid = r["reversal_id"].get<std::int64_t>();
  json d = ok_json("GET", "/api/v1/transactions/get?id=" + std::to_string(rid));
  EXPECT_EQ(d["reverses_id"], id);
  EXPECT_EQ(d["fiscal_year"], 2025);
  EXPECT_EQ(d["period_number"], 6);
  // The lines keep their order and accounts and only change sides: the first line was 4000 on the
  // debit side and is now on the credit side.
  EXPECT_EQ(d["lines"][0]["debit_credit"], "Credit");
  EXPECT_EQ(d["lines"][0]["account_id"], "4000");
  EXPECT_EQ(d["lines"][0]["description"], "Storno \xE2\x80\x94 regel");
  EXPECT_EQ(d["lines"][0]["effective_date"], "2025-06-01");
  // The audit rows may be written after the answer, so counting without waiting could come too
  // early.
  wait_for_audit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action IN ('reverse', 'reversed_from')"),
            2);

  // The first reversal still exists, so a second one would cancel the booking twice.
  auto again =
      as_admin("POST", "/api/v1/transactions/reverse", R"({"id":)" + std::to_string(id) + "}");
  EXPECT_EQ(json::parse(again.body)["error_key"], "error.already_reversed");
  auto of_reversal =
      as_admin("POST", "/api/v1/transactions/reverse", R"({"id":)" + std::to_string(rid) + "}");
  EXPECT_EQ(json::parse(of_reversal.body)["error_key"], "error.cannot_reverse_reversal");
  EXPECT_EQ(as_admin("POST", "/api/v1/transactions/reverse", R"({"id":999})").status, 404);
  // Once the reversal is gone, the booking can be reversed again.
  ok_json("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(rid));
  json again2 = ok_json("POST", "/api/v1/transactions/reverse",
                        R"({"id":)" + std::to_string(id) + R"(,"reason":"  fout  "})");
  // A reason that is sent is kept as written, blanks included. Only a missing one is replaced by
  // the standard text checked above.
  EXPECT_EQ(again2["reason"], "  fout  ");
}

// The reversal mirrors the original as it read it; inside its own
// transaction it tests that the original still stands so. Here the matcher,
// which runs in that transaction, changes the original as a request that
// committed just before would have.
TEST_F(BookingTest, AReversalOfABookingThatChangedMeanwhileIsRefused) {
  const auto id = book(booking("2024-03-10", "100.00"));
  journal::set_transaction_rule_matcher(
      [id](storage::Connection& conn, std::string_view, const storage::Transaction& t)
          -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
        // Only the reversal triggers the change. It is made on the connection of the reversal's
        // transaction, because a write from a second connection would have to wait for that
        // transaction to end.
        if (t.reverses_id == id) {
          auto changed = conn.execute(
              "UPDATE transaction_lines SET amount = '90.00' WHERE transaction_id = ?1", {id});
          if (!changed) return std::unexpected(changed.error().message);
        }
        // No rule matches, so the refusal can only come from the changed original.
        return std::vector<journal::MatchedTransactionRule>{};
      });
  auto r = as_admin("POST", "/api/v1/transactions/reverse", R"({"id":)" + std::to_string(id) + "}");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json::parse(r.body)["error_key"], "error.booking.changed_meanwhile");
  // Nothing of the attempt remains: no reversal, and the change made inside
  // its transaction is undone with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE reverses_id = ?1", {id}), 0);
  // 90.00 was written inside the refused transaction. Finding it here would mean that the
  // transaction was committed or only partly undone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE amount = '90.00'"), 0);
  journal::set_transaction_rule_matcher(nullptr);
  // The original is back as it was, and without the matcher the same request now succeeds.
  EXPECT_EQ(ok_json("POST", "/api/v1/transactions/reverse",
                    R"({"id":)" + std::to_string(id) + "}")["status"],
            "reversed");
}

TEST_F(BookingTest, BulkReviewsAndDeletesWithAnOutcomePerId) {
  const auto a = book(booking("2024-03-10", "1.00"));
  const auto b = book(booking("2024-03-11", "2.00"));
  // The first id is sent twice and 999 does not exist. The list is worked through as sent, so the
  // repeated id gets an outcome of its own.
  json r = ok_json("POST", "/api/v1/transactions/bulk",
                   R"({"ids":[)" + std::to_string(a) + "," + std::to_string(b) + "," +
                       std::to_string(a) + R"(,999],"action":"approve","note":"ok"})");
  EXPECT_EQ(r.dump(), R"({"status":"ok","action":"approve","succeeded":[)" + std::to_string(a) +
                          "," + std::to_string(b) + "," + std::to_string(a) +
                          R"(],"failed":[{"id":999,"error":"not_found"}],"succeeded_count":3,)"
                          R"("failed_count":1})");
  // Three successes but two rows: the repeated id was the same booking.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE review_status = 'approved' AND "
                  "reviewed_by = 'boss' AND review_note = 'ok'"),
            2);
  // The first body has two faults and is answered for the empty list, so the ids are checked
  // before the action. "approved" is the status that results, while the action is called
  // "approve".
  struct Case {
    std::string body;
    std::string key;
  } refusals[] = {
      {R"({"ids":[],"action":"nonsense"})", "error.bulk.no_ids"},
      {R"({"ids":[1],"action":"approved"})", "error.bulk.invalid_action"},
  };
  for (const Case& c : refusals) {
    auto resp = as_admin("POST", "/api/v1/transactions/bulk", c.body);
    EXPECT_EQ(json::parse(resp.body)["error_key"], c.key);
  }
  // The list starts with one id and the loop adds 500, so it is one over the limit. All ids are
  // the same, which shows that the length of the list counts and not the number of different
  // bookings.
  std::string many = R"({"action":"open","ids":[1)";
  for (int i = 0; i < 500; ++i) many += ",1";
  auto too_many = as_admin("POST", "/api/v1/transactions/bulk", many + "]}");
  json e = json::parse(too_many.body);
  EXPECT_EQ(e["error_key"], "error.bulk.too_many");
  EXPECT_EQ(e["error_params"]["max"], "500");
}

TEST_F(BookingTest, QuickBookingSplitsVatOnTheCodesAccount) {
  // The VAT is taken out of an inclusive amount: 100.00 * 21 / 121 = 17.355..., rounded to 17.36,
  // and the net is the rest, 82.64. An expense puts the VAT on the claim account 1510 as debit,
  // income puts it on the pay account 1520 as credit. At rate 0 there is no VAT line and the
  // booking has two lines.
  struct Case {
    std::string kind;
    std::string amount;
    int rate;
    std::string vat;
    std::string net;
    std::vector<std::string> lines;  // account:side:amount
  } cases[] = {
      {"expense",
       "121.00",
       21,
       "21.00",
       "100.00",
       {"4000:Debit:100.00", "1510:Debit:21.00", "1100:Credit:121.00"}},
      {"income",
       "100.00",
       21,
       "17.36",
       "82.64",
       {"1100:Debit:100.00", "8000:Credit:82.64", "1520:Credit:17.36"}},
      {"expense", "50.00", 0, "0", "50.00", {"4000:Debit:50.00", "1100:Credit:50.00"}},
  };
  for (const Case& c : cases) {
    json r = ok_json(
        "POST", "/api/v1/transactions/quick-book",
        R"({"kind":")" + c.kind + R"(","amount_inc_vat":")" + c.amount + R"(","vat_rate":)" +
            std::to_string(c.rate) + R"(,"date":"2024-05-02","category_account_id":")" +
            (c.kind == "expense" ? "4000" : "8000") + R"(","payment_account_id":"1100"})");
    EXPECT_EQ(r["vat_amount"], c.vat);
    EXPECT_EQ(r["net_amount"], c.net);
    json d = ok_json("GET", "/api/v1/transactions/get?id=" + std::to_string(r["id"].get<int>()));
    // The request names neither a journal nor a description, so both are chosen by the server from
    // the kind.
    EXPECT_EQ(d["journal_id"], c.kind == "expense" ? "INKOOP" : "VERKOOP");
    EXPECT_EQ(d["description"], c.kind == "expense" ? "Uitgave" : "Inkomst");
    // Fatal, because the loop below reads the answer's lines by the index of the expected ones.
    ASSERT_EQ(d["lines"].size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const json& l = d["lines"][i];
      EXPECT_EQ(l["account_id"].get<std::string>() + ":" + l["debit_credit"].get<std::string>() +
                    ":" + l["amount"].get<std::string>(),
                c.lines[i]);
    }
  }
  // No VAT code at 9%: refused rather than booking the VAT as cost.
  auto no_code = as_admin("POST", "/api/v1/transactions/quick-book",
                          R"({"kind":"expense","amount_inc_vat":"109.00","vat_rate":9,)"
                          R"("date":"2024-05-02","category_account_id":"4000",)"
                          R"("payment_account_id":"1100"})");
  EXPECT_EQ(json::parse(no_code.body)["error_key"], "error.quickbook.no_vat_account");
  // Each row breaks a single field: a capital in the kind, a decimal comma, an amount of zero, a
  // rate of 31 and a day that February does not have.
  struct Refusal {
    std::string fields;
    std::string key;
  } refusals[] = {{R"("kind":"Expense","amount_inc_vat":"1","vat_rate":0,"date":"2024-05-02")",
                   "error.quickbook.invalid_kind"},
                  {R"("kind":"expense","amount_inc_vat":"1,5","vat_rate":0,"date":"2024-05-02")",
                   "error.quickbook.invalid_amount"},
                  {R"("kind":"expense","amount_inc_vat":"0","vat_rate":0,"date":"2024-05-02")",
                   "error.quickbook.amount_zero"},
                  {R"("kind":"expense","amount_inc_vat":"1","vat_rate":31,"date":"2024-05-02")",
                   "error.quickbook.vat_rate_too_high"},
                  {R"("kind":"expense","amount_inc_vat":"1","vat_rate":0,"date":"2024-02-30")",
                   "error.quickbook.invalid_date"}};
  for (const Refusal& c : refusals) {
    auto r =
        as_admin("POST", "/api/v1/transactions/quick-book",
                 "{" + c.fields + R"(,"category_account_id":"4000","payment_account_id":"1100"})");
    EXPECT_EQ(json::parse(r.body)["error_key"], c.key) << c.fields;
  }
}

// Writes the PDF to a temporary file, runs pdftotext on it and collects its output through a pipe.
// If the tool cannot run, its error output is discarded and the text is empty, so a missing tool
// shows up as a failed search in the caller.
std::string pdf_text(const std::string& pdf) {
  const auto dir = std::filesystem::temp_directory_path();
  // The process id in the name keeps test programs that run at the same time from overwriting each
  // other's file.
  const auto file = dir / ("tallvane-booking-" + std::to_string(::getpid()) + ".pdf");
  // The stream is a temporary that is destroyed at the end of this statement. That flushes and
  // closes the file before pdftotext opens it.
  std::ofstream(file, std::ios::binary) << pdf;
  std::string text;
  if (FILE* p = ::popen(("pdftotext -layout " + file.string() + " - 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(file);
  return text;
}

TEST_F(BookingTest, PdfShowsTheLinesAndTheTotalsOfTheWholeBooking) {
  const auto id = book(booking("2024-03-10", "12.345"));
  auto r = as_admin("GET", "/api/v1/transactions/pdf?id=" + std::to_string(id));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/pdf");
  EXPECT_EQ(r.headers.get("content-disposition").value_or(""),
            "inline; filename=\"boeking-" + std::to_string(id) + ".pdf\"");
  const std::string text = pdf_text(r.body);
  for (const char* expected : {"Boeking #", "Datum: 2024-03-10", "Dagboek: MEMO", "Rekening",
                               "4000", "1100", "12.34", "Totaal", "Gegenereerd op 2025-06-01"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // 45 lines: the rows continue on a second page and the totals count all.
  std::string lines;
  // 44 debit lines of 1.00 against one credit line of 44.00, so the booking balances and both
  // totals are 44.00.
  for (int i = 1; i <= 44; ++i) {
    lines += line(i, "4000", "1.00", "Debit", "2024-03-10") + ",";
  }
  lines += line(45, "1100", "44.00", "Credit", "2024-03-10");
  const auto big =
      book(R"({"company_id":"default","id":0,"journal_id":"MEMO","description":"Veel",)"
           R"("period_number":3,"fiscal_year":2024,"date":"2024-03-10","lines":[)" +
           lines + "]}");
  auto big_pdf = as_admin("GET", "/api/v1/transactions/pdf?id=" + std::to_string(big));
  ASSERT_EQ(big_pdf.status, 200);
  const std::string big_text = pdf_text(big_pdf.body);
  EXPECT_NE(big_text.find("\f"), std::string::npos) << "expected a second page";
  EXPECT_NE(big_text.find("44.00"), std::string::npos);
  // The last line's own amount is 44.00 as well, so a plain search would find it even with wrong
  // totals. The search below therefore starts at the word of the totals row.
  const auto totals = big_text.find("Totaal");
  ASSERT_NE(totals, std::string::npos);
  EXPECT_NE(big_text.find("44.00", totals), std::string::npos);
  // 39.00 would be a total over only part of the 44 debit lines.
  EXPECT_EQ(big_text.find("39.00", totals), std::string::npos);
  EXPECT_EQ(as_admin("GET", "/api/v1/transactions/pdf").status, 404);
}

TEST(BookingRules, SplitsVatHalfToEven) {
  // 0.48 at 28% is the exact tie: 0.48 * 28 / 128 = 0.105, which goes to the even 0.10 and not to
  // 0.11. "121" and "121.00" show that the result keeps the form of its input, and rate 0 returns
  // the gross untouched, even with three decimals.
  struct Case {
    const char* gross;
    int rate;
    const char* vat;
    const char* net;
  } cases[] = {{"100.00", 21, "17.36", "82.64"}, {"0.48", 28, "0.10", "0.38"},
               {"121", 21, "21", "100"},         {"121.00", 21, "21.00", "100.00"},
               {"12.345", 0, "0", "12.345"},     {"0.02", 21, "0.00", "0.02"}};
  for (const Case& c : cases) {
    auto split = journal::split_vat_inclusive(dec(c.gross), static_cast<std::uint8_t>(c.rate));
    ASSERT_TRUE(split);
    // Compared as text, so the number of decimals is tested along with the value.
    EXPECT_EQ(split->first.to_string(), c.vat) << c.gross;
    EXPECT_EQ(split->second.to_string(), c.net) << c.gross;
  }
}

TEST(BookingRules, BoolSettingsDefaultOnUnknownText) {
  using journal::parse_bool_setting;
  // Each known word is paired with the opposite default, so the result can only come from the
  // text: " Off " is read despite its blanks and capital, and "YES" likewise. Unknown text falls
  // back to the default.
  EXPECT_FALSE(parse_bool_setting(" Off ", true));
  EXPECT_TRUE(parse_bool_setting("maybe", true));
  EXPECT_TRUE(parse_bool_setting("YES", false));
  EXPECT_TRUE(parse_bool_setting("", true));
}

TEST_F(BookingTest, AClientPeriodThatDisagreesWithTheDateIsRefused) {
  // January is closed and the other periods stay open. A client that could name period 2 for a
  // January date would get its booking past the closed month.
  exec(
      "UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'default' "
      "AND fiscal_year = 2024 AND period_number = 1");
  const std::string date = "2024-01-15";
  // For a January date booking() writes period 1, and the lambda replaces just that member, so
  // date and year stay the same in every call.
  auto with_period = [&](int period) {
    std::string body = booking(date, "10.00");
    const std::string field = R"("period_number":1,)";
    body.replace(body.find(field), field.size(),
                 R"("period_number":)" + std::to_string(period) + ",");
    return as_admin("POST", "/api/v1/journals/book?force=true", body);
  };
  // 2 is an open period of the same year and 200 is no period at all. Both get the same answer,
  // which names the year and period that belong to the date.
  for (int period : {2, 200}) {
    auto r = with_period(period);
    EXPECT_EQ(r.status, 400) << period << ": " << r.body;
    json e = json::parse(r.body);
    EXPECT_EQ(e["error_key"], "error.booking.period_mismatch") << period;
    EXPECT_EQ(e["error_params"]["fiscal_year"], "2024");
    EXPECT_EQ(e["error_params"]["period_number"], "1");
  }
  // With the right period the mismatch check passes and the closed period is what refuses the
  // booking.
  EXPECT_EQ(json::parse(with_period(1).body)["error_key"], "error.period_closed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
}

TEST_F(BookingTest, BookingsTheServerBuildsFollowTheFiscalYearStartMonth) {
  // The fiscal year now starts in April. Year 2024 runs from April 2024 to March 2025, so April is
  // period 1, January period 10 and February 2025 period 11.
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) "
      "VALUES ('default', 'fiscal_year_start_month', '4')");
  // Reads the stored booking back and joins both numbers, for example "2024/11". A missing member
  // counts as 0, so it shows in the comparison.
  auto year_period = [&](std::int64_t id) {
    json d = ok_json("GET", "/api/v1/transactions/get?id=" + std::to_string(id));
    return std::to_string(d.value("fiscal_year", 0)) + "/" +
           std::to_string(d.value("period_number", 0));
  };
  // A client booking names the company's year and period of its date.
  std::string client = booking("2025-02-10", "10.00");
  // booking() assumes a calendar year and would send 2025 and period 2, which no longer agree with
  // the date under this setting.
  client.replace(client.find(R"("period_number":2,"fiscal_year":2025)"),
                 std::string(R"("period_number":2,"fiscal_year":2025)").size(),
                 R"("period_number":11,"fiscal_year":2024)");
  const std::int64_t booked = book(client);
  EXPECT_EQ(year_period(booked), "2024/11");

  // This road and the ones below send only a date, so the year and period are worked out by the
  // server and must come to the same 2024/11.
  json batch =
      ok_json("POST", "/api/v1/journals/book-batch",
              R"({"items":[{"date":"2025-02-10","journal_id":"MEMO","description":"Bon",)"
              R"("expense_account_id":"4000","counter_account_id":"1100","amount":"12.00"}]})");
  ASSERT_EQ(batch["success"], 1) << batch.dump();
  EXPECT_EQ(year_period(batch["items"][0]["id"].get<std::int64_t>()), "2024/11");

  json imported =
      ok_json("POST", "/api/v1/journals/import-entries",
              R"({"entries":[{"date":"2025-02-11","description":"Import","lines":[)"
              R"({"account_id":"4000","debit":"5"},{"account_id":"1100","credit":"5"}]}]})");
  ASSERT_EQ(imported["status"], "created") << imported.dump();
  EXPECT_EQ(year_period(imported["ids"][0].get<std::int64_t>()), "2024/11");

  json quick = ok_json("POST", "/api/v1/transactions/quick-book",
                       R"({"kind":"expense","amount_inc_vat":"50.00","vat_rate":0,)"
                       R"("date":"2025-02-12","category_account_id":"4000",)"
                       R"("payment_account_id":"1100"})");
  EXPECT_EQ(year_period(quick["id"].get<std::int64_t>()), "2024/11");

  // Reversed today, 2025-06-01: period 3 of fiscal year 2025.
  json reversed =
      ok_json("POST", "/api/v1/transactions/reverse", R"({"id":)" + std::to_string(booked) + "}");
  EXPECT_EQ(year_period(reversed["reversal_id"].get<std::int64_t>()), "2025/3");
}

TEST_F(BookingTest, AccountsAndJournalsOutsideTheChartAreRefusedOnEveryRoad) {
  auto key_of = [](const http::ClientResponse& r) {
    return json::parse(r.body).value("error_key", std::string("none"));
  };
  std::string ghost_journal = booking("2024-03-10", "1.00");
  ghost_journal.replace(ghost_journal.find("\"MEMO\""), 6, "\"NOPE\"");
  EXPECT_EQ(key_of(as_admin("POST", "/api/v1/journals/book?force=true", ghost_journal)),
            "error.booking.unknown_journal");
  EXPECT_EQ(key_of(as_admin("POST", "/api/v1/journals/book?force=true",
                            booking("2024-03-10", "1.00", "4000", "9999"))),
            "error.booking.unknown_account");
  const auto id = book(booking("2024-03-10", "1.00"));
  // The booking exists and only the debit account is unknown, so an update is checked against the
  // chart just like a new booking.
  std::string update = booking("2024-03-10", "1.00", "9999", "1100");
  update.replace(update.find(R"("id":0)"), 6, R"("id":)" + std::to_string(id));
  EXPECT_EQ(key_of(as_admin("PUT", "/api/v1/transactions/update", update)),
            "error.booking.unknown_account");
  json batch =
      ok_json("POST", "/api/v1/journals/book-batch",
              R"({"items":[{"date":"2024-03-10","journal_id":"NOPE","description":"x",)"
              R"("expense_account_id":"4000","counter_account_id":"1100","amount":"1"}]})");
  // The batch names the missing journal in a sentence within the item, where the single routes
  // answer with an error key.
  EXPECT_EQ(batch["items"][0]["error"], "journal 'NOPE' does not exist");
  // The quick booking's journals are the company's own too.
  exec("DELETE FROM journals WHERE company_id = 'default' AND id = 'INKOOP'");
  // The accounts in this request are valid and the journal is not part of it. The refusal comes
  // from INKOOP, which the server picks for an expense and which was just deleted.
  EXPECT_EQ(key_of(as_admin("POST", "/api/v1/transactions/quick-book",
                            R"({"kind":"expense","amount_inc_vat":"5.00","vat_rate":0,)"
                            R"("date":"2024-03-10","category_account_id":"4000",)"
                            R"("payment_account_id":"1100"})")),
            "error.booking.unknown_journal");
  // The one booking left is the valid one made above as the target of the update.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 1);
}

TEST_F(BookingTest, ChangingOrDeletingABookingThatDoesNotExistIsNotFound) {
  const auto id = book(booking("2024-03-10", "1.00"));
  auto gone = as_admin("DELETE", "/api/v1/transactions/delete?id=4242");
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(json::parse(gone.body)["error_key"], "error.not_found");
  std::string update = booking("2024-03-10", "2.00");
  // Date, accounts and journal are all valid, so the unknown id is the only reason for the 404.
  update.replace(update.find(R"("id":0)"), 6, R"("id":4242)");
  EXPECT_EQ(as_admin("PUT", "/api/v1/transactions/update", update).status, 404);
  // An unknown id is reported in the list and does not turn the whole answer into a 404, and the
  // existing booking is still deleted.
  json bulk = ok_json("POST", "/api/v1/transactions/bulk",
                      R"({"ids":[)" + std::to_string(id) + R"(,4242],"action":"delete"})");
  EXPECT_EQ(bulk["succeeded"].dump(), "[" + std::to_string(id) + "]");
  EXPECT_EQ(bulk["failed"].dump(), R"([{"id":4242,"error":"not_found"}])");
  EXPECT_EQ(bulk["failed_count"], 1);
  // The bulk request has already deleted this booking, so it now counts as unknown too.
  EXPECT_EQ(as_admin("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(id)).status, 404);
}

TEST_F(BookingTest, AmountsBeyondTheBoundAreRefusedAndTheReportsStayWhole) {
  // The first two have 29 digits before the point, the third has 16, one over the limit, and the
  // last has nine decimals where eight are allowed. Each breaks just one of the two limits given
  // in the answer.
  for (const char* amount : {"79228162514264337593543950335", "12345678901234567890123456789",
                             "1000000000000000.00", "1.000000001"}) {
    auto r = as_admin("POST", "/api/v1/journals/book?force=true", booking("2024-03-10", amount));
    EXPECT_EQ(r.status, 400) << amount << ": " << r.body;
    json e = json::parse(r.body);
    EXPECT_EQ(e["error_key"], "error.amount.out_of_range") << amount;
    EXPECT_EQ(e["error_params"]["max_integer_digits"], "15");
    EXPECT_EQ(e["error_params"]["max_fraction_digits"], "8");
  }
  // In a batch the same refusal counts as one failed item, and the request itself still answers
  // 200.
  json batch = ok_json("POST", "/api/v1/journals/book-batch",
                       R"({"items":[{"date":"2024-03-10","journal_id":"MEMO","description":"x",)"
                       R"("expense_account_id":"4000","counter_account_id":"1100",)"
                       R"("amount":"79228162514264337593543950335"}]})");
  EXPECT_EQ(batch["failed"], 1) << batch.dump();
  // The largest amount and three small ones add up to the cent.
  book(booking("2024-03-10", "999999999999999.99999999"));
  // Three times 0.40 adds 1.20 to the largest amount: 999999999999999.99999999 + 1.20 =
  // 1000000000000001.19999999. The sum has 16 digits before the point, so the bound holds for
  // single amounts and not for totals.
  for (int i = 0; i < 3; ++i) book(booking("2024-03-1" + std::to_string(i + 1), "0.40"));
  json trial = ok_json("GET", "/api/v1/reports/trial-balance?fiscal_year=2024");
  std::string debit_4000;
  // The line is looked up by account and not by position. If 4000 were missing, the text would
  // stay empty and the comparison below would fail.
  for (const json& line : trial["lines"]) {
    if (line.value("account_id", "") == "4000") debit_4000 = line.value("debit", "");
  }
  // Compared as text to the last decimal. The sum has 24 digits, more than a double can hold, so
  // any step through floating point would show here.
  EXPECT_EQ(debit_4000, "1000000000000001.19999999") << trial.dump();
  EXPECT_EQ(trial["total_debit"], "1000000000000001.19999999");
  EXPECT_EQ(trial["total_credit"], "1000000000000001.19999999");
}

}  // namespace
}  // namespace tallvane::api::testing
