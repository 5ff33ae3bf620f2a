// oauth module — sign-in through OpenID Connect providers under
// /api/v1/oauth: the provider list (public), save and delete (administrators:
// `admin.settings` in company `default`), the sign-in start that redirects the
// browser to a provider, and the provider's callback that opens a session.
// The pending sign-ins between start and callback live in a store the router
// owns, so each built router keeps its own.
// Thread-safety: handlers share the state read-only and the store behind its
// lock; any thread may run them.
#pragma once

#include <cstddef>

#include "api/app_state.hpp"
#include "http/router.hpp"
#include "identity/pending_sign_ins.hpp"

namespace tallvane::api::routes::oauth {

// The bounds of the router's pending sign-in store.
struct OauthRouterOptions {
  std::size_t pending_capacity = identity::PendingSignInStore::kDefaultCapacity;
  std::size_t pending_per_client = identity::PendingSignInStore::kDefaultPerClient;
};

http::Router build_oauth_router(const SharedState& state);
http::Router build_oauth_router_with(const SharedState& state, OauthRouterOptions options);

}  // namespace tallvane::api::routes::oauth
