// User accounts as the administrator sees them: the list with companies and
// memberships, and creating, changing and deleting accounts. Creation writes
// the account, its companies and its memberships in one transaction, and
// deactivation and deletion never leave the installation without an
// administrator.
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/user_admin_handlers.hpp"
#include "api/routes/auth/user_admin_records.hpp"
#include "api/routes/auth/user_admin_support.hpp"
#include "core/uuid.hpp"
#include "identity/accounts.hpp"
#include "storage/settings.hpp"
#include "storage/users.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

// The membership entries of one user, by group name.
storage::Result<Json> user_group_entries(storage::Connection& conn, const std::string& user_id) {
  auto rows = conn.query(
      "SELECT DISTINCT ug.group_id, g.name, g.company_id FROM user_groups ug "
      "JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id "
      "WHERE ug.user_id = ?1 ORDER BY g.name, g.company_id",
      {user_id});
  if (!rows) return std::unexpected(std::move(rows.error()));
  Json entries = Json::array();
  for (const storage::Row& r : *rows) {
    Json entry = Json::object();
    entry["id"] = r.str(0);
    entry["name"] = r.str(1);
    entry["company_id"] = r.str(2);
    entries.push_back(std::move(entry));
  }
  return entries;
}

storage::Result<Json> list_user_entries(const AppState& state) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // One snapshot: the accounts and their memberships as of one moment.
  auto tx = storage::Tx::begin(**conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  auto users = c.query(
      "SELECT id, username, display_name, active, created_at, email, totp_enabled "
      "FROM users ORDER BY username");
  if (!users) return std::unexpected(std::move(users.error()));
  Json items = Json::array();
  for (const storage::Row& u : *users) {
    const std::string id = u.str(0);
    auto companies = identity::user_company_ids(c, id);
    if (!companies) return std::unexpected(std::move(companies.error()));
    auto groups = user_group_entries(c, id);
    if (!groups) return std::unexpected(std::move(groups.error()));
    Json entry = Json::object();
    entry["id"] = id;
    entry["username"] = u.str(1);
    entry["display_name"] = u.str(2);
    entry["active"] = u.int64(3) != 0;
    entry["created_at"] = u.str(4);
    core::json::set_or_null(entry, "email", u.text(5));
    entry["totp_enabled"] = u.integer(6).value_or(0) != 0;
    entry["companies"] = std::move(*companies);
    entry["groups"] = std::move(*groups);
    items.push_back(std::move(entry));
  }
  Json body = Json::object();
  body["items"] = std::move(items);
  return body;
}

// Each group id is given in every listed company that has a group with that
// id; an id that none of them has is refused.
storage::Result<void> add_created_memberships(storage::Connection& conn, const std::string& user_id,
                                              const std::vector<std::string>& companies,
                                              const std::vector<std::string>& group_ids) {
  for (const std::string& group_id : group_ids) {
    bool owned = false;
    for (const std::string& company : companies) {
      auto has = conn.query_one("SELECT 1 FROM groups WHERE company_id = ?1 AND id = ?2",
                                {company, group_id});
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) continue;
      owned = true;
      auto added = conn.execute(
          "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)",
          {company, user_id, group_id});
      if (!added) return std::unexpected(std::move(added.error()));
    }
    if (!owned) return storage::fail(DomainError::validation("error.user.unknown_group"));
  }
  return {};
}

storage::Result<Json> create_account(const AppState& state, const http::Request& request,
                                     const CreateUserBody& body) {
  auto caller = require_user_admin(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  if (body.groups.empty()) {
    return storage::fail(DomainError::validation("error.user.groups_required"));
  }
  if (auto ok = identity::require_password_length(body.password); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const std::vector<std::string> companies =
      body.companies ? *body.companies
                     : std::vector<std::string>{std::string(storage::kDefaultCompany)};
  // Hashing takes tens of milliseconds: done before a connection is held.
  auto hash = identity::hash_password(body.password);
  if (!hash) return std::unexpected(std::move(hash.error()));
  const std::string user_id = core::new_uuid_v4();

  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  if (auto known = require_known_companies(c, companies); !known) {
    return std::unexpected(std::move(known.error()));
  }
  if (auto inserted =
          storage::insert_user(c, {user_id, body.username, *hash, body.display_name, std::nullopt});
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  for (const std::string& company : companies) {
    auto linked =
        c.execute("INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, ?2)",
                  {user_id, company});
    if (!linked) return std::unexpected(std::move(linked.error()));
  }
  if (auto added = add_created_memberships(c, user_id, companies, body.groups); !added) {
    return std::unexpected(std::move(added.error()));
  }
  identity::audit_account_event(c, identity::kSystemCompany, "create", "user", user_id,
                                body.username);
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  Json answer_body = Json::object();
  answer_body["status"] = "created";
  answer_body["id"] = user_id;
  return answer_body;
}

storage::Result<Json> update_account(const AppState& state, const http::Request& request,
                                     const UpdateUserBody& body) {
  auto caller = require_user_admin(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  return run_guarded_user_change(
      state, "error.auth.last_admin", [&body](storage::Connection& c) -> storage::Result<Json> {
        if (auto found = require_user_row(c, body.id); !found) {
          return std::unexpected(std::move(found.error()));
        }
        if (body.display_name) {
          auto r = c.execute("UPDATE users SET display_name = ?2 WHERE id = ?1",
                             {body.id, *body.display_name});
          if (!r) return std::unexpected(std::move(r.error()));
        }
        if (body.active) {
          auto r = c.execute("UPDATE users SET active = ?2 WHERE id = ?1",
                             {body.id, std::int64_t{*body.active ? 1 : 0}});
          if (!r) return std::unexpected(std::move(r.error()));
        }
        if (body.email) {
          auto r = c.execute("UPDATE users SET email = ?2 WHERE id = ?1", {body.id, *body.email});
          if (!r) return std::unexpected(std::move(r.error()));
        }
        Json answer_body = Json::object();
        answer_body["status"] = "updated";
        return answer_body;
      });
}

storage::Result<Json> delete_account(const AppState& state, const http::Request& request,
                                     const std::string& user_id) {
  auto caller = require_user_admin(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  return run_guarded_user_change(
      state, "error.auth.last_admin_delete",
      [&user_id](storage::Connection& c) -> storage::Result<Json> {
        if (auto found = require_user_row(c, user_id); !found) {
          return std::unexpected(std::move(found.error()));
        }
        // Memberships have no foreign key to the account: removed by hand,
        // so a deleted account leaves no member behind in any group.
        auto memberships = c.execute("DELETE FROM user_groups WHERE user_id = ?1", {user_id});
        if (!memberships) return std::unexpected(std::move(memberships.error()));
        auto deleted = c.execute("DELETE FROM users WHERE id = ?1", {user_id});
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        Json answer_body = Json::object();
        answer_body["status"] = "deleted";
        return answer_body;
      });
}

}  // namespace

http::Response list_users(const AppState& state, http::Request& request) {
  // The company is the frame's (its access check); the list is installation-wide.
  auto query = read_query_record(request, read_CompanyQuery);
  if (!query) return std::move(query.error());
  auto caller = require_user_admin(state, request);
  if (!caller) return error_response(std::move(caller.error()));
  return answer(list_user_entries(state));
}

http::Response create_user(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_CreateUserBody);
  if (!body) return std::move(body.error());
  return answer(create_account(state, request, *body));
}

http::Response update_user(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_UpdateUserBody);
  if (!body) return std::move(body.error());
  return answer(update_account(state, request, *body));
}

http::Response delete_user(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_IdQuery);
  if (!query) return std::move(query.error());
  return answer(delete_account(state, request, query->id.value_or("")));
}

}  // namespace tallvane::api::routes::auth
