// The payroll connectors' tests share this: a company whose chart comes from
// the built-in catering template (its wage cost accounts 46100-46300) with the
// payroll accounts the template lacks added, the periods of 2025, a clock on
// 15 April 2025 (UTC), an integration of the connector under test pointed at
// a FakeProvider on loopback, and the figures of March 2025 worked out by
// hand: gross 5000, employer's social charges 800, employer's pension 300,
// holiday allowance 400, wage tax 1200, pension in total 600, net 3500 —
// 6500 on each side.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/confirm.hpp"
#include "integrations/provider_client.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "integrations/sync_run.hpp"
#include "ledger/coa_template_apply.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/periods_repo.hpp"
#include "support/dutch_books.hpp"
#include "support/fake_provider.hpp"
#include "support/ledger_fixture.hpp"
#include "support/payroll_services_fixture.hpp"
#include "support/test_services.hpp"

namespace tallvane::integrations::payroll_test {

using core::json::Json;

using testing::payroll_accounts;

// Debit minus credit per account after the March booking.
// Compared by value: a service may send 5000 or 5000.00.
inline std::map<std::string, core::Decimal> march_balances() {
  return {{"46100", testing::dec("5000")},  {"46200", testing::dec("800")},
          {"46300", testing::dec("400")},   {"46400", testing::dec("300")},
          {"17100", testing::dec("-1200")}, {"17200", testing::dec("-600")},
          {"17300", testing::dec("-3500")}, {"17400", testing::dec("-400")},
          {"17500", testing::dec("-800")}};
}

class PayrollConnectorTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    const auto templates = ledger::coa::templates_for_database(db_path());
    const ledger::coa::Template* catering = ledger::coa::find_template(templates, "horeca");
    ASSERT_NE(catering, nullptr);
    {
      auto tx = storage::Tx::begin(db(), storage::Tx::Mode::Immediate);
      ASSERT_TRUE(tx) << tx.error().display();
      auto applied =
          ledger::coa::apply_template(tx->conn(), testing::kCompany, *catering, std::nullopt);
      ASSERT_TRUE(applied) << applied.error().display();
      ASSERT_TRUE(tx->commit());
    }
    testing::add_wage_accounts(db(), testing::kCompany);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), testing::kCompany, 2025));
    set_today(2025, 4, 15);
    ctx_.pool = pool();
    ctx_.master_key.fill(0x5a);
    ctx_.registry = std::make_shared<ProviderRegistry>();
  }

  void set_today(std::int32_t year, unsigned month, unsigned day) {
    core::CivilTime at;
    at.date = *core::Date::from_ymd(year, month, day);
    at.hour = 9;
    clock_.set(*core::Timestamp::from_civil(at));
  }

  // Client settings for the fake: a short time-out, nothing else.
  static ProviderClientFactory test_clients() {
    return ProviderClientFactory{std::chrono::seconds(3), std::nullopt, {}};
  }

  void use_connector(std::shared_ptr<const IntegrationProvider> connector) {
    auto registry = std::make_shared<ProviderRegistry>();
    registry->register_provider(connector);
    ctx_.registry = registry;
    connector_ = std::move(connector);
  }

  std::string create(const std::string& provider, Json config, Json credentials) {
    NewIntegration n;
    n.company_id = std::string(testing::kCompany);
    n.provider = provider;
    n.name = provider + " " + std::to_string(++created_);
    n.config = std::move(config);
    n.credentials = std::move(credentials);
    n.sync_journal_id = "MEMO";
    auto id = create_integration(ctx_, n);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  }

  ProviderContext context(const std::string& integration_id, Json config, Json credentials,
                          std::optional<std::string> cursor = std::nullopt) {
    return ProviderContext{*pool(),
                           integration_id,
                           std::string(testing::kCompany),
                           std::move(config),
                           std::move(credentials),
                           std::move(cursor),
                           false};
  }

  std::string cursor_of(const std::string& integration_id) {
    return text("SELECT last_cursor FROM integrations WHERE id = ?1", {integration_id});
  }
  std::int64_t events_of(const std::string& integration_id) {
    return count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1",
                 {integration_id});
  }

  // Confirms the integration's one draft by hand; its transaction id.
  std::int64_t confirm_the_draft(const std::string& integration_id) {
    const std::string draft = text(
        "SELECT id FROM integration_events WHERE integration_id = ?1 AND "
        "match_status = 'pending_review'",
        {integration_id});
    auto confirmed =
        confirm_integration_draft(*pool(), testing::kCompany, draft, std::nullopt, false);
    EXPECT_TRUE(confirmed) << confirmed.error().display();
    return confirmed ? confirmed->transaction_id : 0;
  }

  std::map<std::string, core::Decimal> balances() {
    std::map<std::string, core::Decimal> booked;
    for (const auto& [key, amount] : testing::trial_balance(db())) {
      if (key.first == testing::kCompany && !amount.is_zero()) booked[key.second] = amount;
    }
    return booked;
  }

  core::ManualClock clock_;
  IntegrationContext ctx_;
  std::shared_ptr<const IntegrationProvider> connector_;
  int created_ = 0;
};

}  // namespace tallvane::integrations::payroll_test
