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
#include "storage/users.hpp"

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
  const bool has_role = storage::users_have_role_column(**conn);
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  // Inserts only into an empty table: of two setups racing, one writes.
  auto inserted =
      c.execute(has_role ? "INSERT INTO users (id, username, password_hash, display_name, role) "
                           "SELECT ?1, ?2, ?3, ?4, 'Admin' WHERE (SELECT COUNT(*) FROM users) = 0"
                         : "INSERT INTO users (id, username, password_hash, display_name) "
                           "SELECT ?1, ?2, ?3, ?4 WHERE (SELECT COUNT(*) FROM users) = 0",
                {user_id, username, *hash, display_name});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (*inserted == 0) return storage::fail(already_done());
  auto linked =
      c.execute("INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, 'default')",
                {user_id});
  if (!linked) return std::unexpected(std::move(linked.error()));
  auto admin = c.execute(
      "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
      "SELECT 'default', ?1, id FROM groups "
      "WHERE company_id = 'default' AND name = 'Admin' AND is_system = 1",
      {user_id});
  if (!admin) return std::unexpected(std::move(admin.error()));
  // A setup that cannot make its user an administrator leaves an installation
  // nobody can manage: it fails whole, and the next try starts afresh.
  if (*admin == 0) {
    return storage::fail(DomainError::internal(
        "company 'default' has no built-in group 'Admin'; the first administrator would have "
        "no rights"));
  }
  identity::audit_account_event(c, identity::kSystemCompany, "setup_admin", "user", user_id,
                                username);
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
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
