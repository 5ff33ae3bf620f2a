/*
 * Lists, creates, changes and deletes user accounts together with their company links and group
 * memberships. Creation and password changes open their own immediate transaction and commit at
 * the end, so an error return before that point leaves the work uncommitted. The other changes
 * pass a callback to `run_guarded_change`, along with the error key for the last-admin case, and
 * do their SQL on the connection the callback receives. Helpers at the top check that users,
 * companies and groups exist, and run before the writes that depend on them.
 */
#include "identity/user_admin.hpp"

#include <utility>

#include "core/uuid.hpp"
#include "identity/account_audit.hpp"
#include "identity/accounts.hpp"
#include "identity/admin_guard.hpp"
#include "storage/companies.hpp"
#include "storage/users.hpp"

namespace tallvane::identity {

namespace {

using storage::DomainError;

// NotFound ("User", id) when no account has the id.
storage::Result<void> require_user_row(storage::Connection& conn, std::string_view user_id) {
  // Used where a later UPDATE or DELETE would match no row and still succeed, so that an unknown
  // id becomes an error.
  auto row = conn.query_one("SELECT 1 FROM users WHERE id = ?1", {std::string(user_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::not_found("User", std::string(user_id)));
  return {};
}

// Validation "error.invalid_company_id" when any id names no company.
storage::Result<void> require_known_companies(storage::Connection& conn,
                                              const std::vector<std::string>& company_ids) {
  // Stops at the first unknown id; an empty list passes.
  for (const std::string& company : company_ids) {
    auto known = storage::has_company(conn, company);
    if (!known) return std::unexpected(std::move(known.error()));
    if (!*known) return storage::fail(DomainError::validation("error.invalid_company_id"));
  }
  return {};
}

storage::Result<bool> company_has_group(storage::Connection& conn, const std::string& company,
                                        const std::string& group_id) {
  // Looks up the pair, since a group id is only meaningful together with its company: the same id
  // may occur in two companies.
  auto row =
      conn.query_one("SELECT 1 FROM groups WHERE company_id = ?1 AND id = ?2", {company, group_id});
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

storage::Result<void> add_membership(storage::Connection& conn, const std::string& company,
                                     const std::string& user_id, const std::string& group_id) {
  // OR IGNORE passes over a membership that already exists, so a group named twice in a request is
  // not an error.
  auto added = conn.execute(
      "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)",
      {company, user_id, group_id});
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

storage::Result<std::vector<UserMembership>> user_memberships(storage::Connection& conn,
                                                              const std::string& user_id) {
  // The join needs both company and group id to match, and drops memberships whose group row is
  // gone. Ordering by company after name keeps groups of the same name in a stable order.
  auto rows = conn.query(
      "SELECT DISTINCT ug.group_id, g.name, g.company_id FROM user_groups ug "
      "JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id "
      "WHERE ug.user_id = ?1 ORDER BY g.name, g.company_id",
      {user_id});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<UserMembership> memberships;
  for (const storage::Row& r : *rows) {
    memberships.push_back(UserMembership{r.str(0), r.str(1), r.str(2)});
  }
  return memberships;
}

}  // namespace

storage::Result<std::vector<UserAccountEntry>> list_user_accounts(storage::Connection& conn) {
  // One snapshot: the accounts and their memberships as of one moment.
  auto tx = storage::Tx::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  auto users = c.query(
      "SELECT id, username, display_name, active, created_at, email, totp_enabled "
      "FROM users ORDER BY username");
  if (!users) return std::unexpected(std::move(users.error()));
  std::vector<UserAccountEntry> entries;
  entries.reserve(users->size());
  for (const storage::Row& u : *users) {
    UserAccountEntry entry;
    entry.id = u.str(0);
    // Runs two further queries per account, on the transaction's connection `c` so that they read
    // the same snapshot as the user list.
    auto companies = user_company_ids(c, entry.id);
    if (!companies) return std::unexpected(std::move(companies.error()));
    auto groups = user_memberships(c, entry.id);
    if (!groups) return std::unexpected(std::move(groups.error()));
    entry.username = u.str(1);
    entry.display_name = u.str(2);
    entry.active = u.int64(3) != 0;
    entry.created_at = u.str(4);
    entry.email = u.text(5);
    // A NULL flag counts as second factor off.
    entry.totp_enabled = u.integer(6).value_or(0) != 0;
    entry.companies = std::move(*companies);
    entry.groups = std::move(*groups);
    entries.push_back(std::move(entry));
  }
  // Nothing was written, so there is no commit.
  return entries;
}

storage::Result<std::string> create_user_account(storage::Connection& conn,
                                                 const NewUserAccount& account) {
  const std::string user_id = core::new_uuid_v4();
  // Immediate mode takes SQLite's write lock at the start, so no other writer can remove a company
  // or group between the checks and the inserts.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  // Checked before the first insert, so a bad id is reported as a validation error and not as a
  // failed link.
  if (auto known = require_known_companies(c, account.companies); !known) {
    return std::unexpected(std::move(known.error()));
  }
  if (auto inserted = storage::insert_user(c, {user_id, account.username, account.password_hash,
                                               account.display_name, std::nullopt});
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  for (const std::string& company : account.companies) {
    // A company listed twice is linked once; the second insert is ignored.
    auto linked =
        c.execute("INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, ?2)",
                  {user_id, company});
    if (!linked) return std::unexpected(std::move(linked.error()));
  }
  // A group id comes without its company, so it is tried against each company of the account. If
  // "g1" exists in companies A and B and the account has both, the user joins both groups; with A
  // alone, just the one.
  for (const std::string& group_id : account.group_ids) {
    bool owned = false;
    for (const std::string& company : account.companies) {
      auto has = company_has_group(c, company, group_id);
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) continue;
      owned = true;
      if (auto added = add_membership(c, company, user_id, group_id); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
    // A group found in none of the companies fails the whole creation, and the user row inserted
    // above is not committed. An account without companies can therefore not be given groups.
    if (!owned) return storage::fail(DomainError::validation("error.user.unknown_group"));
  }
  // Written through `c` before the commit, so the audit entry is part of the same transaction as
  // the account.
  audit_account_event(c, kSystemCompany, "create", "user", user_id, account.username);
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return user_id;
}

storage::Result<void> update_user_account(storage::Connection& conn,
                                          const UserAccountChange& change) {
  return run_guarded_change(
      conn, "error.auth.last_admin", [&change](storage::Connection& c) -> storage::Result<void> {
        // Runs even when no field is set, so an empty change to an unknown user is still NotFound.
        if (auto found = require_user_row(c, change.id); !found) return found;
        // Each optional field has its own statement: an unset one leaves its column as it is, and
        // a failure in one returns before the next runs.
        if (change.display_name) {
          auto r = c.execute("UPDATE users SET display_name = ?2 WHERE id = ?1",
                             {change.id, *change.display_name});
          if (!r) return std::unexpected(std::move(r.error()));
        }
        if (change.active) {
          // Deactivating an account can take away an administrator, which is why this function
          // goes through the guard although the other two fields do not affect that.
          auto r = c.execute("UPDATE users SET active = ?2 WHERE id = ?1",
                             {change.id, std::int64_t{*change.active ? 1 : 0}});
          if (!r) return std::unexpected(std::move(r.error()));
        }
        if (change.email) {
          auto r =
              c.execute("UPDATE users SET email = ?2 WHERE id = ?1", {change.id, *change.email});
          if (!r) return std::unexpected(std::move(r.error()));
        }
        return {};
      });
}

storage::Result<void> delete_user_account(storage::Connection& conn, std::string_view user_id) {
  // An owned copy, which the callback captures by reference and binds in both deletes.
  const std::string id(user_id);
  return run_guarded_change(
      conn, "error.auth.last_admin_delete", [&id](storage::Connection& c) -> storage::Result<void> {
        // Without this check, deleting an unknown id would remove nothing and report success.
        if (auto found = require_user_row(c, id); !found) return found;
        // Memberships have no foreign key to the account: removed by hand,
        // so a deleted account leaves no member behind in any group.
        auto memberships = c.execute("DELETE FROM user_groups WHERE user_id = ?1", {id});
        if (!memberships) return std::unexpected(std::move(memberships.error()));
        auto deleted = c.execute("DELETE FROM users WHERE id = ?1", {id});
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        return {};
      });
}

storage::Result<void> set_user_groups(storage::Connection& conn, std::string_view user_id,
                                      std::string_view company_id,
                                      const std::vector<std::string>& group_ids) {
  const std::string user(user_id);
  const std::string company(company_id);
  return run_guarded_change(
      conn, "error.auth.last_admin_demote", [&](storage::Connection& c) -> storage::Result<void> {
        if (auto found = require_user_row(c, user); !found) return found;
        // An empty list for a company that does not exist changes nothing
        // and is no error; any group there needs the company first.
        if (!group_ids.empty()) {
          if (auto known = require_known_companies(c, {company}); !known) return known;
          // The full list is checked before the old memberships are cleared, so an unknown group
          // is reported before any row changes.
          for (const std::string& group_id : group_ids) {
            auto has = company_has_group(c, company, group_id);
            if (!has) return std::unexpected(std::move(has.error()));
            if (!*has) return storage::fail(DomainError::validation("error.user.unknown_group"));
          }
        }
        // Clearing and then adding makes the list a replacement: a user in a and b who is given b
        // and c ends up in b and c. The company filter leaves memberships in other companies
        // alone, and an empty list just clears this one.
        auto cleared = c.execute("DELETE FROM user_groups WHERE company_id = ?1 AND user_id = ?2",
                                 {company, user});
        if (!cleared) return std::unexpected(std::move(cleared.error()));
        for (const std::string& group_id : group_ids) {
          if (auto added = add_membership(c, company, user, group_id); !added) return added;
        }
        return {};
      });
}

storage::Result<void> set_user_companies(storage::Connection& conn, std::string_view user_id,
                                         const std::vector<std::string>& company_ids) {
  const std::string user(user_id);
  return run_guarded_change(conn, "error.auth.last_admin_demote",
                            [&](storage::Connection& c) -> storage::Result<void> {
                              if (auto found = require_user_row(c, user); !found) return found;
                              // An empty list passes this check and goes on to the replacement
                              // with no companies.
                              if (auto known = require_known_companies(c, company_ids); !known)
                                return known;
                              return storage::replace_user_companies(c, user, company_ids);
                            });
}

storage::Result<void> set_user_password(storage::Connection& conn, std::string_view user_id,
                                        std::string_view password_hash,
                                        const std::optional<std::string>& reset_by_admin) {
  const std::string id(user_id);
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  auto changed = c.execute("UPDATE users SET password_hash = ?2 WHERE id = ?1",
                           {id, std::string(password_hash)});
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The update's row count doubles as the existence check, so no separate lookup is needed here.
  if (*changed == 0) return storage::fail(DomainError::not_found("User", id));
  // Ends the user's sessions in the same transaction as the new hash, so the new password is never
  // committed with the old sessions still in place. This includes the session the request came
  // from, if it belongs to this user.
  auto ended = c.execute("DELETE FROM sessions WHERE user_id = ?1", {id});
  if (!ended) return std::unexpected(std::move(ended.error()));
  // An audit entry is written here only for a reset by an administrator; without a name the change
  // leaves none from this function.
  if (reset_by_admin) {
    audit_account_event(c, kSystemCompany, "admin_reset_password", "user", id,
                        "by admin " + *reset_by_admin);
  }
  // The commit's result is the function's result, so a failed commit reaches the caller as an
  // error.
  return tx->commit();
}

}  // namespace tallvane::identity
