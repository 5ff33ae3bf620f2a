// A detailhandel company whose fiscal year begins on 1 April, through the
// real server on 20 February 2026: every report and screen of its fiscal
// year 2025 states and covers 2025-04-01 to 2026-03-31, so a sale of
// February 2026 counts in that year and one of February 2025 does not, and a
// report asked without a year takes the fiscal year of today.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../sheets/xlsx_builder.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"
#include "http_client/client.hpp"
#include "storage/periods_repo.hpp"
#include "support/booking_body.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Boots the real server over a fresh database, sets up one company through the HTTP API and books
// three sales that the tests then look for in the answers. Setup order matters: clock, session and
// server come before the first request, and the company, its start month and its periods before
// the sales. One test runs a table of cases, each turning an endpoint's answer into a YearStated
// of plain strings to compare. The other reads the same sales through the tax endpoints, where the
// expected sums follow calendar years.
class AprilYearReportsApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the setup would go on with no usable server.
    if (HasFatalFailure()) return;
    // February lies before the April start, so the fiscal year of this day is 2026 - 1 = 2025
    // while its calendar year is 2026. The gap tells apart an endpoint that defaults to the one
    // from an endpoint that defaults to the other.
    clock_.set(*core::Timestamp::parse_rfc3339("2026-02-20T12:00:00+00:00"));
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    start();
    call("POST", "/api/v1/companies", json{{"id", "april"}, {"name", "Winkel April"}});
    ASSERT_TRUE(storage::seed_permissions(db()));
    // Stored before the periods are made and the sales booked, because the period numbers given to
    // sale() count from April: May is 5 - 4 + 1 = 2 and February is 2 + 12 - 4 + 1 = 11.
    put_setting("april", "fiscal_year_start_month", "4");
    call("POST", "/api/v1/coa-templates/apply",
         json{{"company_id", "april"}, {"template_id", "detailhandel"}});
    for (int year : {2024, 2025}) ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "april", year));
    // Sales of fiscal year 2024 (February 2025) and 2025 (May 2025, February 2026).
    sale("2025-02-10", 2024, 11, "100.00");
    // The amounts 100, 200 and 400 give a different sum for each combination, so a total shows
    // which sales were counted: 600 is fiscal 2025, 300 is calendar 2025 and 700 is the three
    // together.
    sale("2025-05-10", 2025, 2, "200.00");
    sale("2026-02-10", 2025, 11, "400.00");
  }

  // A null body sends the request without one. The status check is an EXPECT, since a fatal
  // assertion cannot be used in a function that returns a value; after a failure the caller runs
  // on, and an answer that is not JSON comes back as a discarded value instead of an exception.
  json call(const std::string& method, const std::string& target, const json& body = nullptr) {
    auto r = body.is_null() ? as(admin_, method, target) : as(admin_, method, target, body.dump());
    EXPECT_EQ(r.status, 200) << method << ' ' << target << ' ' << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Debits 10000 and credits 80000 for the same amount, so one sale shows both in the liquidity
  // figures and in the revenue. The caller must pass the fiscal year and period that fit the date.
  void sale(const std::string& date, int fiscal_year, int period, const std::string& amount) {
    const json body = tallvane::testing::booking_body(
        {"april", "KAS", date, fiscal_year, period, "Verkoop " + date},
        {{"10000", amount, "Debit"}, {"80000", amount, "Credit"}});
    call("POST", "/api/v1/journals/book?company_id=april&force=true", body);
  }

  json upload_trial_balance(const std::string& xlsx, const std::string& config) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) +
                  "/api/v1/journals/parse-saldibalans?company_id=april";
    request.headers = session_headers(admin_);
    std::vector<http::MultipartBody::Part> parts{{"file", xlsx, "brugstaat.xlsx", std::nullopt}};
    // Without a configuration the part is left out altogether, which leaves the year to be taken
    // from the sheet.
    if (!config.empty()) parts.push_back({"config", config, std::nullopt, std::nullopt});
    request.body = http::MultipartBody{std::move(parts)};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response && response->status == 200) << (response ? response->body : "");
    return response ? json::parse(response->body, nullptr, false) : json();
  }

  std::string admin_;
};

// What a report says of its year: its first and last day (empty where it
// names none) and its figure.
struct YearStated {
  // Holds whatever the report uses to mark its ends: a date for the uploads, a month label such as
  // "apr" for the trends.
  std::string first_day;
  std::string last_day;
  // Several values joined by spaces, so that one comparison covers them and a mismatch prints them
  // side by side.
  std::string figure;
};

// Strings come without their JSON quotes and other values as their JSON text, so the number 2025
// and the string "2025" read the same, and a null shows up as "null".
std::string text_of(const json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

TEST_F(AprilYearReportsApiTest, EachReportOfTheYearStatesAndCoversAprilToMarch) {
  // A failed EXPECT in call() during SetUp does not keep the test body from running; this stops it
  // before the reports are read from incomplete bookings.
  ASSERT_FALSE(HasFailure());
  using S = std::string;
  const std::string xlsx = sheets::testing::make_xlsx({{S("Brugstaat 2025")},
                                                       {S("Rekening"), S("Correctie"), S("VJP")},
                                                       {S(""), S("beginbalans"), S("")},
                                                       {S("10000 Kas"), 100LL, 25LL},
                                                       {S("11000 Bank"), -40LL, 0LL}});
  const std::string reports = "/api/v1/reports/";
  struct Case {
    const char* name;
    std::function<YearStated()> state;
    YearStated expected;
  };
  const std::vector<Case> cases = {
      {"trial-balance upload of the sheet's year",
       [&] {
         const json j = upload_trial_balance(xlsx, "");
         return YearStated{text_of(j["config"]["date_correctie"]), text_of(j["config"]["date_vjp"]),
                           text_of(j["proposal"]["entries"][0]["date"]) + " " +
                               text_of(j["proposal"]["entries"][1]["date"])};
       },
       {"2025-04-01", "2026-03-31", "2025-04-01 2026-03-31"}},
      {"trial-balance upload of a configured year",
       [&] {
         // The configured year wins over the 2025 in the sheet's title, so the opening entry moves
         // to 2024-04-01.
         const json j = upload_trial_balance(xlsx, R"({"fiscal_year":2024})");
         return YearStated{text_of(j["config"]["date_correctie"]), text_of(j["config"]["date_vjp"]),
                           text_of(j["proposal"]["entries"][0]["date"])};
       },
       {"2024-04-01", "2025-03-31", "2024-04-01"}},
      {"monthly trend: period 1 is April, February's sales in period 11",
       [&] {
         // Arrays start at 0 and periods at 1, so index 10 is period 11, February. It must hold
         // 400.00, without the 100.00 of February 2025.
         const json j = call("GET", reports + "monthly-trend?company_id=april&fiscal_year=2025");
         return YearStated{text_of(j["labels"][0]), text_of(j["labels"][11]),
                           text_of(j["labels"][10]) + " " + text_of(j["series"][0]["values"][10])};
       },
       {"apr", "mrt", "feb 400.00"}},
      {"liquidity trend without a year: today's fiscal year",
       [&] {
         const json j = call("GET", reports + "liquidity-trend?company_id=april");
         // The series is a running balance: the 100.00 of fiscal 2024 is the opening, and by
         // period 11 it has grown to 100 + 200 + 400 = 700.00.
         return YearStated{text_of(j["labels"][0]), text_of(j["labels"][11]),
                           text_of(j["fiscal_year"]) + " " + text_of(j["opening_balance"]) + " " +
                               text_of(j["series"][0]["values"][10])};
       },
       {"apr", "mrt", "2025 100.00 700.00"}},
      {"missing bookings: the periods over by today",
       [&] {
         const json j = call("GET", reports + "missing-bookings?company_id=april");
         // Keeps the highest period named by an item. On 20 February the periods April to January,
         // 1 to 10, are over and period 11 still runs, so the answer must stop at 10.
         std::int64_t last = 0;
         for (const json& item : j["items"]) {
           if (item.contains("period_number"))
             last = std::max<std::int64_t>(last, item["period_number"]);
         }
         return YearStated{"", "", text_of(j["year"]) + " through " + std::to_string(last)};
       },
       {"", "", "2025 through 10"}},
      {"stats without a year: today's fiscal year",
       [&] {
         const json j = call("GET", reports + "stats?company_id=april");
         return YearStated{"", "", text_of(j["fiscal_year"]) + " " + text_of(j["revenue"])};
       },
       {"", "", "2025 600.00"}},
      {"custom report comparing fiscal years",
       [&] {
         const json j = call(
             "POST", "/api/v1/custom-reports/preview?company_id=april",
             json{{"config",
                   {{"rows", {{"type", "account"}}},
                    {"columns",
                     {{"type", "comparison"}, {"current_year", 2025}, {"previous_year", 2024}}},
                    {"measure", "credit_minus_debit"},
                    {"filter", {{"account_ids", json::array({"80000"})}}}}}});
         return YearStated{"", "",
                           text_of(j["columns"][0]) + " " + text_of(j["totals"][0]) + " " +
                               text_of(j["columns"][1]) + " " + text_of(j["totals"][1])};
       },
       {"", "", "2025/2026 600.00 2024/2025 100.00"}},
      {"reclassification suggestions without a year: today's fiscal year",
       [&] {
         const json j =
             call("GET", "/api/v1/annual-report/reclassify-suggestions?company_id=april");
         return YearStated{"", "", text_of(j["fiscal_year"])};
       },
       {"", "", "2025"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs inside the trace scope, so a failed request in the lambda is reported under the case's
    // name too.
    const YearStated got = c.state();
    EXPECT_EQ(got.first_day, c.expected.first_day);
    EXPECT_EQ(got.last_day, c.expected.last_day);
    EXPECT_EQ(got.figure, c.expected.figure);
  }
}

// The tax side keeps the tax office's calendar: the KOR counts the calendar
// year of the booking dates (today's by default), and a filing mark names a
// calendar quarter and lists its days.
TEST_F(AprilYearReportsApiTest, KorAndFilingMarksKeepTheCalendar) {
  ASSERT_FALSE(HasFailure());
  // February and May 2025 in 2025; February 2026 in 2026, today's year.
  EXPECT_EQ(call("GET", "/api/v1/kor/status?company_id=april&year=2025")["ytd_revenue"], "300.00");
  // No year is given: the answer must be calendar 2026, with just the February 2026 sale, and not
  // fiscal 2025.
  const json now = call("GET", "/api/v1/kor/status?company_id=april");
  EXPECT_EQ(now["year"], 2026);
  EXPECT_EQ(now["ytd_revenue"], "400.00");

  // Quarter 1 of 2025 must come back as January to March, although the company's own first quarter
  // would be April to June.
  call("POST", "/api/v1/vat/return-status?company_id=april",
       json{{"company_id", "april"},
            {"fiscal_year", 2025},
            {"period_type", "quarter"},
            {"period_number", 1}});
  const json marks = call("GET", "/api/v1/vat/return-status?company_id=april&fiscal_year=2025");
  ASSERT_EQ(marks["filed"].size(), 1U);
  EXPECT_EQ(marks["filed"][0]["period_start"], "2025-01-01");
  EXPECT_EQ(marks["filed"][0]["period_end"], "2025-03-31");
}

}  // namespace
}  // namespace tallvane::api::testing
