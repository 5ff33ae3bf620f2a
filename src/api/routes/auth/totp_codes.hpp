// auth TOTP code checks — what every route that takes a TOTP code shares: the
// per-user limit on wrong guesses (on the login limiter, whichever session or
// route they come through) and the replay guard, so a code is accepted once.
// Thread-safety: stateless; the limiter and the guard carry their own locks.
#pragma once

#include <string_view>

#include "api/app_state.hpp"
#include "identity/totp_replay.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::auth {

// RateLimited "error.auth.rate_limited" while the user's wrong guesses fill
// the login limiter.
storage::Result<void> refuse_totp_guessing(const AppState& state, std::string_view user_id);

// Accepts `code` for the Base32 secret and claims its time step for the user
// and that secret; a wrong, replayed or older code counts as a guess and is
// refused with AuthFailed "error.auth.invalid_totp". Internal for a secret
// that is unusable.
storage::Result<void> check_totp_code(const AppState& state, identity::TotpReplayGuard& replay,
                                      std::string_view user_id, std::string_view secret,
                                      std::string_view code);

}  // namespace tallvane::api::routes::auth
