// The handlers of the oauth module and what they share; only the module's own
// files include this.
// Thread-safety: stateless functions apart from the pending sign-in store.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "identity/pending_sign_ins.hpp"

namespace tallvane::api::routes::oauth {

http::Response list_oauth_providers(const AppState& state, http::Request& request);
http::Response save_oauth_provider(const AppState& state, http::Request& request);
http::Response delete_oauth_provider(const AppState& state, http::Request& request);
http::Response start_oidc_login(const AppState& state, identity::PendingSignInStore& store,
                                http::Request& request);
http::Response complete_oidc_login(const AppState& state, identity::PendingSignInStore& store,
                                   http::Request& request);

}  // namespace tallvane::api::routes::oauth
