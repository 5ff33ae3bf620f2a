// integrations — what the Mollie connector's test and sync share: the API key
// and the base address read from the context, and one authorised GET through
// the response ladder. Internal to the connector.
// Thread-safety: stateless functions.
#pragma once

#include <string>
#include <string_view>

#include "core/json_write.hpp"
#include "integrations/error.hpp"
#include "integrations/provider.hpp"
#include "integrations/provider_client.hpp"

namespace tallvane::integrations::mollie_detail {

// `api_key` from the credentials, checked against the sandbox flag.
// InvalidCredentials "api_key missing" when absent, not a string or empty.
IntegrationResult<std::string> checked_api_key(const ProviderContext& ctx);

// The integration's `mock_base_url` when set, else the installation's Mollie
// address; refused addresses are Config.
IntegrationResult<std::string> base_address(const ProviderContext& ctx);

// GET `path_and_query` below `base` with the bearer key, a new client per
// request. `call.path` names the path for error texts (never the query).
// `position_unknown`, when given, tells whether Mollie refused the request
// as one naming a position it does not know (resume_cursor.hpp).
IntegrationResult<http::ClientResponse> get(const ProviderClientFactory& clients,
                                            const std::string& base, const std::string& api_key,
                                            const std::string& path_and_query,
                                            const ProviderCall& call,
                                            bool* position_unknown = nullptr);

}  // namespace tallvane::integrations::mollie_detail
