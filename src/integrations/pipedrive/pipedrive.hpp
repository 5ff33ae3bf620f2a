// integrations::pipedrive — the Pipedrive CRM connector: with the user's API
// token it reads the company account's organizations (API v1, 500 a page by
// offset) and links each as a relation through the CRM upsert, source
// "pipedrive". No events: every run reads the whole list, unless the page cap
// cut the last run short; its cursor "resume:<start>" then lets this one go
// on from there.
//
// The account's API host is "<company_domain>.<API domain>": the
// installation setting "integration_base_url_pipedrive" holds the address on
// the API domain itself (for example "https://pipedrive.com/api/v1") and the
// company domain, one DNS label, is put in front of its host. An
// integration's mock_base_url replaces the whole address.
//
// The token travels in the query (`api_token`), the one credential the
// service takes in the address: no failure text quotes a request address's
// query or the token.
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

namespace tallvane::integrations::pipedrive {

inline constexpr std::string_view kPipedriveId = "pipedrive";
inline constexpr std::size_t kPipedrivePageSize = 500;
// 500 organizations a page: a million before a run stops to go on in the next.
inline constexpr std::size_t kPipedriveMaxPages = 2000;

struct PipedriveAccess {
  std::string api_token;
  std::string base_url;
};

// The token (InvalidCredentials "api_token missing", checked first), then the
// base address: mock_base_url; else the company domain (Config
// "company_domain missing" when the configuration has none, "company_domain
// is not one host-name label" when it is not http::is_dns_label, so it can
// only name a host under the API domain) in front of the
// setting's host. The address passes the outbound check (Config otherwise).
IntegrationResult<PipedriveAccess> read_pipedrive_credentials(storage::Pool& pool,
                                                              const core::json::Json& config,
                                                              const core::json::Json& credentials);

// The first element of the list under `key` that is an object with a
// non-empty string `value`; none otherwise.
std::optional<std::string> first_contact_value(const core::json::Json& organization,
                                               std::string_view key);

// One element of an organizations page as a CRM record; none when `id` is
// not a whole JSON number in the signed 64-bit range or `name` no string.
std::optional<crm::CrmRelation> pipedrive_organization_record(const core::json::Json& organization);

// `text` without any query of an address in it and without the token (raw
// or encoded): what a failure may quote.
std::string pipedrive_scrubbed(std::string text, std::string_view api_token);

class PipedriveProvider final : public IntegrationProvider {
 public:
  explicit PipedriveProvider(ProviderClientFactory clients = {},
                             std::size_t max_pages = kPipedriveMaxPages)
      : clients_(std::move(clients)), max_pages_(max_pages) {}

  std::string_view id() const override { return kPipedriveId; }
  std::string_view api_version() const override { return "v1"; }
  std::string_view docs_url() const override {
    return "https://developers.pipedrive.com/docs/api/v1/Organizations";
  }
  std::vector<FieldDescriptor> credential_fields() const override;
  std::vector<FieldDescriptor> config_fields() const override;
  bool supports_sandbox() const override { return false; }
  IntegrationResult<void> test_connection(const ProviderContext& ctx) const override;
  IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override;

 private:
  ProviderClientFactory clients_;
  std::size_t max_pages_;
};

}  // namespace tallvane::integrations::pipedrive
