// integrations — where a connector sends its requests. Each provider's public
// base address is an installation-wide setting of company `default`
// ("integration_base_url_<provider>", administrators only); an integration's
// `mock_base_url` (a test service) replaces it. Either is checked by the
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

// The base address for `provider_id`: `mock_base_url` when given and not
// empty, else the setting. Config "no base address for <provider>" when
// neither is set, Config "base address refused: <reason>" when the address
// breaks the outbound rule (http_client::check_outbound_url); no request is
// sent then. A trailing "/" is dropped.
IntegrationResult<std::string> provider_base_url(storage::Connection& conn,
                                                 std::string_view provider_id,
                                                 const std::optional<std::string>& mock_base_url);

}  // namespace tallvane::integrations
