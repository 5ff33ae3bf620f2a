// identity TOTP replay guard — remembers, per user, the last time step whose code
// was accepted, so a code (or an older one) cannot be used a second time
// within the 90 seconds it stays valid. One guard serves the TOTP login and
// the TOTP confirmation. It lives in memory: a restart forgets it, which
// reopens at most the current window of the last code.
// Thread-safety: every operation holds the guard's own lock; safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tallvane::identity {

class TotpReplayGuard {
 public:
  // Records `step` as used by `user_id` and answers true when it is later than
  // every step the user used before; false (and nothing recorded) otherwise.
  bool claim(std::string_view user_id, std::int64_t step);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> last_step_;
};

}  // namespace tallvane::identity
