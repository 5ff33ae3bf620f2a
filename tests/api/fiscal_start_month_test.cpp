// The month a company's fiscal year begins in, changed through the settings
// route of the real server after its periods exist: refused while a stored
// year holds bookings the new calendar would cut, naming the years, and
// otherwise saved with the stored years made anew, so the year's
// depreciation falls in its own last period.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "support/booking_body.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using Line = tallvane::testing::BookingLine;

class FiscalStartMonthApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    start();
  }

  json call(const std::string& method, const std::string& target, const json& body = nullptr) {
    auto r = body.is_null() ? as(admin_, method, target) : as(admin_, method, target, body.dump());
    EXPECT_EQ(r.status, 200) << method << ' ' << target << ' ' << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // A new company with the chart; answers the fiscal year of its periods.
  int new_company(const std::string& id) {
    call("POST", "/api/v1/companies", json{{"id", id}, {"name", "Zaak " + id}});
    call("POST", "/api/v1/coa-templates/apply",
         json{{"company_id", id}, {"template_id", "algemeen"}});
    return static_cast<int>(
        count("SELECT MIN(fiscal_year) FROM fiscal_periods WHERE company_id = ?1", {id}));
  }

  http::ClientResponse book(const std::string& company, const std::string& date, int fiscal_year,
                            int period) {
    const json body = tallvane::testing::booking_body(
        {company, "MEMO", date, fiscal_year, period, "Boeking " + date},
        {Line{"11000", "100.00", "Debit"}, Line{"80000", "100.00", "Credit"}});
    return as(admin_, "POST", "/api/v1/journals/book?company_id=" + company + "&force=true",
              body.dump());
  }

  http::ClientResponse set_start_month(const std::string& company, const std::string& value) {
    return as(
        admin_, "POST", "/api/v1/settings?company_id=" + company,
        json{{"company_id", company}, {"key", "fiscal_year_start_month"}, {"value", value}}.dump());
  }

  json periods(const std::string& company, int year) {
    return call("GET", "/api/v1/periods?company_id=" + company + "&year=" + std::to_string(year));
  }

  std::string admin_;
};

TEST_F(FiscalStartMonthApiTest, AChangeThatWouldCutABookedYearIsRefusedNamingIt) {
  const int year = new_company("jan");
  ASSERT_FALSE(HasFailure());
  const std::string y = std::to_string(year);
  ASSERT_EQ(book("jan", y + "-02-15", year, 2).status, 200);

  const auto refused = set_start_month("jan", "4");
  EXPECT_EQ(refused.status, 400) << refused.body;
  json answer = json::parse(refused.body, nullptr, false);
  EXPECT_EQ(answer.value("error_key", ""), "error.settings.fiscal_years_in_use") << refused.body;
  EXPECT_EQ(answer["error_params"],
            (json{{"company_id", "jan"}, {"years", y}, {"start_month", "4"}}))
      << refused.body;

  // Nothing changed: the setting, the periods, and the bookings they take.
  EXPECT_EQ(call("GET", "/api/v1/settings/get?company_id=jan&key=fiscal_year_start_month")["value"],
            "1");
  const json kept = periods("jan", year);
  ASSERT_EQ(kept.size(), 12u);
  EXPECT_EQ(kept[0]["start_date"], y + "-01-01");
  EXPECT_EQ(kept[11]["end_date"], y + "-12-31");
  EXPECT_EQ(book("jan", y + "-03-10", year, 3).status, 200);

  // Company default's month is every company's without one of its own: the
  // same refusal names the company whose year it would cut.
  const auto through_default = set_start_month("default", "4");
  EXPECT_EQ(through_default.status, 400) << through_default.body;
  EXPECT_EQ(json::parse(through_default.body, nullptr, false)["error_params"]["company_id"], "jan")
      << through_default.body;
  // With a month of its own the company is left as it is.
  ASSERT_EQ(set_start_month("jan", "1").status, 200);
  const auto others = set_start_month("default", "4");
  EXPECT_EQ(others.status, 200) << others.body;
  EXPECT_EQ(periods("jan", year)[0]["start_date"], y + "-01-01");
}

TEST_F(FiscalStartMonthApiTest,
       AChangeBeforeAnyBookingMakesTheYearAnewAndItsDepreciationFallsInIt) {
  const int year = new_company("april");
  ASSERT_FALSE(HasFailure());
  const std::string y = std::to_string(year);
  const std::string next = std::to_string(year + 1);
  const auto saved = set_start_month("april", "4");
  ASSERT_EQ(saved.status, 200) << saved.body;

  const json made = periods("april", year);
  ASSERT_EQ(made.size(), 12u);
  EXPECT_EQ(made[0]["start_date"], y + "-04-01");
  EXPECT_EQ(made[9]["start_date"], next + "-01-01");
  EXPECT_EQ(made[11]["end_date"], next + "-03-31");
  for (const json& p : made) EXPECT_EQ(p["status"], "Open");

  // Bookings follow the new calendar into the stored periods.
  EXPECT_EQ(book("april", next + "-02-15", year, 11).status, 200);
  call("POST", "/api/v1/annual-report/fixed-assets",
       json{{"company_id", "april"},
            {"description", "Oven"},
            {"purchase_date", y + "-06-15"},
            {"purchase_price", "6000.00"},
            {"depreciation_years", 5}});
  json posted =
      call("POST",
           "/api/v1/annual-report/fixed-assets/post-depreciation?year=" + y + "&company_id=april");
  ASSERT_EQ(posted.value("status", ""), "posted") << posted.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions t JOIN fiscal_periods p ON p.company_id = "
                  "t.company_id AND p.fiscal_year = t.fiscal_year AND p.period_number = "
                  "t.period_number WHERE t.company_id = 'april' AND t.id = ?1 AND t.date "
                  "BETWEEN p.start_date AND p.end_date AND t.date = ?2",
                  {posted["transaction_id"].get<std::int64_t>(), next + "-03-31"}),
            1);
}

}  // namespace
}  // namespace tallvane::api::testing
