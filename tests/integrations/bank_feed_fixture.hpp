// What the bank-feed tests share: the small ledger company with the
// secret key installed (consent credentials are sealed under it), a fake
// aggregator on 127.0.0.1, a stored Tink or Yapily integration pointing at
// it, an active consent written as the callback writes one, and a clock
// that stands still on 2025-03-01.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "integrations/provider.hpp"
#include "integrations/psd2/bank_feed.hpp"
#include "integrations/psd2/consents.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "storage/secret_settings.hpp"
#include "support/fake_provider.hpp"
#include "support/ledger_fixture.hpp"
#include "support/test_services.hpp"

namespace tallvane::integrations::feed_tests {

class BankFeedTest : public tallvane::testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    storage::MasterKey key;
    key.fill(0x3c);
    storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(key));
    ctx_.pool = pool();
    ctx_.master_key.fill(0x5a);
    ctx_.registry = std::make_shared<ProviderRegistry>();
    settings_.clock = &clock_;
  }
  void TearDown() override {
    storage::set_secret_settings_key(nullptr);
    LedgerTest::TearDown();
  }

  // A stored integration of `provider` whose requests go to the fake.
  std::string add_integration(const std::string& provider, core::json::Json credentials,
                              const std::string& name = "bank") {
    NewIntegration n;
    n.company_id = "default";
    n.provider = provider;
    n.name = name;
    n.config = core::json::Json{{"mock_base_url", fake_.base_url()},
                                {"redirect_uri", "https://boeken.example.nl/cb"}};
    n.credentials = credentials;
    auto id = create_integration(ctx_, n);
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    integration_id_ = id ? *id : "";
    credentials_ = std::move(credentials);
    config_ = n.config;
    return integration_id_;
  }

  // An active consent as the callback leaves one: the credential sealed and
  // bound to its row. `expires_at` none: 90 days after the clock's now.
  std::string add_consent(const std::string& bank_id, const std::string& token,
                          const std::string& created_at = "2025-03-01T08:00:00+00:00",
                          std::optional<std::string> expires_at = std::nullopt) {
    const std::string id = "psd2_" + core::new_uuid_v4_simple();
    std::optional<std::string> sealed;
    if (!token.empty()) {
      auto s = storage::seal_bound_secret(psd2::consent_token_binding(id), token);
      EXPECT_TRUE(s);
      sealed = *s;
    }
    exec(
        "INSERT INTO psd2_consents (id, company_id, integration_id, provider, bank_id, state, "
        "status, external_consent_id, expires_at, created_at, updated_at) VALUES "
        "(?1, 'default', ?2, ?3, ?4, ?5, 'active', ?6, ?7, ?8, ?8)",
        {storage::Value(id), storage::Value(integration_id_), storage::Value(provider_of()),
         storage::Value(bank_id), storage::Value(core::new_uuid_v4_simple()),
         sealed ? storage::Value(*sealed) : storage::Value(),
         storage::Value(expires_at.value_or("2025-05-30T09:00:00+00:00")),
         storage::Value(created_at)});
    return id;
  }

  ProviderContext context() {
    return ProviderContext{*pool(),      integration_id_, "default", config_,
                           credentials_, std::nullopt,    false};
  }

  std::string provider_of() {
    return text("SELECT provider FROM integrations WHERE id = ?1",
                {storage::Value(integration_id_)});
  }

  std::string line_column(const std::string& column, const std::string& dedup_hash) {
    return text("SELECT COALESCE(" + column +
                    ", '<null>') FROM bank_staging_lines WHERE company_id = 'default' AND "
                    "dedup_hash = ?1",
                {storage::Value(dedup_hash)});
  }
  std::int64_t staging_lines() { return count("SELECT COUNT(*) FROM bank_staging_lines"); }

  tallvane::testing::FakeProvider fake_;
  IntegrationContext ctx_;
  core::ManualClock clock_{*core::Timestamp::parse_rfc3339("2025-03-01T09:00:00+00:00")};
  psd2::FeedConnectorSettings settings_;
  std::string integration_id_;
  core::json::Json credentials_ = core::json::Json::object();
  core::json::Json config_ = core::json::Json::object();
};

}  // namespace tallvane::integrations::feed_tests
