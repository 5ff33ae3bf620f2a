// integrations::hubspot — the HubSpot CRM connector: with a private app's
// access token (bearer) it reads the account's companies (CRM API v3, 100 a
// page, paged by the answer's "after" position) and links each as a relation
// through the CRM upsert, source "hubspot". No events: every run reads the
// whole list, unless the page cap cut the last run short; its cursor
// "resume:<after>" then lets this one go on from there. The public base
// address is the installation setting "integration_base_url_hubspot"; an
// integration's mock_base_url replaces it.
// Thread-safety: stateless; safe to call concurrently.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/crm/relation_upsert.hpp"
#include "integrations/provider.hpp"
#include "integrations/provider_client.hpp"

namespace tallvane::integrations::hubspot {

inline constexpr std::string_view kHubSpotId = "hubspot";
// 100 companies a page: a million companies before a run stops to go on in
// the next.
inline constexpr std::size_t kHubSpotMaxPages = 10000;

// One element of a companies page as a CRM record; none when it has no
// string `id`, no object `properties` or no string `properties/name`.
// Optional properties count only as non-empty strings.
std::optional<crm::CrmRelation> hubspot_company_record(const core::json::Json& company);

class HubSpotProvider final : public IntegrationProvider {
 public:
  explicit HubSpotProvider(ProviderClientFactory clients = {},
                           std::size_t max_pages = kHubSpotMaxPages)
      : clients_(std::move(clients)), max_pages_(max_pages) {}

  std::string_view id() const override { return kHubSpotId; }
  std::string_view api_version() const override { return "v3"; }
  std::string_view docs_url() const override {
    return "https://developers.hubspot.com/docs/api/crm/companies";
  }
  std::vector<FieldDescriptor> credential_fields() const override;
  bool supports_sandbox() const override { return false; }
  IntegrationResult<void> test_connection(const ProviderContext& ctx) const override;
  IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override;

 private:
  ProviderClientFactory clients_;
  std::size_t max_pages_;
};

}  // namespace tallvane::integrations::hubspot
