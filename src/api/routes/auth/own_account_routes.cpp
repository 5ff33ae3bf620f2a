#include <memory>
#include <utility>

#include "api/module.hpp"
#include "api/routes/auth/own_account_handlers.hpp"
#include "api/routes/auth/route_groups.hpp"

namespace tallvane::api::routes::auth {

void add_own_account_routes(http::Router& r, const SharedState& state,
                            std::shared_ptr<identity::TotpReplayGuard> replay) {
  r.put("/change-own-password", with_state(state, change_own_password));
  r.put("/change-own-locale", with_state(state, change_own_locale));
  // Set-up checks a current code when it replaces a secret in force: the
  // same replay guard as the sign-in's, so that code is used up there too.
  r.post("/totp/setup",
         with_state(state, [replay = std::move(replay)](const AppState& s, http::Request& request) {
           return setup_totp(s, *replay, request);
         }));
  r.post("/totp/disable", with_state(state, disable_totp));
}

}  // namespace tallvane::api::routes::auth
