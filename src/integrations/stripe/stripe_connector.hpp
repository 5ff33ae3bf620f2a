// integrations::stripe — the Stripe connector: its descriptor and form
// fields, the rule its secret key follows, and the one way it reads the
// Stripe API (a bearer GET per page, a fresh 15-second client per request).
// The sync itself is in stripe_sync.hpp. The form keeps Stripe's webhook
// signing secret beside the key, but this connector receives no webhooks and
// never reads it.
// Thread-safety: the provider holds only its client settings and is shared
// by every caller; the functions are stateless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "integrations/error.hpp"
#include "integrations/provider.hpp"
#include "integrations/provider_client.hpp"
#include "integrations/stripe/stripe_sync.hpp"

namespace tallvane::integrations::stripe {

inline constexpr std::string_view kStripeProviderId = "stripe";

// Accepts the secret and restricted keys of Stripe (the first 8 bytes,
// exactly): a test key only on a sandbox integration, a live key only on a
// live one (Config otherwise); any other key is InvalidCredentials.
IntegrationResult<void> check_stripe_secret_key(std::string_view key, bool sandbox);

// What every request needs: where the API is and the key it is asked with.
struct StripeClient {
  std::string base_url;  // without a trailing "/"
  std::string secret_key;
};

// The context's `secret_key` (InvalidCredentials "secret_key missing" when it
// is absent, not text or empty), checked, and the base address: the
// installation's setting or the integration's `mock_base_url`.
IntegrationResult<StripeClient> read_stripe_client(const ProviderContext& ctx);

// GET `path_and_query` below the base address. `label` ("/charges") names the
// list in failures; neither the query nor the key is ever quoted.
// `position_unknown`, when given, tells whether Stripe refused the request
// as one naming a position it does not know (resume_cursor.hpp).
IntegrationResult<core::json::Json> stripe_get_json(const ProviderClientFactory& clients,
                                                    const StripeClient& client,
                                                    std::string_view path_and_query,
                                                    std::string_view label,
                                                    bool* position_unknown = nullptr);

class StripeProvider final : public IntegrationProvider {
 public:
  // `max_pages`: pages per list and run before the sync gives up (Provider).
  explicit StripeProvider(ProviderClientFactory clients = {},
                          std::size_t max_pages = kStripeMaxPages)
      : clients_(std::move(clients)), max_pages_(max_pages) {}

  std::string_view id() const override { return kStripeProviderId; }
  std::string_view api_version() const override { return "v1"; }
  std::string_view docs_url() const override;
  std::vector<FieldDescriptor> credential_fields() const override;
  std::vector<FieldDescriptor> config_fields() const override;
  bool supports_sandbox() const override { return true; }
  // GET /balance: any 2xx passes, 401 is the refused key.
  IntegrationResult<void> test_connection(const ProviderContext& ctx) const override;
  IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override;

 private:
  ProviderClientFactory clients_;
  std::size_t max_pages_;
};

}  // namespace tallvane::integrations::stripe
