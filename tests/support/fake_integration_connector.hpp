// A connector for tests of the integration screens: its connection test
// passes when the credentials carry "api_key": "good" and refuses any other
// key as the service's 401 would (InvalidCredentials); it remembers what each
// test was handed. Its sync does nothing.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json_write.hpp"
#include "integrations/provider.hpp"
#include "integrations/registry.hpp"

namespace tallvane::testing {

class FakeIntegrationConnector final : public integrations::IntegrationProvider {
 public:
  struct Seen {
    std::string integration_id;
    std::string company_id;
    core::json::Json config;
    core::json::Json credentials;
  };

  explicit FakeIntegrationConnector(std::string id) : id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  std::string_view api_version() const override { return "test"; }
  std::string_view docs_url() const override { return "https://example.invalid/docs"; }
  std::vector<integrations::FieldDescriptor> credential_fields() const override { return {}; }
  bool supports_sandbox() const override { return true; }
  integrations::IntegrationResult<void> test_connection(
      const integrations::ProviderContext& ctx) const override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({ctx.integration_id, ctx.company_id, ctx.config, ctx.credentials});
    }
    if (ctx.credentials.is_object() && ctx.credentials.value("api_key", "") == "good") return {};
    return std::unexpected(integrations::IntegrationError::invalid_credentials("401 refused"));
  }
  integrations::IntegrationResult<integrations::SyncOutcome> sync(
      const integrations::ProviderContext&) const override {
    return integrations::SyncOutcome{};
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::string id_;
  mutable std::mutex mutex_;
  mutable std::vector<Seen> seen_;
};

// A registry holding one fake connector per id.
inline std::shared_ptr<integrations::ProviderRegistry> fake_integration_registry(
    const std::vector<std::shared_ptr<FakeIntegrationConnector>>& connectors) {
  auto registry = std::make_shared<integrations::ProviderRegistry>();
  for (const auto& c : connectors) registry->register_provider(c);
  return registry;
}

}  // namespace tallvane::testing
