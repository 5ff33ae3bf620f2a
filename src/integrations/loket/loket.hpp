// integrations/loket — the connector to the Loket payroll service: tests an
// API key (GET /me) and on each sync fetches one ended month's totals of the
// configured salary administration (GET /salaryadministrations/<id>/
// monthly-totals?year=&month=) and proposes the month's payroll journal.
// A 404 means the month has no totals yet: the run ends with a note and the
// same month is asked for next time.
// Thread-safety: stateless after construction; calls may run concurrently.
#pragma once

#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "integrations/provider.hpp"
#include "integrations/provider_client.hpp"

namespace tallvane::integrations {

class LoketProvider final : public IntegrationProvider {
 public:
  // Tests hand their own client settings and clock; the product the defaults.
  explicit LoketProvider(ProviderClientFactory clients = {},
                         const core::Clock& clock = core::system_clock())
      : clients_(std::move(clients)), clock_(&clock) {}

  std::string_view id() const override { return "loket"; }
  std::string_view api_version() const override { return "v2-modelled"; }
  std::string_view docs_url() const override { return "https://developer.loket.nl/"; }
  std::vector<FieldDescriptor> credential_fields() const override;
  std::vector<FieldDescriptor> config_fields() const override;
  bool supports_sandbox() const override { return false; }
  IntegrationResult<void> test_connection(const ProviderContext& ctx) const override;
  IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override;

 private:
  ProviderClientFactory clients_;
  const core::Clock* clock_;
};

}  // namespace tallvane::integrations
