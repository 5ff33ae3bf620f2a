#include "identity/groups.hpp"

#include <utility>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "identity/access.hpp"
#include "identity/admin_guard.hpp"
#include "storage/permission_catalogue.hpp"

namespace tallvane::identity {

namespace {

using storage::DomainError;

// Refusal of a change that would leave no active installation administrator.
constexpr std::string_view kGroupLastAdminKey = "error.group.last_admin";

// Built-in groups first, then by name in byte order; both counts in the one
// statement.
constexpr std::string_view kGroupListSql =
    "SELECT g.id, g.name, g.description, g.is_system, g.created_at, "
    "(SELECT COUNT(*) FROM user_groups ug WHERE ug.company_id = g.company_id "
    " AND ug.group_id = g.id) AS member_count, "
    "(SELECT COUNT(*) FROM group_permissions gp WHERE gp.company_id = g.company_id "
    " AND gp.group_id = g.id) AS perm_count "
    "FROM groups g WHERE g.company_id = ?1 ORDER BY g.is_system DESC, g.name ASC";

// The permission checks recognise the built-in groups by their names, so no
// other group may take one of them.
bool is_reserved_group_name(std::string_view name) {
  const std::string_view trimmed = core::trim(name);
  for (const storage::BuiltinGroup& group : storage::BUILTIN_GROUPS) {
    if (core::equals_ignore_ascii_case(trimmed, group.name)) return true;
  }
  return false;
}

DomainError group_reserved_name() { return DomainError::validation("error.group.reserved_name"); }
DomainError group_permission_denied() { return DomainError::validation("error.permission_denied"); }

struct StoredGroup {
  std::string name;
  bool is_system = false;
};

storage::Result<StoredGroup> find_company_group(storage::Connection& conn, std::string_view company,
                                                std::string_view id) {
  auto row = conn.query_one("SELECT name, is_system FROM groups WHERE company_id = ?1 AND id = ?2",
                            {std::string(company), std::string(id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::not_found("Group", std::string(id)));
  return StoredGroup{(**row).str(0), (**row).int64(1) != 0};
}

// The keys a request names, known ones only, in request order.
storage::Result<void> insert_group_keys(storage::Connection& conn, std::string_view company,
                                        std::string_view group_id,
                                        const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (!storage::is_known_permission(key)) continue;
    auto ins = conn.execute(
        "INSERT INTO group_permissions (company_id, group_id, permission_key) VALUES (?1, ?2, ?3)",
        {std::string(company), std::string(group_id), key});
    if (!ins) return std::unexpected(std::move(ins.error()));
  }
  return {};
}

// Only an installation administrator may widen their own rights.
bool may_change_own_rights(storage::Connection& conn, const ActingUser& acting_user,
                           std::string_view user_id) {
  if (!acting_user || *acting_user != user_id) return true;
  return is_administrator(conn, *acting_user);
}

// Likewise the keys of a group the acting user belongs to in the company.
storage::Result<bool> may_set_group_keys(storage::Connection& conn, const ActingUser& acting_user,
                                         std::string_view company, std::string_view group_id) {
  if (!acting_user) return true;
  auto row = conn.query_one(
      "SELECT 1 FROM user_groups WHERE company_id = ?1 AND user_id = ?2 AND group_id = ?3",
      {std::string(company), *acting_user, std::string(group_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  return !row->has_value() || is_administrator(conn, *acting_user);
}

}  // namespace

storage::Result<std::vector<GroupSummary>> list_company_groups(storage::Connection& conn,
                                                               std::string_view company_id) {
  auto rows = conn.query(kGroupListSql, {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<GroupSummary> groups;
  groups.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    groups.push_back(GroupSummary{row.str(0), row.str(1), row.text(2).value_or(""),
                                  row.integer(3).value_or(0) != 0, row.str(4),
                                  row.integer("member_count").value_or(0),
                                  row.integer("perm_count").value_or(0)});
  }
  return groups;
}

storage::Result<GroupDetails> read_company_group(storage::Connection& conn,
                                                 std::string_view company_id, std::string_view id) {
  const std::string company(company_id);
  const std::string group_id(id);
  auto found = conn.query_one(
      "SELECT id, name, description, is_system, created_at FROM groups "
      "WHERE company_id = ?1 AND id = ?2",
      {company, group_id});
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return storage::fail(DomainError::not_found("Group", group_id));
  const storage::Row& row = **found;
  GroupDetails details;
  details.id = row.str(0);
  details.name = row.str(1);
  details.description = row.text(2).value_or("");
  details.is_system = row.integer(3).value_or(0) != 0;
  details.created_at = row.str(4);

  auto kept = conn.for_each(
      "SELECT permission_key FROM group_permissions WHERE company_id = ?1 AND group_id = ?2",
      {company, group_id}, [&](const storage::Row& r) {
        details.permissions.push_back(r.str(0));
        return true;
      });
  if (!kept) return std::unexpected(std::move(kept.error()));

  auto listed = conn.for_each(
      "SELECT u.id, u.username, u.display_name FROM user_groups ug "
      "JOIN users u ON u.id = ug.user_id "
      "WHERE ug.company_id = ?1 AND ug.group_id = ?2 ORDER BY u.display_name",
      {company, group_id}, [&](const storage::Row& r) {
        details.members.push_back(GroupMember{r.str(0), r.str(1), r.str(2)});
        return true;
      });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return details;
}

storage::Result<std::string> create_group(storage::Connection& conn, std::string_view company_id,
                                          const NewGroup& group) {
  const std::string name(core::trim(group.name));
  if (name.empty()) return storage::fail(DomainError::validation("error.group.name_required"));
  if (is_reserved_group_name(name)) return storage::fail(group_reserved_name());
  const std::string id = "grp_" + core::new_uuid_v4_simple();
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto ins = conn.execute(
      "INSERT INTO groups (id, company_id, name, description, is_system) "
      "VALUES (?1, ?2, ?3, ?4, 0)",
      {id, std::string(company_id), name, group.description});
  if (!ins) return std::unexpected(std::move(ins.error()));
  if (auto keys = insert_group_keys(conn, company_id, id, group.permissions); !keys) {
    return std::unexpected(std::move(keys.error()));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return id;
}

storage::Result<void> update_group(storage::Connection& conn, std::string_view company_id,
                                   const GroupChange& change) {
  return run_guarded_change(
      conn, kGroupLastAdminKey, [&](storage::Connection& c) -> storage::Result<void> {
        auto group = find_company_group(c, company_id, change.id);
        if (!group) return std::unexpected(std::move(group.error()));
        if (change.name && *change.name != group->name && is_reserved_group_name(*change.name)) {
          return storage::fail(group_reserved_name());
        }
        auto upd = c.execute(
            "UPDATE groups SET name = COALESCE(?1, name), description = COALESCE(?2, description), "
            "updated_at = datetime('now') WHERE company_id = ?3 AND id = ?4",
            {change.name ? storage::Value(*change.name) : storage::Value(storage::Null{}),
             change.description ? storage::Value(*change.description)
                                : storage::Value(storage::Null{}),
             std::string(company_id), change.id});
        if (!upd) return std::unexpected(std::move(upd.error()));
        return {};
      });
}

storage::Result<void> delete_group(storage::Connection& conn, std::string_view company_id,
                                   std::string_view group_id) {
  return run_guarded_change(
      conn, kGroupLastAdminKey, [&](storage::Connection& c) -> storage::Result<void> {
        auto group = find_company_group(c, company_id, group_id);
        if (!group) return std::unexpected(std::move(group.error()));
        if (group->is_system) {
          return storage::fail(DomainError::validation("error.group.system_protected"));
        }
        for (std::string_view sql : {
                 std::string_view(
                     "DELETE FROM group_permissions WHERE company_id = ?1 AND group_id = ?2"),
                 std::string_view(
                     "DELETE FROM user_groups WHERE company_id = ?1 AND group_id = ?2"),
                 std::string_view("DELETE FROM groups WHERE company_id = ?1 AND id = ?2"),
             }) {
          auto del = c.execute(sql, {std::string(company_id), std::string(group_id)});
          if (!del) return std::unexpected(std::move(del.error()));
        }
        return {};
      });
}

storage::Result<void> set_group_permissions(storage::Connection& conn, std::string_view company_id,
                                            std::string_view group_id,
                                            const std::vector<std::string>& keys,
                                            const ActingUser& acting_user) {
  return run_guarded_change(
      conn, kGroupLastAdminKey, [&](storage::Connection& c) -> storage::Result<void> {
        if (auto group = find_company_group(c, company_id, group_id); !group) {
          return std::unexpected(std::move(group.error()));
        }
        auto allowed = may_set_group_keys(c, acting_user, company_id, group_id);
        if (!allowed) return std::unexpected(std::move(allowed.error()));
        if (!*allowed) return storage::fail(group_permission_denied());
        auto del =
            c.execute("DELETE FROM group_permissions WHERE company_id = ?1 AND group_id = ?2",
                      {std::string(company_id), std::string(group_id)});
        if (!del) return std::unexpected(std::move(del.error()));
        return insert_group_keys(c, company_id, group_id, keys);
      });
}

storage::Result<void> add_group_member(storage::Connection& conn, std::string_view company_id,
                                       std::string_view group_id, std::string_view user_id,
                                       const ActingUser& acting_user) {
  if (!may_change_own_rights(conn, acting_user, user_id)) {
    return storage::fail(group_permission_denied());
  }
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto group = find_company_group(conn, company_id, group_id); !group) {
    return std::unexpected(std::move(group.error()));
  }
  auto user = conn.query_one("SELECT 1 FROM users WHERE id = ?1", {std::string(user_id)});
  if (!user) return std::unexpected(std::move(user.error()));
  if (!*user) return storage::fail(DomainError::not_found("User", std::string(user_id)));
  auto ins = conn.execute(
      "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)",
      {std::string(company_id), std::string(user_id), std::string(group_id)});
  if (!ins) return std::unexpected(std::move(ins.error()));
  return tx->commit();
}

storage::Result<void> remove_group_member(storage::Connection& conn, std::string_view company_id,
                                          std::string_view group_id, std::string_view user_id) {
  return run_guarded_change(
      conn, kGroupLastAdminKey, [&](storage::Connection& c) -> storage::Result<void> {
        if (auto group = find_company_group(c, company_id, group_id); !group) {
          return std::unexpected(std::move(group.error()));
        }
        auto del = c.execute(
            "DELETE FROM user_groups WHERE company_id = ?1 AND user_id = ?2 AND group_id = ?3",
            {std::string(company_id), std::string(user_id), std::string(group_id)});
        if (!del) return std::unexpected(std::move(del.error()));
        return {};
      });
}

}  // namespace tallvane::identity
