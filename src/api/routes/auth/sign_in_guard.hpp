// auth sign-in guard — the limits every check of an account's password shares:
// the password sign-in and the places where a signed-in user gives the
// password again (changing it, setting up or switching off TOTP). The login
// limiter counts failures per account at the caller's address and per
// account, the address limiter the failures of one address over all account
// names (see SignInKeys); the fifth wrong password in a row locks the account
// for 15 minutes. Refusals name in Retry-After when they end. Without the
// shared guard a stolen session would be an unlimited password oracle.
// Thread-safety: stateless; the limiters carry their own locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "core/timestamp.hpp"
#include "http/request.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::auth {

inline constexpr std::int64_t kLockThreshold = 5;
inline constexpr std::chrono::minutes kLockDuration{15};

// RateLimited "error.auth.rate_limited", with the seconds until the refusing
// key is free as its retry-after, while the caller's address is over its
// looser limit or the account at this address or the account anywhere is
// over the login limit; the refusal is logged and audited under `action`
// (entity "ip" with the address for the first two, "user" for the third).
storage::Result<void> refuse_over_login_limit(const AppState& state, storage::Connection& conn,
                                              const SignInKeys& keys, std::string_view client,
                                              std::string_view account, std::string_view action);

// AuthFailed "error.auth.rate_limited" while `locked_until` lies after `now`,
// with the seconds until then as its retry-after; audited under `action` for
// the user with "account locked".
storage::Result<void> refuse_locked_account(storage::Connection& conn, std::string_view user_id,
                                            std::string_view account, std::string_view client,
                                            std::optional<std::string_view> locked_until,
                                            const core::Timestamp& now, std::string_view action);

// Counts a failed sign-in on every key (see count_failed_sign_in).
void count_failed_sign_in(const AppState& state, const SignInKeys& keys);

// Counts a wrong password: a hit on every key, one more failure in the
// row (incremented in the statement, so parallel failures all count) and from
// the fifth on a new lock. Gives the number of failures in a row now
// (`known_attempts` + 1 when the row could not be updated).
std::int64_t count_wrong_password(const AppState& state, storage::Connection& conn,
                                  const SignInKeys& keys, std::string_view user_id,
                                  std::string_view account, std::int64_t known_attempts,
                                  const core::Timestamp& now);

// A right password: the login limiter forgets the account's keys and the
// row's failures and lock are cleared. The address's count stays: signing in
// to one account of one's own must not clear the way for trying others.
void forget_wrong_passwords(const AppState& state, storage::Connection& conn,
                            const SignInKeys& keys, std::string_view user_id);

// An account whose password its signed-in user gives again.
struct PasswordAccount {
  std::string user_id;
  std::string username;
  std::string password_hash;
  std::int64_t failed_attempts = 0;
  std::optional<std::string> locked_until;
};

// What to audit when the password given again is wrong.
struct WrongPasswordAudit {
  std::string_view action;
  std::string_view details;
};

// The password a signed-in user gives again, checked under the guard: refused
// while the limiter or the lock holds (audited "password_recheck_blocked");
// a missing or wrong one is AuthFailed "error.auth.wrong_password", a wrong
// one counted as at sign-in (and audited when `on_wrong` says so); the right
// one clears the count. Internal for a stored hash that is no PHC text. No
// pool connection is held while Argon2 runs.
storage::Result<void> recheck_password(const AppState& state, const http::Request& request,
                                       const PasswordAccount& account,
                                       std::optional<std::string_view> password,
                                       std::optional<WrongPasswordAudit> on_wrong = std::nullopt);

}  // namespace tallvane::api::routes::auth
