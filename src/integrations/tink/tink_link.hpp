// integrations::tink — the consent steps of the Tink aggregator: its client
// record (API and Link base addresses, application credentials), the Link
// address the browser is sent to, and the exchange of the returned code for
// an access token. Base addresses come from provider_base_url ("tink" for
// the API, "tink_link" for the consent pages); `mock_base_url` replaces both.
// Thread-safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "http_client/client.hpp"
#include "integrations/error.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations::tink {

struct TinkClient {
  std::string api_base;
  std::string link_base;
  std::string client_id;
  std::string client_secret;
};

// InvalidCredentials "client_id missing" / "client_secret missing" (in that
// order) for a field that is not a non-empty text; then the base addresses,
// whose failures are provider_base_url's.
IntegrationResult<TinkClient> read_tink_credentials(storage::Connection& conn,
                                                    const core::json::Json& credentials,
                                                    const core::json::Json& config);

// "<link_base>/authorize/?client_id=..&redirect_uri=..&market=..&state=..&scope=
// accounts:read,transactions:read", each value percent-encoded.
std::string build_tink_link_url(const TinkClient& client, std::string_view state,
                                std::string_view redirect_uri, std::string_view market);

// POST <api_base>/api/v1/oauth/token (form body, grant_type
// authorization_code): the access token. Network without an answer; Provider
// "Tink token-exchange returned ..." outside 2xx, "parse JSON: .." or "no
// access_token in response". No detail carries the code or a secret.
IntegrationResult<std::string> exchange_tink_code(const TinkClient& client, std::string_view code,
                                                  std::string_view redirect_uri,
                                                  const http::ClientOptions& options);

}  // namespace tallvane::integrations::tink
