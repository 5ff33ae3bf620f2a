// integrations — the WooCommerce connector (REST API v3): HTTP Basic with the
// consumer key and secret, the shop's orders read by page number
// (`per_page=100`, `X-WP-TotalPages`) and stored as order events, a draft for
// each paid one.
//
// `shop_url` is the shop's own address: https (or http to a loopback host),
// without user info, query or fragment, so "<shop_url>/wp-json/wc/v3" names
// exactly the shop and carries no credential of its own.
//
// The cursor is the latest `date_modified_gmt` of the orders read, passed
// back as `modified_after` (in GMT): an order that moves on (processing to
// completed, pending to paid) comes again, and the page writer keeps one
// draft per order. A run that reaches its page cap ends as a partial success
// with a resume cursor (WebshopResume: the next page number), and the next
// run goes on from there.
// Thread-safety: stateless; a new client per request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_value.hpp"
#include "integrations/provider.hpp"
#include "integrations/provider_client.hpp"
#include "integrations/webshop/webshop_order.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations {

struct WooCommerceCredentials {
  std::string consumer_key;
  std::string consumer_secret;
};

// InvalidCredentials "consumer_key missing" (checked first) or
// "consumer_secret missing" for a value absent, not a text, or empty.
IntegrationResult<WooCommerceCredentials> read_woocommerce_credentials(
    const core::json::Json& credentials);

// False for an address with user info, a query or a fragment: they would
// travel with every request (or be cut off by the appended path), and an
// address is stored and shown in the clear. The shop's address is scheme and
// host, an optional port and a path.
bool woocommerce_plain_shop_url(std::string_view url);

// A non-empty `mock_base_url` (through the framework's address check), else
// `shop_url` without its trailing slashes and with "/wp-json/wc/v3". Config
// "shop_url missing", or "shop_url refused: ..." for an address with user
// info, query or fragment or one the outbound rule refuses.
IntegrationResult<std::string> woocommerce_base_url(storage::Connection& conn,
                                                    const core::json::Json& config);

// "Basic " and the Base64 (with padding) of "<key>:<secret>".
std::string woocommerce_basic_auth(std::string_view key, std::string_view secret);

// The order record of one element of the answer; none when its `id` is
// neither an integer that fits a signed 64-bit number nor a text.
std::optional<WebshopOrder> woocommerce_order(core::json::Value element);

class WooCommerceProvider final : public IntegrationProvider {
 public:
  // `page_cap`: the pages one run reads at most (tests lower it).
  explicit WooCommerceProvider(ProviderClientFactory clients = {},
                               std::size_t page_cap = kWebshopPageCap)
      : clients_(std::move(clients)), page_cap_(page_cap) {}

  std::string_view id() const override { return "woocommerce"; }
  std::string_view api_version() const override { return "v3"; }
  std::string_view docs_url() const override {
    return "https://woocommerce.github.io/woocommerce-rest-api-docs/";
  }
  std::vector<FieldDescriptor> credential_fields() const override;
  std::vector<FieldDescriptor> config_fields() const override;
  bool supports_sandbox() const override { return false; }
  IntegrationResult<void> test_connection(const ProviderContext& ctx) const override;
  IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override;

 private:
  ProviderClientFactory clients_;
  std::size_t page_cap_;
};

}  // namespace tallvane::integrations
