// The handlers of the oauth module and what they share; only the module's own
// files include this.
// Thread-safety: stateless functions apart from the pending sign-in store.
#pragma once

#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "identity/pending_sign_ins.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api::routes::oauth {

http::Response list_oauth_providers(const AppState& state, http::Request& request);
http::Response save_oauth_provider(const AppState& state, http::Request& request);
http::Response delete_oauth_provider(const AppState& state, http::Request& request);
http::Response start_oidc_login(const AppState& state, identity::PendingSignInStore& store,
                                http::Request& request);
http::Response complete_oidc_login(const AppState& state, identity::PendingSignInStore& store,
                                   http::Request& request);

// The binding a provider's sealed client secret is tied to.
std::string client_secret_binding(std::string_view provider_id);
// The stored client secret sealed under the master key, and opened again; a
// stored value that does not open is an error, never taken as the secret.
storage::Result<std::string> seal_client_secret(std::string_view provider_id,
                                                std::string_view secret);
storage::Result<std::string> open_client_secret(std::string_view provider_id,
                                                std::string_view stored);

}  // namespace tallvane::api::routes::oauth
