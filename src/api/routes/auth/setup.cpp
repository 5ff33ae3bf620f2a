// First-run setup: the first administrator, in company `default` and its
// built-in Admin group, written in one transaction.
#include "api/request_reader.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/handlers.hpp"
#include "api/routes/auth/sign_in_records.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "identity/accounts.hpp"
#include "identity/sessions.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

constexpr std::size_t kMinSetupPasswordBytes = 6;

DomainError already_done() { return DomainError::validation("error.auth.setup_already_done"); }

storage::Result<Json> create_first_admin(const AppState& state, const http::Request& request,
                                         const SetupBody& body) {
  // Whoever runs setup becomes administrator without any credential, so only
  // someone on the machine itself may do it, and only while the server is not
  // reachable from the network (a networked installation sets ADMIN_PASSWORD).
  if (!state.loopback_bind || !is_local_caller(request)) {
    return storage::fail(DomainError::access_denied("error.access_denied.local_only"));
  }
  {
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto users = identity::count_users(**conn);
    if (!users) return std::unexpected(std::move(users.error()));
    if (*users > 0) return storage::fail(already_done());
  }
  const std::string username(core::trim(body.username));
  if (username.empty())
    return storage::fail(DomainError::validation("error.auth.username_required"));
  if (body.password.size() < kMinSetupPasswordBytes) {
    return storage::fail(DomainError::validation("error.auth.password_too_short"));
  }
  std::string display_name = username;
  if (body.display_name) {
    const std::string_view trimmed = core::trim(*body.display_name);
    if (!trimmed.empty()) display_name = std::string(trimmed);
  }
  const std::string user_id = core::new_uuid_v4();
  auto hash = identity::hash_password(body.password);
  if (!hash) return std::unexpected(std::move(hash.error()));

  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto made = identity::create_first_admin(**conn, user_id, username, *hash, display_name);
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  Json answer_body = Json::object();
  answer_body["status"] = "created";
  answer_body["username"] = username;
  return answer_body;
}

}  // namespace

http::Response setup_first_admin(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_SetupBody);
  if (!body) return std::move(body.error());
  return answer(create_first_admin(state, request, *body));
}

}  // namespace tallvane::api::routes::auth
