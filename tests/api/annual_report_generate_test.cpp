// GET /annual-report/generate through the server over a booked Dutch year:
// its figures agree with the reports' profit and loss and balance sheet, the
// result put into equity balances it; the query reader's refusals and a
// mapped account outside the chart answered as the coded error.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"
#include "core/decimal.hpp"
#include "core/json_write.hpp"
#include "support/dutch_books.hpp"

namespace tallvane::api::testing {
namespace {

// Books a year, maps its accounts to report sections with plain SQL, and compares the generated
// report with the profit and loss and balance sheet routes over the same books. No booked amount
// is written out here: the tests rest on the reports agreeing with each other. The mapping
// therefore has to cover the booked accounts, since one left out would break the totals.
const std::string kGenerate = "/api/v1/annual-report/generate";

class AnnualReportGenerateApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    admin_ = tallvane::testing::add_admin_session(db());
    tallvane::testing::book_a_dutch_year(db(), "default");
    // Covers both the base SetUp and the booking helper, whose fatal failures would otherwise not
    // stop this function.
    if (HasFatalFailure()) return;
    section("balance_assets", "Vlottende activa", {"1100", "1300", "1520"});
    // Left without accounts, so its total can only come from the result put into equity; the first
    // test reads it as the first liabilities section.
    section("balance_liabilities", "Eigen vermogen", {});
    section("balance_liabilities", "Kortlopende schulden", {"1510", "1511", "1600"});
    revenue_ = section("pl_revenue", "Netto-omzet", {"8000", "8010"});
    section("pl_cost_of_sales", "Kostprijs van de omzet", {"7000"});
    start();
  }

  std::int64_t section(const std::string& parent, const std::string& label,
                       const std::vector<std::string>& accounts) {
    exec(
        "INSERT INTO annual_report_sections (company_id, parent, label) VALUES ('default', ?1, ?2)",
        {parent, label});
    // Taken before the loop, because the account inserts can change the last row id.
    const std::int64_t id = db().last_insert_rowid();
    for (const std::string& a : accounts) {
      exec(
          "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) "
          "VALUES (?1, 'default', ?2)",
          {id, a});
    }
    return id;
  }

  core::json::Json get_json(const std::string& target) {
    auto r = as(admin_, "GET", target);
    EXPECT_EQ(r.status, 200) << target << ' ' << r.body;
    return core::json::Json::parse(r.body, nullptr, false);
  }

  // Amounts travel as text and in more than one form, such as \"0\" and \"0.00\", so sums and
  // comparisons go through Decimal.
  static core::Decimal amount(const core::json::Json& text) {
    return core::Decimal::parse(text.get<std::string>()).value();
  }

  std::string admin_;
  std::int64_t revenue_ = 0;
};

TEST_F(AnnualReportGenerateApiTest, FiguresAgreeWithTheReportsAndTheResultBalancesTheSheet) {
  // The unknown foo parameter has to be ignored, as get_json expects a 200.
  const auto doc = get_json(kGenerate + "?fiscal_year=2024&post_result_destination=true&foo=bar");
  const auto pl = get_json("/api/v1/reports/profit-loss?fiscal_year=2024");
  const auto bs = get_json("/api/v1/reports/balance-sheet?fiscal_year=2024");

  const auto& report = doc["profit_loss"];
  EXPECT_EQ(amount(report["revenue"]["total_current"]), amount(pl["total_revenue"]));
  EXPECT_EQ(amount(report["cost_of_sales"]["total_current"]), amount(pl["total_expenses"]));
  EXPECT_EQ(amount(report["result_before_tax"]["current"]), amount(pl["net_result"]));
  EXPECT_EQ(report["result_before_tax"]["previous"], "0");

  // The mapped balance accounts are all of the chart's: their net equals the
  // balance sheet's, and with the result put into equity the check holds.
  const auto& balance = doc["balance"];
  // The report's liabilities already hold the result, the balance sheet's don't. With assets 100,
  // debts 60 and result 40 the report shows liabilities of 100; 100 - 40 = 60, and both sides of
  // the comparison come to 40. Comparing nets keeps the check independent of the side on which
  // either report shows an account.
  const core::Decimal liabilities_before_result =
      amount(balance["liabilities"]["total_current"]) - amount(pl["net_result"]);
  EXPECT_EQ(amount(balance["assets"]["total_current"]) - liabilities_before_result,
            amount(bs["total_assets"]) - amount(bs["total_liabilities"]));
  EXPECT_EQ(balance["liabilities"]["sections"][0]["current_total"],
            report["result_before_tax"]["current"]);
  EXPECT_EQ(balance["check"]["balanced_current"], true);
  EXPECT_EQ(balance["check"]["diff_current"], "0.00");
  EXPECT_EQ(doc["company_id"], "default");
  EXPECT_EQ(doc["stakeholders"], core::json::Json::array());
}

TEST_F(AnnualReportGenerateApiTest, RefusedQueriesAndAnAccountOutsideTheChart) {
  // In turn: no year, a year that isn't a number, a flag that must be true or false, a repeated
  // parameter, and a year one above the largest signed 32-bit integer.
  for (const char* query : {"", "?fiscal_year=x", "?fiscal_year=2024&post_result_destination=1",
                            "?fiscal_year=2024&fiscal_year=2025", "?fiscal_year=2147483648"}) {
    EXPECT_EQ(as(admin_, "GET", kGenerate + query).status, 400) << query;
  }
  // The table accepts the unknown account, so it's the report that finds it; the whole request
  // fails instead of leaving the account out.
  exec(
      "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) "
      "VALUES (?1, 'default', '8999')",
      {revenue_});
  auto r = as(admin_, "GET", kGenerate + "?fiscal_year=2024");
  EXPECT_EQ(r.status, 404);
  const auto error = core::json::Json::parse(r.body, nullptr, false);
  EXPECT_EQ(error["error_key"], "error.not_found");
  EXPECT_EQ(error["error_params"]["entity"], "LedgerAccount");
  EXPECT_EQ(error["error_params"]["id"], "8999");
}

}  // namespace
}  // namespace tallvane::api::testing
