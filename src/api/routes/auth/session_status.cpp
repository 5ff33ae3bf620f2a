// The session check (GET /check and /me), logout, and the two questions the
// front-end asks before anyone is signed in (GET /mode and /needs-setup).
#include "api/identity.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/handlers.hpp"
#include "identity/accounts.hpp"
#include "identity/sessions.hpp"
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
  auto row = identity::find_session_owner(**conn, *token);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::auth_failed("error.auth.invalid_session"));
  const identity::SessionOwner& r = **row;
  if (!identity::session_is_live(r.expires_at, state.clock->now())) {
    return storage::fail(DomainError::auth_failed("error.auth.session_expired"));
  }
  if (!r.active) {
    return storage::fail(DomainError::auth_failed("error.auth.account_deactivated"));
  }
  if (!r.verified) {
    return storage::fail(DomainError::auth_failed("error.auth.2fa_required"));
  }
  const std::string& user_id = r.user_id;
  Json body = Json::object();
  body["valid"] = true;
  body["user_id"] = user_id;
  body["username"] = r.username;
  body["display_name"] = r.display_name;
  body["groups"] = identity::user_group_names(**conn, user_id);
  body["locale"] = r.locale.value_or("nl-NL");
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
      (void)identity::delete_session(**conn, *token);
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
    auto users = identity::count_users(**conn);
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
