// The payroll connectors through the real server with the connectors the
// product ships: an Nmbrs integration created on the screens, synced by the
// manual sync request against a SOAP service on loopback, its draft found in
// the review queue, confirmed there, and the trial balance as worked out by
// hand; a second sync drafts nothing more.
//
// The month asked for follows the calendar (the month before today, UTC), so
// the figures are the same whatever month the suite runs in: gross 5000,
// employer's social charges 800, employer's pension 300, holiday allowance
// 400, wage tax 1200, pension in total 600, net 3500, sent as two halves.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>

#include "api_fixture.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "integrations/registry.hpp"
#include "storage/companies.hpp"
#include "storage/periods_repo.hpp"
#include "support/fake_provider.hpp"
#include "support/payroll_services_fixture.hpp"
#include "support/test_services.hpp"

namespace tallvane::api::testing {
namespace {

using payroll_json = nlohmann::ordered_json;

constexpr const char* kPayrollCompany = "loonbedrijf";
// Starts with the question mark, so further parameters are joined on with an ampersand, as the
// sync, confirm and report requests do.
const std::string kPayrollQuery = std::string("?company_id=") + kPayrollCompany;

// The figures of one half agree among themselves: 2500 gross less 600 wage tax less the employee's
// 150 of pension (300 in total minus the employer's 150) leaves 1750 net. Sent twice they give the
// month's totals, so a sync that dropped or overwrote one half would show up in the trial balance.
std::string payroll_half_entry() {
  return "<a:JournalEntry><a:GrossWages>2500.00</a:GrossWages>"
         "<a:EmployerSocSec>400.00</a:EmployerSocSec><a:EmployerPension>150.00</a:EmployerPension>"
         "<a:HolidayAllowance>200.00</a:HolidayAllowance><a:WageTax>600.00</a:WageTax>"
         "<a:PensionTotal>300.00</a:PensionTotal><a:NetWages>1750.00</a:NetWages>"
         "<a:EmployeeCount>6</a:EmployeeCount></a:JournalEntry>";
}

class PayrollScreensTest : public ApiTest {
 protected:
  // Order matters here: the company must exist before the template is applied to it, and the
  // template goes through the API, so the server has to be started first.
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    const core::Date today = core::system_clock().now().utc_date();
    // In January the previous month lies in the previous year: 15 January 2025 gives 2024 and 12,
    // while 15 March 2025 gives 2025 and 2.
    year_ = today.month() == 1 ? today.year() - 1 : today.year();
    month_ = today.month() == 1 ? 12 : today.month() - 1;
    integration_master_key_.fill(0x5a);
    integration_registry_ = std::make_shared<const integrations::ProviderRegistry>(
        integrations::build_provider_registry());
    // Opened for the year of the synced month, not today's: in January the entry is dated in
    // December of the year before.
    ASSERT_TRUE(storage::create_company_ready_for_use(db(), kPayrollCompany, "Loonbedrijf", year_,
                                                      std::nullopt));
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), kPayrollCompany, year_));
    add_user("boss", {{kPayrollCompany, "Admin"}}, {kPayrollCompany});
    boss_ = add_session("boss");
    // The month has no leading zero here, so March is sent as 3, unlike in the cursor the test
    // expects.
    const std::string month_text = fmt::format("<Year>{}</Year><Month>{}</Month>", year_, month_);
    // The handler captures the month text by value because it runs during the test, after SetUp
    // and its locals are gone.
    nmbrs_.on("POST", "/CompanyService.asmx",
              [month_text](const tallvane::testing::RecordedRequest& r) {
                tallvane::testing::FakeReply reply;
                reply.content_type = "text/xml; charset=utf-8";
                // The token comes from the integration's credentials and the 12 from its config,
                // so a match shows that both reached the request. Company, year and month must
                // follow one another directly, without whitespace between the elements.
                const bool ours =
                    r.body.find("<Token>tok-3391</Token>") != std::string::npos &&
                    r.body.find("<CompanyId>12</CompanyId>" + month_text) != std::string::npos;
                reply.body =
                    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
                    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
                    "<Journal_GetByYearMonthResponse xmlns=\"https://api.nmbrs.nl\" "
                    "xmlns:a=\"https://api.nmbrs.nl/journal\"><a:Journal>" +
                    (ours ? payroll_half_entry() + payroll_half_entry() : std::string()) +
                    "</a:Journal></Journal_GetByYearMonthResponse></soap:Body></soap:Envelope>";
                // A request for another month, company or token gets an error besides its empty
                // journal, so it cannot pass for a month without wages.
                if (!ours) reply.status = 500;
                return reply;
              });
    start();
    // The catering chart: journals and the wage costs 46100-46300; the
    // accounts it lacks are added.
    auto applied =
        as(boss_, "POST", "/api/v1/coa-templates/apply" + kPayrollQuery,
           payroll_json{{"company_id", kPayrollCompany}, {"template_id", "horeca"}}.dump());
    ASSERT_EQ(applied.status, 200) << applied.body;
    tallvane::testing::add_wage_accounts(db(), kPayrollCompany);
  }

  tallvane::testing::FakeProvider nmbrs_;
  std::string boss_;
  // Year and month are worked out once and shared by the fake's match, the expected cursor, the
  // report's fiscal year and the booking date, so these cannot drift apart.
  std::int32_t year_ = 0;
  unsigned month_ = 0;
};

TEST_F(PayrollScreensTest, AnNmbrsMonthSyncedReviewedAndConfirmedBooksBalanced) {
  // This company_id is the provider's number for the employer, which the fake looks for; the
  // bookkeeping company travels in the query string.
  payroll_json config{{"mock_base_url", nmbrs_.base_url()}, {"company_id", "12"}};
  config.update(tallvane::testing::payroll_accounts());
  auto made =
      as(boss_, "POST", "/api/v1/integrations" + kPayrollQuery,
         payroll_json{{"provider", "nmbrs"},
                      {"name", "Salarissen"},
                      {"credentials", {{"username", "loon@bedrijf.nl"}, {"token", "tok-3391"}}},
                      {"config", config},
                      {"sync_journal_id", "MEMO"}}
             .dump());
  ASSERT_EQ(made.status, 200) << made.body;
  // A missing id becomes an empty string, which the next check stops before it ends up in the
  // later URLs.
  const std::string id = payroll_json::parse(made.body).value("id", "");
  ASSERT_FALSE(id.empty()) << made.body;

  // Padded to two digits: month 3 of 2025 gives 2025-03.
  const std::string cursor = fmt::format("{}-{:02}", year_, month_);
  auto synced = as(boss_, "POST", "/api/v1/integrations/sync" + kPayrollQuery + "&id=" + id, "{}");
  ASSERT_EQ(synced.status, 200) << synced.body;
  // The two halves count as one event. Ordered JSON objects compare with their key order, so the
  // order of the fields is checked too.
  EXPECT_EQ(payroll_json::parse(synced.body), (payroll_json{{"events_processed", 1},
                                                            {"events_skipped", 0},
                                                            {"new_cursor", cursor},
                                                            {"note", nullptr}}));
  // Again: the month after has not ended, nothing is asked or drafted.
  auto again = as(boss_, "POST", "/api/v1/integrations/sync" + kPayrollQuery + "&id=" + id, "{}");
  ASSERT_EQ(again.status, 200) << again.body;
  // The default of -1 makes a missing field fail instead of passing as zero.
  EXPECT_EQ(payroll_json::parse(again.body).value("events_processed", -1), 0) << again.body;
  // Counts over both syncs: the one request is the first sync's.
  EXPECT_EQ(nmbrs_.request_count(), 1);

  // A failed query and an absent row both give an empty string, caught by the check below.
  const std::string draft = [&] {
    auto row = db().query_one(
        "SELECT id FROM integration_events WHERE integration_id = ?1 AND match_status = "
        "'pending_review'",
        {id});
    return row && *row ? (*row)->str(0) : std::string();
  }();
  ASSERT_FALSE(draft.empty());
  auto confirmed = as(boss_, "POST",
                      "/api/v1/integrations/drafts/confirm" + kPayrollQuery + "&id=" + draft, "{}");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;

  // Debit minus credit: costs 5000 + 800 + 300 + 400 = 6500, liabilities
  // 1200 + 600 + 3500 + 400 + 800 = 6500.
  const std::map<std::string, std::string> hand = {
      {"46100", "5000.00"},  {"46200", "800.00"},   {"46300", "400.00"},
      {"46400", "300.00"},   {"17100", "-1200.00"}, {"17200", "-600.00"},
      {"17300", "-3500.00"}, {"17400", "-400.00"},  {"17500", "-800.00"}};
  auto report =
      as(boss_, "GET",
         "/api/v1/reports/trial-balance" + kPayrollQuery + "&fiscal_year=" + std::to_string(year_));
  ASSERT_EQ(report.status, 200) << report.body;
  std::map<std::string, std::string> balances;
  const payroll_json trial = payroll_json::parse(report.body, nullptr, false);
  for (const auto& l : trial["lines"]) {
    const std::string balance = l.value("balance", "");
    // Zero balances are dropped so the template's unused accounts need not be listed. Comparing
    // whole maps still fails on an unexpected account that carries an amount.
    if (balance != "0.00") balances[l.value("account_id", "")] = balance;
  }
  EXPECT_EQ(balances, hand) << report.body;
  // The join finds a row only if confirming linked the event to a transaction of the same company.
  auto row = db().query_one(
      "SELECT t.date FROM transactions t JOIN integration_events e ON e.transaction_id = t.id "
      "AND e.company_id = t.company_id WHERE e.id = ?1",
      {draft});
  ASSERT_TRUE(row && *row);
  // The entry is dated on the month's last day, leap years included: February 2024 gives
  // 2024-02-29.
  const unsigned last_day = core::days_in_month(year_, month_);
  EXPECT_EQ((*row)->str(0), fmt::format("{}-{:02}-{:02}", year_, month_, last_day));
}

}  // namespace
}  // namespace tallvane::api::testing
