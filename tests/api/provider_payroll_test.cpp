// Loket and Employes through the real server, each against a stand-in for its
// API on 127.0.0.1, on a company whose chart comes from the built-in catering
// template: on 15 April 2025 the first sync asks for March 2025 (gross 5000,
// employer's social charges 800, employer's pension 300, holiday allowance
// 400, wage tax 1200, pension in total 600, net 3500) and drafts a journal of
// 6500 a side dated 2025-03-31; confirmed through the review route it books
// balanced, as worked out by hand; a second sync drafts nothing, and a
// second confirmation books nothing.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/clock.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "integrations/employes/employes.hpp"
#include "integrations/loket/loket.hpp"
#include "integrations/registry.hpp"
#include "storage/companies.hpp"
#include "storage/periods_repo.hpp"
#include "support/fake_provider.hpp"
#include "support/payroll_services_fixture.hpp"
#include "support/test_services.hpp"

namespace tallvane::api::testing {
namespace {

using payroll_json = nlohmann::ordered_json;

constexpr const char* kWagesCompany = "keuken";
const std::string kWagesQuery = std::string("?company_id=") + kWagesCompany;

// One payroll service as a user links it.
struct PayrollService {
  std::string provider;
  payroll_json credentials;
  payroll_json settings;    // the service's own config members
  std::string totals_path;  // the month's totals, as the service receives the path
  std::string external_id;  // the event of March 2025
};

std::vector<PayrollService> payroll_services() {
  return {
      {"loket",
       {{"api_key", tallvane::testing::kLoketKey}},
       {{"salary_administration_id", "A 1"}},
       "/salaryadministrations/A 1/monthly-totals",
       "A 1-2025-03"},
      {"employes",
       {{"api_key", tallvane::testing::kEmployesKey}},
       {{"company_id", "c-42"}},
       "/companies/c-42/payruns/2025-03/totals",
       "c-42-2025-03"},
  };
}

class ProviderPayrollTest : public ApiTest, public ::testing::WithParamInterface<PayrollService> {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    // The services' own today: 15 April 2025, so March is the last ended month.
    core::CivilTime at;
    at.date = *core::Date::from_ymd(2025, 4, 15);
    at.hour = 9;
    service_clock_.set(*core::Timestamp::from_civil(at));
    integration_master_key_.fill(0x5b);
    // The connectors this build ships; the two under test read that clock.
    auto registry =
        std::make_shared<integrations::ProviderRegistry>(integrations::build_provider_registry());
    registry->register_provider(std::make_shared<integrations::LoketProvider>(
        integrations::ProviderClientFactory{}, service_clock_));
    registry->register_provider(std::make_shared<integrations::EmployesProvider>(
        integrations::ProviderClientFactory{}, service_clock_));
    integration_registry_ = registry;
    ASSERT_TRUE(
        storage::create_company_ready_for_use(db(), kWagesCompany, "Keuken", 2025, std::nullopt));
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), kWagesCompany, 2025));
    add_user("boss", {{kWagesCompany, "Admin"}}, {kWagesCompany});
    add_user("clerk", {{kWagesCompany, "Boekhouder"}}, {kWagesCompany});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    tallvane::testing::serve_loket(service_, "A 1");
    tallvane::testing::serve_employes(service_, "c-42");
    start();
    // The catering chart: journals and the wage costs 46100-46300; the
    // accounts it lacks are added.
    auto applied =
        as(boss_, "POST", "/api/v1/coa-templates/apply" + kWagesQuery,
           payroll_json{{"company_id", kWagesCompany}, {"template_id", "horeca"}}.dump());
    ASSERT_EQ(applied.status, 200) << applied.body;
    tallvane::testing::add_wage_accounts(db(), kWagesCompany);
  }

  static payroll_json body_of(const http::ClientResponse& r) {
    return payroll_json::parse(r.body, nullptr, false);
  }
  payroll_json sync(const std::string& id) {
    auto r = as(boss_, "POST", "/api/v1/integrations/sync" + kWagesQuery + "&id=" + id, "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }
  std::vector<payroll_json> listed_drafts() {
    auto r = as(clerk_, "GET", "/api/v1/integrations/drafts" + kWagesQuery);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<payroll_json> out;
    const payroll_json r_body = body_of(r);
    for (const auto& item : r_body["items"]) out.push_back(item);
    return out;
  }
  std::int64_t bookings() {
    return count("SELECT COUNT(*) FROM transactions WHERE company_id = ?1",
                 {std::string(kWagesCompany)});
  }

  core::ManualClock service_clock_;
  tallvane::testing::FakeProvider service_;
  std::string boss_, clerk_;
};

TEST_P(ProviderPayrollTest, MarchIsDraftedOnceAndBooksBalancedWhenConfirmed) {
  const PayrollService& s = GetParam();
  payroll_json config{{"mock_base_url", service_.base_url()}};
  config.update(tallvane::testing::payroll_accounts());
  for (auto it = s.settings.begin(); it != s.settings.end(); ++it) config[it.key()] = it.value();
  auto made = as(boss_, "POST", "/api/v1/integrations" + kWagesQuery,
                 payroll_json{{"provider", s.provider},
                              {"name", "Salarissen"},
                              {"credentials", s.credentials},
                              {"config", config},
                              {"sync_journal_id", "MEMO"}}
                     .dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = body_of(made).value("id", "");
  ASSERT_FALSE(id.empty()) << made.body;

  EXPECT_EQ(sync(id), (payroll_json{{"events_processed", 1},
                                    {"events_skipped", 0},
                                    {"new_cursor", "2025-03"},
                                    {"note", nullptr}}));
  // Again: April has not ended, nothing is asked or drafted.
  EXPECT_EQ(sync(id), (payroll_json{{"events_processed", 0},
                                    {"events_skipped", 0},
                                    {"new_cursor", "2025-03"},
                                    {"note", "integrations.payroll.period_not_available"}}));
  EXPECT_EQ(service_.request_count(s.totals_path), 1);
  EXPECT_EQ(service_.request_count(), 1);

  // The review queue holds the one journal: costs 5000 + 800 + 300 + 400 =
  // 6500 on the debit side, 1200 + 600 + 3500 + 400 + 800 = 6500 on the credit.
  const auto drafts = listed_drafts();
  ASSERT_EQ(drafts.size(), 1u);
  const payroll_json& draft = drafts[0];
  EXPECT_EQ(draft.value("external_id", ""), s.external_id) << draft.dump();
  EXPECT_EQ(draft["suggestion"]["date"], "2025-03-31") << draft.dump();
  ASSERT_EQ(draft["suggestion"]["lines"].size(), 9u) << draft.dump();
  core::Decimal debit, credit;
  for (const auto& l : draft["suggestion"]["lines"]) {
    auto d = core::Decimal::parse(l.value("debit", ""));
    auto c = core::Decimal::parse(l.value("credit", ""));
    ASSERT_TRUE(d && c) << l.dump();
    debit += *d;
    credit += *c;
  }
  EXPECT_EQ(debit, *core::Decimal::parse("6500")) << debit;
  EXPECT_EQ(credit, *core::Decimal::parse("6500")) << credit;

  const std::string confirm =
      "/api/v1/integrations/drafts/confirm" + kWagesQuery + "&id=" + draft.value("id", "");
  auto confirmed = as(clerk_, "POST", confirm, "{}");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(as(boss_, "POST", confirm, "{}").status, 400);
  EXPECT_EQ(bookings(), 1);

  auto booked = db().query_one(
      "SELECT t.journal_id || ' ' || t.date || ' ' || t.description FROM transactions t JOIN "
      "integration_events e ON e.transaction_id = t.id AND e.company_id = t.company_id WHERE "
      "e.integration_id = ?1",
      {id});
  ASSERT_TRUE(booked && *booked);
  EXPECT_EQ((*booked)->str(0),
            "MEMO 2025-03-31 Loonjournaal " + s.provider + " 03/2025 (12 werknemers)");

  // Debit minus credit, by hand; compared by value, for the ledger keeps an
  // amount as the service wrote it (Employes sends 800, Loket "300.00").
  const auto dec = [](const std::string& text) { return *core::Decimal::parse(text); };
  const std::map<std::string, core::Decimal> hand = {
      {"46100", dec("5000")},  {"46200", dec("800")},   {"46300", dec("400")},
      {"46400", dec("300")},   {"17100", dec("-1200")}, {"17200", dec("-600")},
      {"17300", dec("-3500")}, {"17400", dec("-400")},  {"17500", dec("-800")}};
  auto report =
      as(boss_, "GET", "/api/v1/reports/trial-balance" + kWagesQuery + "&fiscal_year=2025");
  ASSERT_EQ(report.status, 200) << report.body;
  std::map<std::string, core::Decimal> balances;
  const payroll_json report_body = body_of(report);
  for (const auto& l : report_body["lines"]) {
    auto balance = core::Decimal::parse(l.value("balance", ""));
    ASSERT_TRUE(balance) << l.dump();
    if (!balance->is_zero()) balances[l.value("account_id", "")] = *balance;
  }
  EXPECT_EQ(balances, hand) << report.body;

  // After the booking a sync still drafts nothing.
  EXPECT_EQ(sync(id).value("events_processed", -1), 0);
  EXPECT_TRUE(listed_drafts().empty());
  EXPECT_EQ(bookings(), 1);
}

INSTANTIATE_TEST_SUITE_P(LoketAndEmployes, ProviderPayrollTest,
                         ::testing::ValuesIn(payroll_services()),
                         [](const ::testing::TestParamInfo<PayrollService>& info) {
                           return info.param.provider;
                         });

}  // namespace
}  // namespace tallvane::api::testing
