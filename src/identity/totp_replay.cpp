/*
 * Compares and updates a user's last step under one lock, so two simultaneous claims of one step
 * cannot both succeed.
 */
#include "identity/totp_replay.hpp"

namespace tallvane::identity {

bool TotpReplayGuard::claim(std::string_view user_id, std::int64_t step) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = last_step_.try_emplace(std::string(user_id), step);
  if (inserted) return true;
  if (step <= it->second) return false;
  it->second = step;
  return true;
}

}  // namespace tallvane::identity
