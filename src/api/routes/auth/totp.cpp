// The TOTP second factor: completing a pending sign-in (POST /totp/login) with
// the secret in force, and confirming a newly set-up secret (POST
// /totp/verify), which then replaces the one in force. Wrong codes are
// limited per user, whichever session they come through, and a code is
// accepted only once (identity::TotpReplayGuard).
#include "api/error_response.hpp"
#include "api/identity.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/handlers.hpp"
#include "api/routes/auth/sign_in_records.hpp"
#include "api/routes/auth/totp_codes.hpp"
#include "identity/accounts.hpp"
#include "identity/own_account.hpp"
#include "identity/sessions.hpp"
#include "identity/totp_secrets.hpp"

namespace tallvane::api::routes::auth {

namespace {

std::string totp_guess_key(std::string_view user_id) { return "totp:" + std::string(user_id); }

}  // namespace

storage::Result<void> refuse_totp_guessing(const AppState& state, std::string_view user_id) {
  if (const std::int64_t wait = state.login_limiter->seconds_limited(totp_guess_key(user_id))) {
    return storage::fail(
        storage::DomainError::rate_limited(with_retry_after("error.auth.rate_limited", wait)));
  }
  return {};
}

storage::Result<void> check_totp_code(const AppState& state, identity::TotpReplayGuard& replay,
                                      std::string_view user_id, std::string_view secret,
                                      std::string_view code) {
  auto step = identity::matching_totp_step(secret, code, state.clock->now());
  if (!step) return std::unexpected(std::move(step.error()));
  // Steps are claimed per secret: the code that confirms a new secret may
  // share its step with the old secret's code that allowed the set-up.
  const std::string claimant = std::string(user_id) + ":" + core::sha256_hex(secret).substr(0, 16);
  if (*step && replay.claim(claimant, **step)) return {};
  state.login_limiter->record_rate_limit_hit(totp_guess_key(user_id));
  return storage::fail(storage::DomainError::auth_failed("error.auth.invalid_totp"));
}

namespace {

using core::json::Json;
using storage::DomainError;

storage::Result<Json> complete_sign_in(const AppState& state, identity::TotpReplayGuard& replay,
                                       const TotpLoginBody& body) {
  const std::string session_digest = identity::session_token_digest(body.session_id);
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto sign_in = identity::read_totp_sign_in(**conn, session_digest);
  if (!sign_in) return std::unexpected(std::move(sign_in.error()));
  const std::string& user_id = sign_in->user_id;
  if (auto refused = refuse_totp_guessing(state, user_id); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  if (!identity::session_is_live(sign_in->expires_at, state.clock->now())) {
    return storage::fail(DomainError::auth_failed("error.auth.session_expired"));
  }
  if (sign_in->verified) {
    return storage::fail(DomainError::validation("error.auth.session_already_verified"));
  }
  if (!sign_in->totp_secret) return storage::fail(DomainError::internal("TOTP secret not found"));
  // A stored value that does not open is an error, never a secret.
  auto secret = identity::open_totp_secret(user_id, *sign_in->totp_secret);
  if (!secret) return std::unexpected(std::move(secret.error()));

  if (auto ok = check_totp_code(state, replay, user_id, *secret, body.code); !ok) {
    if (ok.error().kind == DomainError::Kind::AuthFailed) {
      identity::audit_account_event(**conn, identity::kSystemCompany, "totp_login_failed", "user",
                                    user_id, "invalid code");
    }
    return std::unexpected(std::move(ok.error()));
  }

  // Everything the answer needs is read before the session becomes usable.
  auto companies = identity::user_company_ids(**conn, user_id);
  if (!companies) return std::unexpected(std::move(companies.error()));
  auto groups = identity::read_user_group_names(**conn, user_id);
  if (!groups) return std::unexpected(std::move(groups.error()));

  if (auto verified = identity::mark_session_verified(**conn, session_digest, *sign_in);
      !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  Json answer_body = Json::object();
  answer_body["status"] = "ok";
  answer_body["session_id"] = body.session_id;
  answer_body["user"] = user_json(user_id, sign_in->username, sign_in->display_name, *groups,
                                  *companies, std::nullopt);
  return answer_body;
}

storage::Result<Json> confirm_secret(const AppState& state, identity::TotpReplayGuard& replay,
                                     const http::Request& request, const TotpVerifyBody& body) {
  auto token = session_token_from_headers(request);
  if (!token) return storage::fail(DomainError::auth_failed("error.auth.no_session"));
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // An API key sent as a bearer token names no session and ends here.
  auto session = identity::find_live_session(**conn, *token, state.clock->now());
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session) return storage::fail(DomainError::auth_failed("error.auth.invalid_session"));
  const std::string user_id = (*session)->user_id;
  // Only a secret waiting for confirmation can be confirmed; the one in force
  // stays until then.
  auto stored = identity::read_pending_totp_secret(**conn, user_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto refused = refuse_totp_guessing(state, user_id); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto secret = identity::open_pending_totp_secret(user_id, *stored);
  if (!secret) return std::unexpected(std::move(secret.error()));
  if (auto ok = check_totp_code(state, replay, user_id, *secret, body.code); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto in_force = identity::seal_totp_secret(user_id, *secret);
  if (!in_force) return std::unexpected(std::move(in_force.error()));
  // Only while the confirmed secret is still the pending one: a set-up that
  // ran meanwhile made this code's secret obsolete.
  if (auto enabled = identity::enable_totp_secret(**conn, user_id, *in_force, *stored); !enabled) {
    return std::unexpected(std::move(enabled.error()));
  }
  Json answer_body = Json::object();
  answer_body["status"] = "ok";
  answer_body["message"] = "Two-factor authentication has been activated.";
  return answer_body;
}

}  // namespace

http::Response totp_login(const AppState& state, identity::TotpReplayGuard& replay,
                          http::Request& request) {
  auto body = read_json_body(request, read_TotpLoginBody);
  if (!body) return std::move(body.error());
  return answer(complete_sign_in(state, replay, *body));
}

http::Response verify_totp(const AppState& state, identity::TotpReplayGuard& replay,
                           http::Request& request) {
  auto body = read_json_body(request, read_TotpVerifyBody);
  if (!body) return std::move(body.error());
  return answer(confirm_secret(state, replay, request, *body));
}

}  // namespace tallvane::api::routes::auth
