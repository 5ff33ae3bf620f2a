#include "identity/invitations.hpp"

#include <chrono>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/password.hpp"
#include "core/uuid.hpp"
#include "http_client/client.hpp"
#include "identity/account_audit.hpp"
#include "identity/sessions.hpp"
#include "storage/companies.hpp"
#include "storage/settings.hpp"
#include "storage/users.hpp"

namespace tallvane::identity {

namespace {

using storage::DomainError;

constexpr std::chrono::hours kInviteLifetime{7 * 24};
constexpr std::string_view kAcceptPage = "/klant-accept.html?token=";
// More than any company has groups; bounds the checks one request may cost.
constexpr std::size_t kMaxInviteGroups = 64;

DomainError invite_refusal(std::string_view reason) {
  return DomainError::validation("error.invite." + std::string(reason));
}

std::string invite_without_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

storage::Result<std::vector<std::string>> invited_group_ids(
    storage::Connection& conn, std::string_view company_id,
    const std::optional<std::vector<std::string>>& given) {
  if (given && !given->empty()) {
    if (given->size() > kMaxInviteGroups) return storage::fail(invite_refusal("invalid_group"));
    return *given;
  }
  auto row = conn.query_one(
      "SELECT id FROM groups WHERE company_id = ?1 AND name = 'Klant' AND is_system = 1 LIMIT 1",
      {std::string(company_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(invite_refusal("no_klant_group"));
  return std::vector<std::string>{(*row)->str(0)};
}

// A client may join only groups of the invitation's company, and none that
// makes an administrator: the `Admin` group, or any group holding an
// `admin.` key.
storage::Result<void> check_invited_groups(storage::Connection& conn, std::string_view company_id,
                                           const std::vector<std::string>& group_ids) {
  for (const std::string& group_id : group_ids) {
    auto row = conn.query_one(
        "SELECT g.name, EXISTS (SELECT 1 FROM group_permissions gp WHERE gp.company_id = "
        "g.company_id AND gp.group_id = g.id AND substr(gp.permission_key, 1, 6) = 'admin.') "
        "FROM groups g WHERE g.company_id = ?1 AND g.id = ?2",
        {std::string(company_id), group_id});
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || (*row)->str(0) == "Admin" || (*row)->int64(1) != 0) {
      return storage::fail(invite_refusal("invalid_group"));
    }
  }
  return {};
}

// A link without a host cannot be followed from a mail, so no invitation is
// made while the setting is unset.
storage::Result<std::string> acceptance_link(storage::Connection& conn, std::string_view token) {
  std::string base =
      storage::company_setting_get(conn, storage::kDefaultCompany, "public_base_url", "");
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) {
    return storage::fail(invite_refusal("no_public_base_url|setting=public_base_url"));
  }
  if (auto allowed = http::check_outbound_url(base); !allowed) {
    return storage::fail(invite_refusal("base_url_not_allowed"));
  }
  return base + std::string(kAcceptPage) + std::string(token);
}

// Its own `company_name` setting (never another company's), else its name,
// else its id; on one line.
std::string invited_company_name(storage::Connection& conn, std::string_view company_id,
                                 std::string_view registered_name) {
  std::string name = storage::company_setting_get(conn, company_id, "company_name", "");
  if (name.empty()) name = std::string(registered_name);
  if (name.empty()) name = std::string(company_id);
  return invite_without_line_breaks(name);
}

// An invitation is used once `used_at` holds any text, and expired once
// `expires_at` lies before now; used is tested first.
storage::Result<void> check_invite_open(const storage::Row& row, std::size_t expires_col,
                                        std::size_t used_col, const core::Timestamp& now) {
  if (row.text(used_col)) return storage::fail(invite_refusal("already_used"));
  if (!session_is_live(row.str(expires_col), now)) return storage::fail(invite_refusal("expired"));
  return {};
}

// The group ids of `group_ids_json`; anything but an array of texts gives none.
std::vector<std::string> invited_groups_of(std::string_view text) {
  std::vector<std::string> ids;
  auto parsed = core::json::read_text_as<std::vector<std::string>>(text);
  if (parsed) ids = std::move(*parsed);
  return ids;
}

}  // namespace

storage::Result<StoredInvite> store_invite(storage::Connection& conn, const NewInvite& in,
                                           const core::Timestamp& now) {
  auto company = storage::company_name(conn, in.company_id);
  if (!company) return std::unexpected(std::move(company.error()));
  if (!*company) return storage::fail(DomainError::validation("error.invalid_company_id"));
  const std::string registered_name = **company;

  auto groups = invited_group_ids(conn, in.company_id, in.group_ids);
  if (!groups) return std::unexpected(std::move(groups.error()));
  if (auto checked = check_invited_groups(conn, in.company_id, *groups); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  StoredInvite invite;
  invite.token = core::new_uuid_v4();
  auto link = acceptance_link(conn, invite.token);
  if (!link) return std::unexpected(std::move(link.error()));
  invite.link = std::move(*link);
  invite.company_name = invited_company_name(conn, in.company_id, registered_name);
  invite.expires_at = (now + kInviteLifetime).to_rfc3339();

  auto inserted = conn.execute(
      "INSERT INTO user_invites (token, company_id, email, display_name, group_ids_json, "
      "invited_by, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {core::sha256_hex(invite.token), in.company_id, in.email, in.client_name,
       core::json::dump(core::json::Json(*groups)), in.invited_by, invite.expires_at});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return invite;
}

storage::Result<InviteInfo> read_open_invite(storage::Connection& conn, std::string_view token,
                                             const core::Timestamp& now) {
  auto row = conn.query_one(
      "SELECT i.email, i.display_name, i.expires_at, i.used_at, c.name AS company_name "
      "FROM user_invites i LEFT JOIN companies c ON c.id = i.company_id WHERE i.token = ?1",
      {core::sha256_hex(token)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(invite_refusal("unknown_token"));
  const storage::Row& r = **row;
  if (auto open = check_invite_open(r, 2, 3, now); !open) {
    return std::unexpected(std::move(open.error()));
  }
  return InviteInfo{r.str(0), r.str(1), r.str(4), r.str(2)};
}

storage::Result<void> check_invite_acceptable(storage::Connection& conn, std::string_view token,
                                              const core::Timestamp& now) {
  auto row = conn.query_one(
      "SELECT company_id, email, display_name, group_ids_json, expires_at, used_at "
      "FROM user_invites WHERE token = ?1",
      {core::sha256_hex(token)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(invite_refusal("unknown_token"));
  const storage::Row& r = **row;
  if (auto open = check_invite_open(r, 4, 5, now); !open) {
    return std::unexpected(std::move(open.error()));
  }
  auto taken = conn.query_one("SELECT id FROM users WHERE username = ?1 LIMIT 1", {r.str(1)});
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) return storage::fail(invite_refusal("user_exists"));
  return {};
}

storage::Result<AcceptedInvite> accept_invite(storage::Connection& conn, std::string_view token,
                                              std::string_view user_id,
                                              std::string_view password_hash,
                                              const core::Clock& clock) {
  const std::string user(user_id);
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  // Claiming the invitation first makes a second, concurrent acceptance of
  // the same token fail here rather than make a second account. Whether it
  // is still open is judged again here, at the moment of claiming: the hash
  // took a while, and the row as claimed is the one the account is made from.
  const core::Timestamp now = clock.now();
  auto claimed = c.query_one(
      "UPDATE user_invites SET used_at = ?1 WHERE token = ?2 AND used_at IS NULL "
      "RETURNING company_id, email, display_name, group_ids_json, expires_at",
      {now.to_rfc3339(), core::sha256_hex(token)});
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (!*claimed) return storage::fail(invite_refusal("already_used"));
  const storage::Row& invite = **claimed;
  // Not committed: the rollback leaves the invitation unclaimed.
  if (!session_is_live(invite.str(4), now)) return storage::fail(invite_refusal("expired"));
  AcceptedInvite accepted{invite.str(0), invite.str(1)};
  const std::string display_name = invite.str(2);
  const std::vector<std::string> groups = invited_groups_of(invite.str(3));
  if (auto inserted = storage::insert_user(
          c, {user, accepted.email, std::string(password_hash), display_name, accepted.email});
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  auto linked =
      c.execute("INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, ?2)",
                {user, accepted.company_id});
  if (!linked) return std::unexpected(std::move(linked.error()));
  for (const std::string& group_id : groups) {
    auto member = c.execute(
        "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)",
        {accepted.company_id, user, group_id});
    if (!member) return std::unexpected(std::move(member.error()));
  }
  audit_account_event(c, accepted.company_id, "client_invite_accepted", "user", user,
                      accepted.email);
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return accepted;
}

}  // namespace tallvane::identity
