// integrations — the addresses an integration's configuration names: where
// its connector sends requests (and the stored credentials with them) and
// where a bank consent sends the browser back. They are checked whenever they
// are saved and again before every use, and an address that changes needs the
// credentials again in the same change: stored secrets are never sent to a
// host they were not given for.
//
// Two readings are checked and compared. The address keys of a configuration
// object as written (`mock_base_url`, `shop_domain`, `shop_url`,
// `company_domain`, `redirect_uri`), and the addresses as the provider's own
// connector reads them, which for some connectors includes a configuration
// array read by position.
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_write.hpp"
#include "integrations/error.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations {

// The configuration keys that address a host: the provider's own service and
// the browser's way back.
std::span<const std::string_view> integration_address_keys();

// One address as the connector of a provider reads it; none when absent.
struct ConnectorAddress {
  std::string_view key;
  std::optional<std::string> value;
  friend bool operator==(const ConnectorAddress&, const ConnectorAddress&) = default;
};

// The addresses `provider`'s connector takes from `config`, in a fixed order
// per provider. A configuration its connector cannot read gives none (the
// connector then works without them too).
std::vector<ConnectorAddress> connector_addresses(std::string_view provider,
                                                  const core::json::Json& config);

// Config when an address is not a text or breaks the outbound rule
// (`mock_base_url` through the base-address helper, which also refuses it
// while the installation allows no test services; the bare host names as
// "https://<host>"). Absent, null or empty addresses pass. Keys
// kAddressRefusedKey, kMockBaseUrlNotAllowedKey.
IntegrationResult<void> check_integration_addresses(storage::Connection& conn,
                                                    std::string_view provider,
                                                    const core::json::Json& config);

// Whether the two configurations name the same addresses, in both readings.
bool same_integration_addresses(std::string_view provider, const core::json::Json& before,
                                const core::json::Json& after);

}  // namespace tallvane::integrations
