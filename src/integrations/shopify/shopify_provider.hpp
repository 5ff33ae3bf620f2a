// integrations — the Shopify connector (Admin REST API 2024-07): an access
// token in the header X-Shopify-Access-Token, the shop's orders read page by
// page (`Link` headers with page_info) and stored as order events, a draft
// for each paid one.
//
// The shop's address is "https://<shop_domain>/admin/api/2024-07", where
// `shop_domain` must be a bare host name under the provider's shop-hosting
// domain: the host of the installation setting `integration_base_url_shopify`
// (company `default`, e.g. "https://myshopify.com"). So the token is only ever
// sent to a shop of the provider, never to a host a user typed.
//
// The cursor is the latest `updated_at` of the orders read, passed back as
// `updated_at_min`: an order first fetched unpaid comes again once it is paid
// (it changed), and a second run over unchanged orders stores nothing. A run
// that reaches its page cap ends as a partial success with a resume cursor
// (WebshopResume: the next page_info), and the next run goes on from there.
// Thread-safety: stateless; a new client per request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.hpp"
#include "integrations/provider.hpp"
#include "integrations/provider_client.hpp"
#include "integrations/webshop/webshop_order.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations {

inline constexpr std::string_view kShopifyApiVersion = "2024-07";

// The API base address: a non-empty `mock_base_url` (through the framework's
// address check), else the shop's address. Config "shop_domain missing", or
// "shop_domain refused: ..." for a domain that is no bare host under the
// shop-hosting domain.
IntegrationResult<std::string> shopify_base_url(storage::Connection& conn,
                                                const core::json::Json& config);

// The page_info of the `rel="next"` entry of a `Link` header, as written
// (not decoded); none when the header names no next page.
std::optional<std::string> shopify_next_page_info(std::string_view link);

// The order record of one element of `orders`; none when its `id` is no
// integer that fits a signed 64-bit number (the order is passed over).
std::optional<WebshopOrder> shopify_order(core::json::Value element);

class ShopifyProvider final : public IntegrationProvider {
 public:
  // `page_cap`: the pages one run reads at most (tests lower it).
  explicit ShopifyProvider(ProviderClientFactory clients = {},
                           std::size_t page_cap = kWebshopPageCap)
      : clients_(std::move(clients)), page_cap_(page_cap) {}

  std::string_view id() const override { return "shopify"; }
  std::string_view api_version() const override { return kShopifyApiVersion; }
  std::string_view docs_url() const override {
    return "https://shopify.dev/docs/api/admin-rest/2024-07";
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
