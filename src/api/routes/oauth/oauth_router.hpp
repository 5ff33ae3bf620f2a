// oauth module — sign-in through OpenID Connect providers under
// /api/v1/oauth: the provider list (public), save and delete (administrators:
// `admin.settings` in company `default`), the sign-in start that redirects the
// browser to a provider, and the provider's callback that opens a session.
// The pending sign-ins between start and callback live in a store the router
// owns, so each built router keeps its own.
// Thread-safety: handlers share the state read-only and the store behind its
// lock; any thread may run them.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::oauth {

http::Router build_oauth_router(const SharedState& state);

}  // namespace tallvane::api::routes::oauth
