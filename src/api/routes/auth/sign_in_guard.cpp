/*
 * Throttles password checks through the limiters and through a lock kept in the account's row. A
 * caller first asks refuse_over_login_limit and refuse_locked_account, then verifies the password,
 * then reports the outcome to count_wrong_password or forget_wrong_passwords; recheck_password
 * runs that whole sequence itself. The checks and the counting must use the same SignInKeys, since
 * a hit recorded under other keys would not be seen by the next check. Both refusals write an
 * audit entry before they return their error.
 */
#include "api/routes/auth/sign_in_guard.hpp"

#include <algorithm>

#include "api/error_response.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "core/logging.hpp"
#include "identity/accounts.hpp"
#include "identity/sessions.hpp"

namespace tallvane::api::routes::auth {

storage::Result<void> refuse_over_login_limit(const AppState& state, storage::Connection& conn,
                                              const SignInKeys& keys, std::string_view client,
                                              std::string_view account, std::string_view action) {
  const auto refuse = [&](std::string_view entity_type, std::string_view entity,
                          std::int64_t wait) -> storage::Result<void> {
    identity::audit_account_event(conn, identity::kSystemCompany, action, entity_type, entity,
                                  "rate limited");
    // The lower bound of 1 keeps a zero or negative wait out of the retry hint.
    return storage::fail(storage::DomainError::rate_limited(
        with_retry_after("error.auth.rate_limited", std::max<std::int64_t>(wait, 1))));
  };
  // The address limiter is optional and skipped when absent, whereas login_limiter is dereferenced
  // unconditionally and must be set.
  if (state.login_address_limiter) {
    if (const std::int64_t wait = state.login_address_limiter->seconds_limited(keys.address)) {
      TV_WARN("tallvane::auth", "Password check ({}) rate-limited for IP {}", action, client);
      return refuse("ip", client, wait);
    }
  }
  RateLimiter& limiter = *state.login_limiter;
  // A wait of 0 means the key is free. This key is asked before the account-wide one, so when both
  // are full the audit entry names the address and not the user.
  if (const std::int64_t wait = limiter.seconds_limited(keys.account_here)) {
    TV_WARN("tallvane::auth", "Password check ({}) rate-limited for user {} from IP {}", action,
            account, client);
    return refuse("ip", client, wait);
  }
  if (const std::int64_t wait = limiter.seconds_limited(keys.account)) {
    TV_WARN("tallvane::auth", "Password check ({}) rate-limited for user {}", action, account);
    return refuse("user", account, wait);
  }
  return {};
}

storage::Result<void> refuse_locked_account(storage::Connection& conn, std::string_view user_id,
                                            std::string_view account, std::string_view client,
                                            std::optional<std::string_view> locked_until,
                                            const core::Timestamp& now, std::string_view action) {
  if (!identity::still_locked(locked_until, now)) return {};
  TV_WARN("tallvane::auth", "Password check ({}) for locked account {} from {}", action, account,
          client);
  identity::audit_account_event(conn, identity::kSystemCompany, action, "user", user_id,
                                "account locked");
  std::int64_t wait = 1;
  // Dereferencing `locked_until` relies on still_locked having returned true, which it does only
  // for a value that is set.
  if (auto until = core::Timestamp::parse_rfc3339(*locked_until)) {
    // Rounds up so that the client is not told to return before the lock ends: 1500 ms left gives
    // (1500 + 999) / 1000 = 2 seconds, and exactly 2000 ms also gives 2.
    wait = std::max<std::int64_t>(1, (core::millis_between(now, *until) + 999) / 1000);
  }
  return storage::fail(
      storage::DomainError::auth_failed(with_retry_after("error.auth.rate_limited", wait)));
}

void count_failed_sign_in(const AppState& state, const SignInKeys& keys) {
  if (state.login_address_limiter) state.login_address_limiter->record_rate_limit_hit(keys.address);
  state.login_limiter->record_rate_limit_hit(keys.account_here);
  state.login_limiter->record_rate_limit_hit(keys.account);
}

std::int64_t count_wrong_password(const AppState& state, storage::Connection& conn,
                                  const SignInKeys& keys, std::string_view user_id,
                                  std::string_view account, std::int64_t known_attempts,
                                  const core::Timestamp& now) {
  // The limiters are counted before the row is touched, so the failure weighs on later attempts
  // even when the update fails.
  count_failed_sign_in(state, keys);
  const std::string lock_until = (now + kLockDuration).to_rfc3339();
  std::int64_t attempts = known_attempts + 1;
  auto updated = identity::add_failed_sign_in(conn, user_id, lock_until, kLockThreshold);
  // The outer test covers a storage error, the inner one an update that gave no count. The row's
  // own number wins when there is one: with `known_attempts` 2 and two parallel failures already
  // stored, it says 5 where the local sum says 3.
  if (updated && *updated) attempts = **updated;
  if (attempts >= kLockThreshold) {
    TV_WARN("tallvane::auth", "Account {} locked until {} after {} failures", account, lock_until,
            attempts);
  }
  return attempts;
}

// The result of clearing the row is discarded on purpose of the flow: a storage error there does
// not turn a right password into a refusal.
void forget_wrong_passwords(const AppState& state, storage::Connection& conn,
                            const SignInKeys& keys, std::string_view user_id) {
  state.login_limiter->reset_rate_limit(keys.account_here);
  state.login_limiter->reset_rate_limit(keys.account);
  (void)identity::clear_failed_sign_ins(conn, user_id);
}

storage::Result<void> recheck_password(const AppState& state, const http::Request& request,
                                       const PasswordAccount& account,
                                       std::optional<std::string_view> password,
                                       std::optional<WrongPasswordAudit> on_wrong) {
  constexpr std::string_view kBlocked = "password_recheck_blocked";
  const std::string client = client_address(request);
  const auto keys = sign_in_keys(request, account.username);
  {
    // The enclosing block ends this connection's life before the slow hash check; a second one is
    // acquired afterwards to record the outcome.
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto refused =
            refuse_over_login_limit(state, **conn, keys, client, account.username, kBlocked);
        !refused) {
      return refused;
    }
    if (auto refused = refuse_locked_account(**conn, account.user_id, account.username, client,
                                             account.locked_until, state.clock->now(), kBlocked);
        !refused) {
      return refused;
    }
  }
  // A missing password is turned away only after the limit and lock checks, so a blocked account
  // gets the blocked answer first. It is not counted as a failure, since nothing was guessed.
  if (!password) {
    return storage::fail(storage::DomainError::auth_failed("error.auth.wrong_password"));
  }
  auto matches = identity::verify_password(*password, account.password_hash);
  // An error here means the check itself could not be done, so it leaves the counters alone; only
  // a completed mismatch counts.
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (!*matches) {
    (void)count_wrong_password(state, **conn, keys, account.user_id, account.username,
                               account.failed_attempts, state.clock->now());
    if (on_wrong) {
      identity::audit_account_event(**conn, identity::kSystemCompany, on_wrong->action, "user",
                                    account.user_id, on_wrong->details);
    }
    return storage::fail(storage::DomainError::auth_failed("error.auth.wrong_password"));
  }
  forget_wrong_passwords(state, **conn, keys, account.user_id);
  return {};
}

}  // namespace tallvane::api::routes::auth
