// Passwords an administrator gives a user: one he chose, or a temporary one
// made here and shown only in the answer (never logged, audited or stored in
// clear). Either ends every session of the user in the same transaction as
// the new hash, so whoever held the old password is signed out.
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/user_admin_handlers.hpp"
#include "api/routes/auth/user_admin_records.hpp"
#include "api/routes/auth/user_admin_support.hpp"
#include "core/uuid.hpp"
#include "identity/accounts.hpp"
#include "identity/user_admin.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;

// 12 lower-case hex digits: 48 bits of the secure random source.
constexpr std::size_t kTemporaryPasswordLength = 12;

storage::Result<Json> set_chosen_password(const AppState& state, const http::Request& request,
                                          const ChangePasswordBody& body) {
  auto caller = require_user_admin(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  if (auto ok = identity::require_password_length(body.new_password); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto hash = identity::hash_password(body.new_password);
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto stored = run_user_change(state, [&](storage::Connection& conn) {
    return identity::set_user_password(conn, body.user_id, *hash, std::nullopt);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  Json answer_body = Json::object();
  answer_body["status"] = "password_changed";
  return answer_body;
}

storage::Result<Json> reset_to_temporary_password(const AppState& state,
                                                  const http::Request& request,
                                                  const AdminResetPasswordBody& body) {
  auto caller = require_user_admin(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const std::string temporary = core::new_uuid_v4_simple().substr(0, kTemporaryPasswordLength);
  auto hash = identity::hash_password(temporary);
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto stored = run_user_change(state, [&](storage::Connection& conn) {
    return identity::set_user_password(conn, body.user_id, *hash, *caller);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  Json answer_body = Json::object();
  answer_body["status"] = "password_reset";
  answer_body["temporary_password"] = temporary;
  answer_body["message"] =
      "Give this temporary password to the user. They should change it immediately.";
  return answer_body;
}

}  // namespace

http::Response set_user_password(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_ChangePasswordBody);
  if (!body) return std::move(body.error());
  return answer(set_chosen_password(state, request, *body));
}

http::Response admin_reset_password(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_AdminResetPasswordBody);
  if (!body) return std::move(body.error());
  return answer(reset_to_temporary_password(state, request, *body));
}

}  // namespace tallvane::api::routes::auth
