// The caller's own password and locale. A wrong current password is counted
// like a wrong password at sign-in, so a stolen session cannot be used to
// guess it; a changed password ends the user's other sessions.
#include <optional>
#include <string>

#include "api/handler_support.hpp"
#include "api/identity.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/own_account_handlers.hpp"
#include "api/routes/auth/sign_in_guard.hpp"
#include "api/routes/auth/user_admin_records.hpp"
#include "identity/accounts.hpp"
#include "identity/own_account.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

// Changes the password or locale of the account behind the request's session. Both changes take
// the user id from own_account_caller, never from the body, so a request cannot name another
// account. The password change then runs in a fixed order: length check, account read, recheck of
// the current password, hash, write. A failure at any step returns at once, and the new hash is
// stored only by the last one.
storage::Result<Json> change_password_of_caller(const AppState& state, const http::Request& request,
                                                const ChangeOwnPasswordBody& body) {
  auto caller = own_account_caller(request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // Comes before the recheck, so a new password of the wrong length is refused without the current
  // one being tried or counted.
  if (auto ok = identity::require_password_length(body.new_password); !ok)
    return std::unexpected(ok.error());

  // Declared outside the block because the recheck needs it after the connection has gone back to
  // the pool.
  PasswordAccount account;
  {
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto own = identity::read_own_account(**conn, caller->user_id);
    if (!own) return std::unexpected(std::move(own.error()));
    account = password_account_of(caller->user_id, std::move(*own));
  }
  // Must pass before the new hash is made: holding a session is not enough to replace the
  // password.
  if (auto ok = recheck_password(
          state, request, account, body.current_password,
          WrongPasswordAudit{"change_own_password_failed", "wrong current password"});
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto hash = identity::hash_password(body.new_password);
  if (!hash) return std::unexpected(std::move(hash.error()));

  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The session id tells the call which session is the caller's own, the one to keep when the
  // others end.
  if (auto changed =
          identity::change_own_password(**conn, caller->user_id, caller->session_id, *hash);
      !changed) {
    return std::unexpected(std::move(changed.error()));
  }
  Json answer_body = Json::object();
  answer_body["status"] = "password_changed";
  return answer_body;
}

storage::Result<Json> change_locale_of_caller(const AppState& state, const http::Request& request,
                                              const ChangeLocaleBody& body) {
  auto caller = own_account_caller(request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The answer carries the locale this call returns, not the text from the body.
  auto locale = identity::change_own_locale(**conn, caller->user_id, body.locale);
  if (!locale) return std::unexpected(std::move(locale.error()));
  Json answer_body = Json::object();
  answer_body["status"] = "ok";
  answer_body["locale"] = std::move(*locale);
  return answer_body;
}

}  // namespace

// Takes both arguments by value and moves the strings out. The failed attempts and the lock time
// go along with the hash, so the guard can continue the count kept for sign-in.
PasswordAccount password_account_of(std::string user_id, identity::OwnAccount account) {
  return PasswordAccount{std::move(user_id), std::move(account.username),
                         std::move(account.password_hash), account.failed_attempts,
                         std::move(account.locked_until)};
}

storage::Result<OwnAccountCaller> own_account_caller(const http::Request& request) {
  const AuthIdentity* identity = identity_of(request);
  if (!identity) return storage::fail(DomainError::auth_failed("error.auth.no_session"));
  // An API key names no session: it may not act as the account's owner.
  if (identity->is_api_key() || identity->session_id.empty()) {
    return storage::fail(DomainError::auth_failed("error.auth.invalid_session"));
  }
  return OwnAccountCaller{identity->user_id, identity->session_id};
}

// The body is parsed first, so an unreadable one is answered with its read error before the
// session is looked at.
http::Response change_own_password(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_ChangeOwnPasswordBody);
  if (!body) return std::move(body.error());
  return answer(change_password_of_caller(state, request, *body));
}

http::Response change_own_locale(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_ChangeLocaleBody);
  if (!body) return std::move(body.error());
  return answer(change_locale_of_caller(state, request, *body));
}

}  // namespace tallvane::api::routes::auth
