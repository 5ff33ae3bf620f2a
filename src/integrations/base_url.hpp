// integrations — where a connector sends its requests. Each provider's public
// base address is an installation-wide setting of company `default`
// ("integration_base_url_<provider>", administrators only); an integration's
// `mock_base_url` (a test service) replaces it, but only while the
// installation allows test services (the setting
// "integrations_mock_base_url_allowed" of company `default` is "true",
// administrators only, off when absent): a test service aims the server's
// requests at any address the outbound rule lets through, loopback ports of
// the server's own host among them. Either address is checked by the
// outbound address rule when saved and again here, before any request.
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "integrations/error.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations {

// "integration_base_url_<provider>".
std::string provider_base_url_setting(std::string_view provider_id);

inline constexpr std::string_view kMockBaseUrlAllowedSetting = "integrations_mock_base_url_allowed";
// Whether the installation honours `mock_base_url`; false when unreadable.
bool mock_base_urls_allowed(storage::Connection& conn);

// The base address for `provider_id`: `mock_base_url` when given and not
// empty, else the setting. Config "no base address for <provider>" when
// neither is set, kMockBaseUrlNotAllowedKey when a test service is given
// while the installation allows none, kAddressRefusedKey "base address
// refused: <reason>" when the address breaks the outbound rule
// (http_client::check_outbound_url); no request is sent then. A trailing "/"
// is dropped.
IntegrationResult<std::string> provider_base_url(storage::Connection& conn,
                                                 std::string_view provider_id,
                                                 const std::optional<std::string>& mock_base_url);

}  // namespace tallvane::integrations
