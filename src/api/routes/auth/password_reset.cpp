// Reset by code: the code mailed by the forgotten-password request sets a new
// password, is used up and ends every session of the user, all in one
// transaction. Codes are stored as their SHA-256 digest.
#include "api/error_response.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/handlers.hpp"
#include "api/routes/auth/sign_in_records.hpp"
#include "identity/accounts.hpp"
#include "identity/password_resets.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

storage::Result<Json> reset_password(const AppState& state, const http::Request& request,
                                     const ResetPasswordTokenBody& body) {
  // Every attempt counts against the caller's address, whatever its outcome.
  const std::string key = "reset:" + client_address(request);
  if (const std::int64_t wait = state.login_limiter->seconds_limited(key)) {
    return storage::fail(
        DomainError::rate_limited(with_retry_after("error.auth.rate_limited", wait)));
  }
  state.login_limiter->record_rate_limit_hit(key);

  if (auto ok = identity::require_password_length(body.new_password); !ok)
    return std::unexpected(ok.error());
  std::string user_id;
  {
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto found = identity::reset_code_user(**conn, body.token, state.clock->now());
    if (!found) return std::unexpected(std::move(found.error()));
    user_id = std::move(*found);
  }

  auto hash = identity::hash_password(body.new_password);
  if (!hash) return std::unexpected(std::move(hash.error()));

  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto done = identity::complete_password_reset(**conn, body.token, user_id, *hash); !done) {
    return std::unexpected(std::move(done.error()));
  }
  Json answer_body = Json::object();
  answer_body["status"] = "ok";
  answer_body["message"] = "Password has been changed successfully. You can now log in.";
  return answer_body;
}

}  // namespace

http::Response reset_password_with_token(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_ResetPasswordTokenBody);
  if (!body) return std::move(body.error());
  return answer(reset_password(state, request, *body));
}

}  // namespace tallvane::api::routes::auth
