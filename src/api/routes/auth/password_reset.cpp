// Reset by code: the code mailed by the forgotten-password request sets a new
// password, is used up and ends every session of the user, all in one
// transaction. Codes are stored as their SHA-256 digest.
#include "api/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/auth_functions.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/handlers.hpp"
#include "api/routes/auth/sessions.hpp"
#include "api/routes/auth/sign_in_records.hpp"
#include "api/sessions.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

storage::Result<Json> reset_password(const AppState& state, const http::Request& request,
                                     const ResetPasswordTokenBody& body) {
  // Every attempt counts against the caller's address, whatever its outcome.
  const std::string key = "reset:" + client_address(request);
  if (state.login_limiter->is_rate_limited(key)) {
    return storage::fail(DomainError::rate_limited("error.auth.rate_limited"));
  }
  state.login_limiter->record_rate_limit_hit(key);

  if (auto ok = require_password_length(body.new_password); !ok) return std::unexpected(ok.error());
  const std::string digest = sha256_hex(body.token);
  std::string user_id;
  {
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto row = (*conn)->query_one(
        "SELECT token, user_id, expires_at, used FROM password_reset_tokens WHERE token = ?1",
        {digest});
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return storage::fail(DomainError::auth_failed("error.auth.invalid_reset_code"));
    const storage::Row& r = **row;
    if (r.int64(3) != 0)
      return storage::fail(DomainError::auth_failed("error.auth.reset_code_used"));
    // An expired code answers like an unknown one.
    if (!session_is_live(r.str(2), state.clock->now())) {
      return storage::fail(DomainError::auth_failed("error.auth.invalid_reset_code"));
    }
    user_id = r.str(1);
  }

  auto hash = hash_password(body.new_password);
  if (!hash) return std::unexpected(std::move(hash.error()));

  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  // Using the code up first makes a second, concurrent reset with the same
  // code fail here.
  auto used = c.execute("UPDATE password_reset_tokens SET used = 1 WHERE token = ?1 AND used = 0",
                        {digest});
  if (!used) return std::unexpected(std::move(used.error()));
  if (*used == 0) return storage::fail(DomainError::auth_failed("error.auth.reset_code_used"));
  auto changed = c.execute("UPDATE users SET password_hash = ?2 WHERE id = ?1", {user_id, *hash});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) {
    // The user went away since the code was read (the code row would have
    // gone with it); nothing is changed.
    return storage::fail(DomainError::auth_failed("error.auth.invalid_reset_code"));
  }
  auto ended = c.execute("DELETE FROM sessions WHERE user_id = ?1", {user_id});
  if (!ended) return std::unexpected(std::move(ended.error()));
  audit(c, kSystemCompany, "password_reset_completed", "user", user_id, std::nullopt);
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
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
