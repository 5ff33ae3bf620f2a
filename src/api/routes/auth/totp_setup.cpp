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
#include "identity/own_account.hpp"
#include "identity/qr_png.hpp"
#include "identity/totp_secrets.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

constexpr std::string_view kTotpIssuer = "Tallvane";

// A current code of the secret in force, checked like one at sign-in.
storage::Result<void> recheck_totp_code(const AppState& state, identity::TotpReplayGuard& replay,
                                        const std::string& user_id,
                                        const identity::OwnAccount& account,
                                        const std::optional<std::string>& code) {
  if (auto refused = refuse_totp_guessing(state, user_id); !refused) return refused;
  if (!code) return storage::fail(DomainError::auth_failed("error.auth.invalid_totp"));
  if (!account.totp_secret) {
    return storage::fail(DomainError::internal("TOTP secret not found"));
  }
  auto secret = identity::open_totp_secret(user_id, *account.totp_secret);
  if (!secret) return std::unexpected(std::move(secret.error()));
  return check_totp_code(state, replay, user_id, *secret, *code);
}

// The caller of an own-account request with the TOTP state of his account.
struct CallerTotpAccount {
  std::string user_id;
  identity::OwnAccount account;
};

storage::Result<CallerTotpAccount> caller_totp_account(const AppState& state,
                                                       const http::Request& request) {
  auto caller = own_account_caller(request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto account = identity::read_own_account(**conn, caller->user_id);
  if (!account) return std::unexpected(std::move(account.error()));
  return CallerTotpAccount{std::move(caller->user_id), std::move(*account)};
}

storage::Result<Json> start_totp_setup(const AppState& state, identity::TotpReplayGuard& replay,
                                       const http::Request& request, const TotpSetupBody& body) {
  auto caller = caller_totp_account(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const std::string& user_id = caller->user_id;
  const identity::OwnAccount* account = &caller->account;

  if (account->totp_enabled) {
    if (auto ok = recheck_password(state, request, password_account_of(user_id, *account),
                                   view_of(body.password));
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
  auto uri = core::totp_uri(*secret, kTotpIssuer, account->username);
  if (!uri) return storage::fail(DomainError::internal(std::move(uri.error())));
  auto image = identity::qr_png_data_url(*uri);
  if (!image) return storage::fail(DomainError::internal("QR generation failed: " + image.error()));
  auto sealed = identity::seal_pending_totp_secret(user_id, *secret);
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto stored = identity::store_pending_totp_secret(**conn, user_id, *sealed); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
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
  if (auto ok = recheck_password(state, request, password_account_of(user_id, caller->account),
                                 body.password);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto cleared = identity::disable_totp(**conn, user_id); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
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
