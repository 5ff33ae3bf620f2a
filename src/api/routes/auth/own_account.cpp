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
#include "core/text.hpp"
#include "identity/accounts.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

constexpr std::size_t kMaxLocaleBytes = 32;

storage::Result<Json> change_password_of_caller(const AppState& state, const http::Request& request,
                                                const ChangeOwnPasswordBody& body) {
  auto caller = own_account_caller(request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  if (auto ok = identity::require_password_length(body.new_password); !ok)
    return std::unexpected(ok.error());

  PasswordAccount account;
  {
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto row = (*conn)->query_one(
        "SELECT username, password_hash, failed_login_attempts, locked_until FROM users "
        "WHERE id = ?1 AND active = 1",
        {caller->user_id});
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return storage::fail(DomainError::auth_failed("error.auth.invalid_session"));
    const storage::Row& u = **row;
    account =
        PasswordAccount{caller->user_id, u.str(0), u.str(1), u.integer(2).value_or(0), u.text(3)};
  }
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
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  auto changed =
      c.execute("UPDATE users SET password_hash = ?2 WHERE id = ?1", {caller->user_id, *hash});
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Whoever else was signed in with the old password is signed out; the
  // caller's own session goes on.
  auto ended = c.execute("DELETE FROM sessions WHERE user_id = ?1 AND id <> ?2",
                         {caller->user_id, caller->session_id});
  if (!ended) return std::unexpected(std::move(ended.error()));
  identity::audit_account_event(c, identity::kSystemCompany, "change_own_password", "user",
                                caller->user_id, std::nullopt);
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  Json answer_body = Json::object();
  answer_body["status"] = "password_changed";
  return answer_body;
}

storage::Result<Json> change_locale_of_caller(const AppState& state, const http::Request& request,
                                              const ChangeLocaleBody& body) {
  auto caller = own_account_caller(request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const std::string locale(core::trim(body.locale));
  if (locale.empty() || locale.size() > kMaxLocaleBytes) {
    return storage::fail(DomainError::validation("error.auth.invalid_locale"));
  }
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto changed =
      (*conn)->execute("UPDATE users SET locale = ?1 WHERE id = ?2", {locale, caller->user_id});
  if (!changed) return std::unexpected(std::move(changed.error()));
  identity::audit_account_event(**conn, identity::kSystemCompany, "change_own_locale", "user",
                                caller->user_id, locale);
  Json answer_body = Json::object();
  answer_body["status"] = "ok";
  answer_body["locale"] = locale;
  return answer_body;
}

}  // namespace

storage::Result<OwnAccountCaller> own_account_caller(const http::Request& request) {
  const AuthIdentity* identity = identity_of(request);
  if (!identity) return storage::fail(DomainError::auth_failed("error.auth.no_session"));
  // An API key names no session: it may not act as the account's owner.
  if (identity->is_api_key() || identity->session_id.empty()) {
    return storage::fail(DomainError::auth_failed("error.auth.invalid_session"));
  }
  return OwnAccountCaller{identity->user_id, identity->session_id};
}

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
