// Invitations: what the invitation page shows (GET /invite-info) and its
// acceptance (POST /accept-invite), which makes the client's account in the
// invitation's company and groups in one transaction. Invitation tokens are
// stored as their SHA-256 digest and looked up by it.
#include "api/request_reader.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/handlers.hpp"
#include "api/routes/auth/sign_in_records.hpp"
#include "core/uuid.hpp"
#include "identity/accounts.hpp"
#include "identity/sessions.hpp"
#include "storage/users.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

constexpr std::size_t kMinInvitePasswordBytes = 8;

DomainError invite_error(std::string_view reason) {
  return DomainError::validation("error.invite." + std::string(reason));
}

// An invitation is used once `used_at` holds any text, and expired once
// `expires_at` lies before now; used is tested first.
storage::Result<void> check_open(const storage::Row& row, std::size_t expires_col,
                                 std::size_t used_col, const core::Timestamp& now) {
  if (row.text(used_col)) return storage::fail(invite_error("already_used"));
  if (!identity::session_is_live(row.str(expires_col), now))
    return storage::fail(invite_error("expired"));
  return {};
}

// The group ids of `group_ids_json`; anything but an array of texts gives none.
std::vector<std::string> invited_groups(std::string_view text) {
  std::vector<std::string> ids;
  auto parsed = core::json::read_text_as<std::vector<std::string>>(text);
  if (parsed) ids = std::move(*parsed);
  return ids;
}

storage::Result<Json> invite_info(const AppState& state, const InviteTokenQuery& query) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto row = (*conn)->query_one(
      "SELECT i.email, i.display_name, i.expires_at, i.used_at, c.name AS company_name "
      "FROM user_invites i LEFT JOIN companies c ON c.id = i.company_id WHERE i.token = ?1",
      {core::sha256_hex(query.token)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(invite_error("unknown_token"));
  const storage::Row& r = **row;
  if (auto open = check_open(r, 2, 3, state.clock->now()); !open) {
    return std::unexpected(std::move(open.error()));
  }
  Json body = Json::object();
  body["email"] = r.str(0);
  body["display_name"] = r.str(1);
  body["company_name"] = r.str(4);
  body["expires_at"] = r.str(2);
  return body;
}

storage::Result<Json> accept(const AppState& state, const AcceptInviteBody& body) {
  if (body.password.size() < kMinInvitePasswordBytes) {
    return storage::fail(invite_error("password_too_short"));
  }
  const std::string digest = core::sha256_hex(body.token);
  std::string company_id;
  std::string email;
  std::string display_name;
  std::vector<std::string> groups;
  {
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto row = (*conn)->query_one(
        "SELECT company_id, email, display_name, group_ids_json, expires_at, used_at "
        "FROM user_invites WHERE token = ?1",
        {digest});
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return storage::fail(invite_error("unknown_token"));
    const storage::Row& r = **row;
    if (auto open = check_open(r, 4, 5, state.clock->now()); !open) {
      return std::unexpected(std::move(open.error()));
    }
    company_id = r.str(0);
    email = r.str(1);
    display_name = r.str(2);
    groups = invited_groups(r.str(3));
    auto taken = (*conn)->query_one("SELECT id FROM users WHERE username = ?1 LIMIT 1", {email});
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return storage::fail(invite_error("user_exists"));
  }

  const std::string user_id = core::new_uuid_v4();
  auto hash = identity::hash_password(body.password);
  if (!hash) return std::unexpected(std::move(hash.error()));

  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  // Claiming the invitation first makes a second, concurrent acceptance of
  // the same token fail here rather than make a second account. Whether it
  // is still open is judged again here, at the moment of claiming: the hash
  // took a while, and the row as claimed is the one the account is made from.
  const core::Timestamp now = state.clock->now();
  auto claimed = c.query_one(
      "UPDATE user_invites SET used_at = ?1 WHERE token = ?2 AND used_at IS NULL "
      "RETURNING company_id, email, display_name, group_ids_json, expires_at",
      {now.to_rfc3339(), digest});
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (!*claimed) return storage::fail(invite_error("already_used"));
  const storage::Row& invite = **claimed;
  // Not committed: the rollback leaves the invitation unclaimed.
  if (!identity::session_is_live(invite.str(4), now)) return storage::fail(invite_error("expired"));
  company_id = invite.str(0);
  email = invite.str(1);
  display_name = invite.str(2);
  groups = invited_groups(invite.str(3));
  if (auto inserted = storage::insert_user(c, {user_id, email, *hash, display_name, email});
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  auto linked =
      c.execute("INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, ?2)",
                {user_id, company_id});
  if (!linked) return std::unexpected(std::move(linked.error()));
  for (const std::string& group_id : groups) {
    auto member = c.execute(
        "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)",
        {company_id, user_id, group_id});
    if (!member) return std::unexpected(std::move(member.error()));
  }
  identity::audit_account_event(c, company_id, "client_invite_accepted", "user", user_id, email);
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  Json answer_body = Json::object();
  answer_body["status"] = "activated";
  answer_body["user_id"] = user_id;
  answer_body["username"] = email;
  answer_body["company_id"] = company_id;
  return answer_body;
}

}  // namespace

http::Response get_invite_info(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_InviteTokenQuery);
  if (!query) return std::move(query.error());
  return answer(invite_info(state, *query));
}

http::Response accept_invite(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_AcceptInviteBody);
  if (!body) return std::move(body.error());
  return answer(accept(state, *body));
}

}  // namespace tallvane::api::routes::auth
