// The session check (GET /check and /me), logout, and the two questions the
// front-end asks before anyone is signed in (GET /mode and /needs-setup).
#include "api/identity.hpp"
#include "api/routes/auth/auth_functions.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/handlers.hpp"
#include "api/routes/auth/sessions.hpp"
#include "api/sessions.hpp"
#include "storage/companies.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

// Repeats the authentication layer's session checks with their own error
// keys, and says who is signed in. Reads only.
storage::Result<Json> session_status(const AppState& state, const http::Request& request) {
  auto token = session_token_from_headers(request);
  if (!token) return storage::fail(DomainError::auth_failed("error.auth.no_session"));
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto row = (*conn)->query_one(
      "SELECT s.user_id, s.expires_at, s.verified, u.username, u.display_name, u.active, "
      "u.locale FROM sessions s JOIN users u ON s.user_id = u.id WHERE s.id = ?1",
      {session_token_digest(*token)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::auth_failed("error.auth.invalid_session"));
  const storage::Row& r = **row;
  if (!session_is_live(r.str(1), state.clock->now())) {
    return storage::fail(DomainError::auth_failed("error.auth.session_expired"));
  }
  if (r.int64(5) == 0) {
    return storage::fail(DomainError::auth_failed("error.auth.account_deactivated"));
  }
  if (r.integer(2).value_or(1) == 0) {
    return storage::fail(DomainError::auth_failed("error.auth.2fa_required"));
  }
  const std::string user_id = r.str(0);
  Json body = Json::object();
  body["valid"] = true;
  body["user_id"] = user_id;
  body["username"] = r.str(3);
  body["display_name"] = r.str(4);
  body["groups"] = user_group_names(**conn, user_id);
  body["locale"] = r.text(6).value_or("nl-NL");
  return body;
}

}  // namespace

http::Response check_session(const AppState& state, http::Request& request) {
  return answer(session_status(state, request));
}

http::Response get_me(const AppState& state, http::Request& request) {
  return check_session(state, request);
}

http::Response logout(const AppState& state, http::Request& request) {
  // Only this session ends; the user's sessions elsewhere stay. A token that
  // names no session, or a failing delete, changes nothing in the answer.
  if (auto token = session_token_from_headers(request)) {
    if (auto conn = state.db->acquire()) {
      (void)(*conn)->execute("DELETE FROM sessions WHERE id = ?1", {session_token_digest(*token)});
    }
  }
  Json body = Json::object();
  body["status"] = "ok";
  return json_answer(body);
}

http::Response get_auth_mode(const AppState& state, http::Request&) {
  Json body = Json::object();
  body["mode"] = state.single_user ? "single_user" : "multi_user";
  return json_answer(body);
}

http::Response get_needs_setup(const AppState& state, http::Request& request) {
  storage::Result<Json> result = [&]() -> storage::Result<Json> {
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto users = count_users(**conn);
    if (!users) return std::unexpected(std::move(users.error()));
    Json body = Json::object();
    body["needs_setup"] = *users == 0;
    // Setup is taken only from this machine on a loopback listener: a caller
    // for whom it cannot work is told so, and how the first administrator is
    // made instead, rather than shown a wizard that will be refused.
    if (*users == 0 && !(state.loopback_bind && is_local_caller(request))) {
      body["setup_available"] = false;
      body["message"] = std::string(storage::kSetupOnlyFromLoopback);
    }
    return body;
  }();
  return answer(std::move(result));
}

}  // namespace tallvane::api::routes::auth
