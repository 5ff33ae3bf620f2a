/*
 * Binds the oauth paths to their handlers. The sign-in start and the callback share one pending
 * store, so a sign-in begun on one built router can be finished only there.
 */
#include "api/routes/oauth/oauth_router.hpp"

#include <memory>

#include "api/module.hpp"
#include "api/routes/oauth/oauth_handlers.hpp"

namespace tallvane::api::routes::oauth {

http::Router build_oauth_router(const SharedState& state) {
  return build_oauth_router_with(state, OauthRouterOptions{});
}

http::Router build_oauth_router_with(const SharedState& state, OauthRouterOptions options) {
  // Both handlers below hold a copy of this pointer, which keeps the store alive after this
  // function returns; a plain local would leave them with a dangling reference.
  auto store = std::make_shared<identity::PendingSignInStore>(options.pending_capacity,
                                                              options.pending_per_client);
  http::Router r;
  r.get("/providers", with_state(state, list_oauth_providers));
  r.post("/providers", with_state(state, save_oauth_provider));
  r.del("/providers/delete", with_state(state, delete_oauth_provider));
  r.get("/login", with_state(state, [store](const AppState& s, http::Request& request) {
          return start_oidc_login(s, *store, request);
        }));
  r.get("/callback", with_state(state, [store](const AppState& s, http::Request& request) {
          return complete_oidc_login(s, *store, request);
        }));
  return r;
}

}  // namespace tallvane::api::routes::oauth
