// Setting up and switching off the caller's TOTP second factor. A set-up
// stores its new secret as pending: sign-in goes on with the secret in force
// (or none) until POST /totp/verify confirms the new one with a code. Whoever
// replaces a secret in force gives the password and a current code, so a
// stolen session cannot move the second factor to another device.
#include <optional>
#include <string>

#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/own_account_handlers.hpp"
#include "api/routes/auth/sign_in_guard.hpp"
#include "api/routes/auth/totp_codes.hpp"
#include "api/routes/auth/user_admin_records.hpp"
#include "core/totp.hpp"
#include "identity/accounts.hpp"
#include "identity/qr_png.hpp"
#include "identity/totp_secrets.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

constexpr std::string_view kTotpIssuer = "Tallvane";

// The caller's row as both routes need it.
struct TotpAccount {
  PasswordAccount password;
  bool totp_enabled = false;
  std::optional<std::string> stored_secret;  // sealed, the secret in force
};

storage::Result<TotpAccount> read_totp_account(storage::Connection& conn,
                                               const std::string& user_id) {
  auto row = conn.query_one(
      "SELECT username, password_hash, failed_login_attempts, locked_until, totp_enabled, "
      "totp_secret FROM users WHERE id = ?1 AND active = 1",
      {user_id});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::auth_failed("error.auth.invalid_session"));
  const storage::Row& u = **row;
  TotpAccount account;
  account.password =
      PasswordAccount{user_id, u.str(0), u.str(1), u.integer(2).value_or(0), u.text(3)};
  account.totp_enabled = u.integer(4).value_or(0) == 1;
  account.stored_secret = u.text(5);
  return account;
}

// A current code of the secret in force, checked like one at sign-in.
storage::Result<void> recheck_totp_code(const AppState& state, identity::TotpReplayGuard& replay,
                                        const std::string& user_id, const TotpAccount& account,
                                        const std::optional<std::string>& code) {
  if (auto refused = refuse_totp_guessing(state, user_id); !refused) return refused;
  if (!code) return storage::fail(DomainError::auth_failed("error.auth.invalid_totp"));
  if (!account.stored_secret) {
    return storage::fail(DomainError::internal("TOTP secret not found"));
  }
  auto secret = identity::open_totp_secret(user_id, *account.stored_secret);
  if (!secret) return std::unexpected(std::move(secret.error()));
  return check_totp_code(state, replay, user_id, *secret, *code);
}

// The caller of an own-account request with the TOTP state of his account.
struct CallerTotpAccount {
  std::string user_id;
  TotpAccount account;
};

storage::Result<CallerTotpAccount> caller_totp_account(const AppState& state,
                                                       const http::Request& request) {
  auto caller = own_account_caller(request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto account = read_totp_account(**conn, caller->user_id);
  if (!account) return std::unexpected(std::move(account.error()));
  return CallerTotpAccount{std::move(caller->user_id), std::move(*account)};
}

storage::Result<Json> start_totp_setup(const AppState& state, identity::TotpReplayGuard& replay,
                                       const http::Request& request, const TotpSetupBody& body) {
  auto caller = caller_totp_account(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const std::string& user_id = caller->user_id;
  const TotpAccount* account = &caller->account;

  if (account->totp_enabled) {
    if (auto ok = recheck_password(state, request, account->password, view_of(body.password));
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = recheck_totp_code(state, replay, user_id, *account, body.code); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  // Nothing is stored before the secret, its URI and its picture are made.
  auto secret = core::new_totp_secret();
  if (!secret) return storage::fail(DomainError::internal("TOTP error: " + secret.error()));
  auto uri = core::totp_uri(*secret, kTotpIssuer, account->password.username);
  if (!uri) return storage::fail(DomainError::internal(std::move(uri.error())));
  auto image = identity::qr_png_data_url(*uri);
  if (!image) return storage::fail(DomainError::internal("QR generation failed: " + image.error()));
  auto sealed = identity::seal_pending_totp_secret(user_id, *secret);
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stored = (*conn)->execute("UPDATE users SET totp_pending_secret = ?2 WHERE id = ?1",
                                 {user_id, std::move(*sealed)});
  if (!stored) return std::unexpected(std::move(stored.error()));
  identity::audit_account_event(**conn, identity::kSystemCompany, "totp_setup_started", "user",
                                user_id, std::nullopt);
  Json answer_body = Json::object();
  answer_body["status"] = "ok";
  answer_body["secret"] = *secret;
  answer_body["qr_uri"] = *uri;
  answer_body["qr_image"] = *image;
  answer_body["message"] =
      "Scan the QR code with your authenticator app and enter the code to activate 2FA.";
  return answer_body;
}

storage::Result<Json> switch_totp_off(const AppState& state, const http::Request& request,
                                      const TotpDisableBody& body) {
  auto caller = caller_totp_account(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const std::string& user_id = caller->user_id;
  const TotpAccount* account = &caller->account;
  if (auto ok = recheck_password(state, request, account->password, body.password); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto cleared = (*conn)->execute(
      "UPDATE users SET totp_enabled = 0, totp_secret = NULL, totp_pending_secret = NULL "
      "WHERE id = ?1",
      {user_id});
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  identity::audit_account_event(**conn, identity::kSystemCompany, "totp_disabled", "user", user_id,
                                std::nullopt);
  Json answer_body = Json::object();
  answer_body["status"] = "ok";
  answer_body["message"] = "Two-factor authentication has been disabled.";
  return answer_body;
}

}  // namespace

http::Response setup_totp(const AppState& state, identity::TotpReplayGuard& replay,
                          http::Request& request) {
  // The body is optional: one that cannot be read counts as none.
  TotpSetupBody body =
      read_optional_json_body(request, read_TotpSetupBody).value_or(TotpSetupBody{});
  return answer(start_totp_setup(state, replay, request, body));
}

http::Response disable_totp(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_TotpDisableBody);
  if (!body) return std::move(body.error());
  return answer(switch_totp_off(state, request, *body));
}

}  // namespace tallvane::api::routes::auth
