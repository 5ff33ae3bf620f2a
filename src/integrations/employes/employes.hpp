// integrations/employes — the connector to the Employes payroll service:
// tests an API key against the configured company (GET /companies/<id>) and
// on each sync fetches the totals of that company's payrun of one ended month
// (GET /companies/<id>/payruns/<YYYY-MM>/totals) and proposes the month's
// payroll journal. A 404 means the payrun is not there yet: the run ends with
// a note and the same month is asked for next time.
// Thread-safety: stateless after construction; calls may run concurrently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "integrations/config_records.hpp"
#include "integrations/provider.hpp"
#include "integrations/provider_client.hpp"

namespace tallvane::integrations {

// The configured Employes company (not the bookkeeping company of the
// integration): Config "company_id missing" when absent, empty or when the
// configuration does not read as EmployesConfig.
IntegrationResult<EmployesConfig> read_employes_config(const core::json::Json& config);

class EmployesProvider final : public IntegrationProvider {
 public:
  explicit EmployesProvider(ProviderClientFactory clients = {},
                            const core::Clock& clock = core::system_clock())
      : clients_(std::move(clients)), clock_(&clock) {}

  std::string_view id() const override { return "employes"; }
  std::string_view api_version() const override { return "v4"; }
  std::string_view docs_url() const override { return "https://developer.employes.nl/"; }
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
