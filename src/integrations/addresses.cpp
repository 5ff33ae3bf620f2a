/*
 * Gathers the addresses in an integration's configuration and either checks them or compares two
 * configurations by them. Both jobs go over the keys as written first and over the provider's
 * connector reading second, because a configuration stored as an array has no keys to look up. In
 * a check, each text found ends in the same single-address test, and the first refusal ends the
 * run. The database connection serves `mock_base_url` alone, whose permission is an installation
 * setting.
 */
#include "integrations/addresses.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/json_reader.hpp"
#include "http_client/client.hpp"
#include "integrations/base_url.hpp"
#include "integrations/config_records.hpp"
#include "integrations/connection_configs.hpp"
#include "integrations/woocommerce/woocommerce_provider.hpp"

namespace tallvane::integrations {

namespace {

using core::json::Json;

// The order here is the order of checking, so with two bad addresses the refusal names the earlier
// key. The array has static storage, so the span handed out over it stays valid.
constexpr std::array<std::string_view, 5> kIntegrationAddressKeyList = {
    "mock_base_url", "shop_domain", "shop_url", "company_domain", "redirect_uri"};

// A bare host name as the shop and CRM settings take it: no scheme, path,
// credentials, port or blank, so "https://<host>" names exactly that host.
bool address_is_bare_host(std::string_view host) {
  // 253 characters is the longest a DNS name can be in text form. An ending such as ":80" fails on
  // the colon, and a name with non-ASCII letters passes only in its "xn--" form.
  if (host.empty() || host.size() > 253) return false;
  return std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

IntegrationResult<void> check_one_address(storage::Connection& conn, std::string_view provider,
                                          std::string_view key, const std::string& text) {
  // Needed before the `mock_base_url` branch: provider_base_url takes an empty text as absent and
  // would judge the installation's own setting instead.
  if (text.empty()) return {};
  if (key == "mock_base_url") {
    // The text is not empty here, so this takes the test-service branch and fails while those are
    // disallowed. The returned address is dropped; only the outcome counts.
    auto base = provider_base_url(conn, provider, text);
    if (!base) return std::unexpected(std::move(base.error()));
    return {};
  }
  std::string url = text;
  // These two keys hold a host without a scheme, so one is added for the outbound check.
  // `shop_url` and `redirect_uri` go to it as written.
  if (key == "shop_domain" || key == "company_domain") {
    if (!address_is_bare_host(text)) {
      return std::unexpected(address_refused_error(std::string(key) + " is not a host name"));
    }
    url = "https://" + text;
  }
  // Checked when it is saved, not first at the sync: the configuration is
  // stored and shown in the clear.
  if (key == "shop_url" && !woocommerce_plain_shop_url(text)) {
    // The message does not quote the text, which may carry a password in its user info.
    return std::unexpected(address_refused_error("shop_url refused: user info, query or fragment"));
  }
  if (auto allowed = http::check_outbound_url(url); !allowed) {
    return std::unexpected(address_refused_error(std::string(key) + " refused: " + allowed.error()));
  }
  return {};
}

// The value of an address key as written: null when the configuration is no
// object or lacks the key.
Json written_address(const Json& config, std::string_view key) {
  // A key that is present with null and a missing key give the same result, so callers cannot tell
  // them apart. The value is a copy and does not depend on `config` staying alive.
  if (!config.is_object()) return Json();
  auto it = config.find(std::string(key));
  return it == config.end() ? Json() : *it;
}

// A connection record as its connector reads it: the record of an
// unreadable configuration is empty, as the connectors take it.
template <class Record>
Record connection_record(const Json& config, core::json::Result<Record> (*read)(core::json::Value)) {
  // The record readers take the reader's own value type, so the object is written out and parsed
  // again. The `replace` handler turns invalid UTF-8 into U+FFFD, where the default handler would
  // throw.
  auto r = core::json::read_text(config.dump(-1, ' ', false, Json::error_handler_t::replace), read);
  return r ? std::move(*r) : Record{};
}

}  // namespace

std::span<const std::string_view> integration_address_keys() { return kIntegrationAddressKeyList; }

// An address without a value still gets its entry, so two results for one provider have the same
// keys in the same places and can be compared with ==. The `key` views point at string literals
// and outlive the call.
std::vector<ConnectorAddress> connector_addresses(std::string_view provider, const Json& config) {
  const auto member = [&](std::string_view key) {
    return ConnectorAddress{key, core::json::string_member(config, key)};
  };
  // With the configuration ["123", "<base>"] no key can be found by name, yet the reader takes the
  // second value as `mock_base_url`, so it is returned here.
  if (provider == "loket") {
    return {{"mock_base_url", connection_record(config, &read_LoketConfig).mock_base_url}};
  }
  if (provider == "nmbrs") {
    return {{"mock_base_url", connection_record(config, &read_NmbrsConfig).mock_base_url}};
  }
  if (provider == "employes") {
    return {{"mock_base_url", connection_record(config, &read_EmployesConfig).mock_base_url}};
  }
  if (provider == "shopify") {
    ShopifyConfig r = connection_record(config, &read_ShopifyConfig);
    return {{"mock_base_url", std::move(r.mock_base_url)},
            {"shop_domain", std::move(r.shop_domain)}};
  }
  if (provider == "woocommerce") {
    WooConfig r = connection_record(config, &read_WooConfig);
    return {{"mock_base_url", std::move(r.mock_base_url)}, {"shop_url", std::move(r.shop_url)}};
  }
  if (provider == "pipedrive") {
    // The two values come by different routes: when the record does not read, `company_domain` has
    // no value, while `mock_base_url` is still looked up directly.
    return {member("mock_base_url"),
            {"company_domain", connection_record(config, &read_PipedriveConfig).company_domain}};
  }
  // For other providers a `redirect_uri` is left out here, but the pass over the written keys
  // still covers it.
  if (provider == "tink" || provider == "yapily") {
    return {member("mock_base_url"), member("redirect_uri")};
  }
  // Mollie, Stripe, HubSpot: the test service alone.
  return {member("mock_base_url")};
}

IntegrationResult<void> check_integration_addresses(storage::Connection& conn,
                                                    std::string_view provider, const Json& config) {
  // All five keys are checked whatever the provider: a `shop_domain` in a "loket" configuration is
  // refused if it is no host name, although that connector does not read it.
  for (std::string_view key : kIntegrationAddressKeyList) {
    const Json value = written_address(config, key);
    // Must come before the type test, since null is not a string and would be refused instead of
    // counting as absent.
    if (value.is_null()) continue;
    if (!value.is_string()) {
      return std::unexpected(address_refused_error(std::string(key) + " is not a text"));
    }
    if (auto ok = check_one_address(conn, provider, key, value.get<std::string>()); !ok) return ok;
  }
  // An array configuration passes the loop above untouched, as each key reads as null there. Its
  // addresses are checked only here.
  for (const ConnectorAddress& address : connector_addresses(provider, config)) {
    if (!address.value) continue;
    if (auto ok = check_one_address(conn, provider, address.key, *address.value); !ok) return ok;
  }
  return {};
}

// Compares texts, not hosts: another letter case or an added "/" counts as a change. Null and a
// missing key are equal, but an empty string and a missing key differ.
bool same_integration_addresses(std::string_view provider, const Json& before, const Json& after) {
  for (std::string_view key : kIntegrationAddressKeyList) {
    if (written_address(before, key) != written_address(after, key)) return false;
  }
  // Two arrays that differ only in their address are equal in the loop above, null against null
  // five times; this comparison tells them apart.
  return connector_addresses(provider, before) == connector_addresses(provider, after);
}

}  // namespace tallvane::integrations
