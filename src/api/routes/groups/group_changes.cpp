#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/groups/group_records.hpp"
#include "api/routes/groups/groups_router.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "identity/access.hpp"
#include "identity/admin_guard.hpp"
#include "storage/permission_catalogue.hpp"

namespace tallvane::api::routes::groups {

namespace {

using storage::DomainError;

// Refusal of a change that would leave no active installation administrator.
constexpr std::string_view kLastAdminKey = "error.group.last_admin";

// The company a change works on, checked against the caller with the keys it
// needs there, and a connection.
struct GroupChangeScope {
  std::string company;
  storage::PooledConnection conn;
};

// The body's company when it names one, else the query's, else "default";
// then `admin.groups` there, a session rather than an API key, and, for
// membership changes, `admin.users` too.
template <class Payload>
std::expected<GroupChangeScope, http::Response> open_group_change(const AppState& state,
                                                                  const http::Request& request,
                                                                  const CompanyQuery& query,
                                                                  const Payload& body,
                                                                  bool membership) {
  const std::optional<std::string>& named = body.company_id ? body.company_id : query.company_id;
  auto company = authorise(state, request, view_of(named), "admin.groups");
  if (!company) return std::unexpected(error_response(std::move(company.error())));
  // Groups, their keys and members decide who holds which rights: a leaked
  // key must not hand them out, so only a person's session changes them.
  if (auto person = permissions::refuse_api_key(request); !person) {
    return std::unexpected(error_response(std::move(person.error())));
  }
  if (membership) {
    if (auto ok = permissions::require_permission(state, request, *company, "admin.users"); !ok) {
      return std::unexpected(error_response(std::move(ok.error())));
    }
  }
  auto conn = connection(state);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return GroupChangeScope{std::move(*company), std::move(*conn)};
}

// The query record and then the body record, refusals as their answers.
template <class Payload, class Reader>
std::expected<std::pair<CompanyQuery, Payload>, http::Response> read_group_change(
    const http::Request& request, Reader&& reader) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::unexpected(std::move(q.error()));
  auto body = read_json_body(request, std::forward<Reader>(reader));
  if (!body) return std::unexpected(std::move(body.error()));
  return std::pair<CompanyQuery, Payload>{std::move(*q), std::move(*body)};
}

// The steps every change shares: its records, its company and keys, then
// `run` on a pooled connection, answered as JSON or as its error.
template <class Payload, class Reader, class Run>
http::Response serve_group_change(const AppState& state, http::Request& request, Reader&& reader,
                                  bool membership, Run&& run) {
  auto in = read_group_change<Payload>(request, std::forward<Reader>(reader));
  if (!in) return std::move(in.error());
  auto scope = open_group_change(state, request, in->first, in->second, membership);
  if (!scope) return std::move(scope.error());
  return answer(run(*scope, in->second));
}

// The group id of a new group: "grp_" and 32 lower-case hex digits.
std::string new_group_id() { return "grp_" + core::new_uuid_v4_simple(); }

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

storage::Result<StoredGroup> find_company_group(storage::Connection& conn,
                                                const std::string& company, const std::string& id) {
  auto row = conn.query_one("SELECT name, is_system FROM groups WHERE company_id = ?1 AND id = ?2",
                            {company, id});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::not_found("Group", id));
  return StoredGroup{(**row).str(0), (**row).int64(1) != 0};
}

// The keys a request names, known ones only, in request order.
storage::Result<void> insert_group_keys(storage::Connection& conn, const std::string& company,
                                        const std::string& group_id,
                                        const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (!storage::is_known_permission(key)) continue;
    auto ins = conn.execute(
        "INSERT INTO group_permissions (company_id, group_id, permission_key) VALUES (?1, ?2, ?3)",
        {company, group_id, key});
    if (!ins) return std::unexpected(std::move(ins.error()));
  }
  return {};
}

// Only an installation administrator may widen their own rights: the other
// checks pass in single-user mode, and so does this one.
bool caller_may_change_own_rights(const AppState& state, const http::Request& request,
                                  storage::Connection& conn, std::string_view user_id) {
  if (state.single_user) return true;
  const std::optional<permissions::Caller> caller = permissions::caller_of(state, request);
  if (!caller || caller->user_id != user_id) return true;
  return identity::is_administrator(conn, caller->user_id);
}

// Likewise the keys of a group the caller belongs to in the company.
storage::Result<bool> caller_may_set_group_keys(const AppState& state, const http::Request& request,
                                                storage::Connection& conn,
                                                const std::string& company,
                                                const std::string& group_id) {
  if (state.single_user) return true;
  const std::optional<permissions::Caller> caller = permissions::caller_of(state, request);
  if (!caller) return true;
  auto row = conn.query_one(
      "SELECT 1 FROM user_groups WHERE company_id = ?1 AND user_id = ?2 AND group_id = ?3",
      {company, caller->user_id, group_id});
  if (!row) return std::unexpected(std::move(row.error()));
  return !row->has_value() || identity::is_administrator(conn, caller->user_id);
}

core::json::Json group_status_answer(std::string_view status) {
  core::json::Json body = core::json::Json::object();
  body["status"] = std::string(status);
  return body;
}

storage::Result<core::json::Json> run_create_group(GroupChangeScope& scope,
                                                   const CreatePayload& in) {
  const std::string name(core::trim(in.name));
  if (name.empty()) return storage::fail(DomainError::validation("error.group.name_required"));
  if (is_reserved_group_name(name)) return storage::fail(group_reserved_name());
  const std::string id = new_group_id();
  auto tx = storage::Tx::begin(*scope.conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto ins = scope.conn->execute(
      "INSERT INTO groups (id, company_id, name, description, is_system) "
      "VALUES (?1, ?2, ?3, ?4, 0)",
      {id, scope.company, name, in.description.value_or("")});
  if (!ins) return std::unexpected(std::move(ins.error()));
  if (auto keys = insert_group_keys(*scope.conn, scope.company, id, in.permissions); !keys) {
    return std::unexpected(std::move(keys.error()));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  core::json::Json body = core::json::Json::object();
  body["id"] = id;
  body["status"] = "created";
  return body;
}

storage::Result<core::json::Json> run_update_group(GroupChangeScope& scope,
                                                   const UpdatePayload& in) {
  return identity::run_guarded_change(
      *scope.conn, kLastAdminKey, [&](storage::Connection& c) -> storage::Result<core::json::Json> {
        auto group = find_company_group(c, scope.company, in.id);
        if (!group) return std::unexpected(std::move(group.error()));
        // Sending a group's own name back changes nothing, built-in or not.
        if (in.name && *in.name != group->name && is_reserved_group_name(*in.name)) {
          return storage::fail(group_reserved_name());
        }
        auto upd = c.execute(
            "UPDATE groups SET name = COALESCE(?1, name), description = COALESCE(?2, description), "
            "updated_at = datetime('now') WHERE company_id = ?3 AND id = ?4",
            {in.name ? storage::Value(*in.name) : storage::Value(storage::Null{}),
             in.description ? storage::Value(*in.description) : storage::Value(storage::Null{}),
             scope.company, in.id});
        if (!upd) return std::unexpected(std::move(upd.error()));
        return group_status_answer("updated");
      });
}

storage::Result<core::json::Json> run_delete_group(GroupChangeScope& scope, const IdPayload& in) {
  return identity::run_guarded_change(
      *scope.conn, kLastAdminKey, [&](storage::Connection& c) -> storage::Result<core::json::Json> {
        auto group = find_company_group(c, scope.company, in.id);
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
          auto del = c.execute(sql, {scope.company, in.id});
          if (!del) return std::unexpected(std::move(del.error()));
        }
        return group_status_answer("deleted");
      });
}

storage::Result<core::json::Json> run_set_group_permissions(const AppState& state,
                                                            const http::Request& request,
                                                            GroupChangeScope& scope,
                                                            const SetPermissionsPayload& in) {
  return identity::run_guarded_change(
      *scope.conn, kLastAdminKey, [&](storage::Connection& c) -> storage::Result<core::json::Json> {
        if (auto group = find_company_group(c, scope.company, in.group_id); !group) {
          return std::unexpected(std::move(group.error()));
        }
        auto allowed = caller_may_set_group_keys(state, request, c, scope.company, in.group_id);
        if (!allowed) return std::unexpected(std::move(allowed.error()));
        if (!*allowed) return storage::fail(group_permission_denied());
        auto del =
            c.execute("DELETE FROM group_permissions WHERE company_id = ?1 AND group_id = ?2",
                      {scope.company, in.group_id});
        if (!del) return std::unexpected(std::move(del.error()));
        if (auto keys = insert_group_keys(c, scope.company, in.group_id, in.permissions); !keys) {
          return std::unexpected(std::move(keys.error()));
        }
        core::json::Json body = group_status_answer("updated");
        body["count"] = static_cast<std::int64_t>(in.permissions.size());
        return body;
      });
}

storage::Result<core::json::Json> run_add_group_member(const AppState& state,
                                                       const http::Request& request,
                                                       GroupChangeScope& scope,
                                                       const UserGroupPayload& in) {
  if (!caller_may_change_own_rights(state, request, *scope.conn, in.user_id)) {
    return storage::fail(group_permission_denied());
  }
  auto tx = storage::Tx::begin(*scope.conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto group = find_company_group(*scope.conn, scope.company, in.group_id); !group) {
    return std::unexpected(std::move(group.error()));
  }
  auto user = scope.conn->query_one("SELECT 1 FROM users WHERE id = ?1", {in.user_id});
  if (!user) return std::unexpected(std::move(user.error()));
  if (!*user) return storage::fail(DomainError::not_found("User", in.user_id));
  auto ins = scope.conn->execute(
      "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)",
      {scope.company, in.user_id, in.group_id});
  if (!ins) return std::unexpected(std::move(ins.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return group_status_answer("added");
}

storage::Result<core::json::Json> run_remove_group_member(GroupChangeScope& scope,
                                                          const UserGroupPayload& in) {
  return identity::run_guarded_change(
      *scope.conn, kLastAdminKey, [&](storage::Connection& c) -> storage::Result<core::json::Json> {
        if (auto group = find_company_group(c, scope.company, in.group_id); !group) {
          return std::unexpected(std::move(group.error()));
        }
        auto del = c.execute(
            "DELETE FROM user_groups WHERE company_id = ?1 AND user_id = ?2 AND group_id = ?3",
            {scope.company, in.user_id, in.group_id});
        if (!del) return std::unexpected(std::move(del.error()));
        return group_status_answer("removed");
      });
}

}  // namespace

http::Response create_group(const AppState& state, http::Request& request) {
  return serve_group_change<CreatePayload>(state, request, read_CreatePayload, false,
                                           [](GroupChangeScope& scope, const CreatePayload& body) {
                                             return run_create_group(scope, body);
                                           });
}

http::Response update_group(const AppState& state, http::Request& request) {
  return serve_group_change<UpdatePayload>(state, request, read_UpdatePayload, false,
                                           [](GroupChangeScope& scope, const UpdatePayload& body) {
                                             return run_update_group(scope, body);
                                           });
}

http::Response delete_group(const AppState& state, http::Request& request) {
  return serve_group_change<IdPayload>(
      state, request, read_IdPayload, false,
      [](GroupChangeScope& scope, const IdPayload& body) { return run_delete_group(scope, body); });
}

http::Response set_group_permissions(const AppState& state, http::Request& request) {
  return serve_group_change<SetPermissionsPayload>(
      state, request, read_SetPermissionsPayload, false,
      [&](GroupChangeScope& scope, const SetPermissionsPayload& body) {
        return run_set_group_permissions(state, request, scope, body);
      });
}

http::Response add_group_member(const AppState& state, http::Request& request) {
  return serve_group_change<UserGroupPayload>(
      state, request, read_UserGroupPayload, true,
      [&](GroupChangeScope& scope, const UserGroupPayload& body) {
        return run_add_group_member(state, request, scope, body);
      });
}

http::Response remove_group_member(const AppState& state, http::Request& request) {
  return serve_group_change<UserGroupPayload>(
      state, request, read_UserGroupPayload, true,
      [](GroupChangeScope& scope, const UserGroupPayload& body) {
        return run_remove_group_member(scope, body);
      });
}

}  // namespace tallvane::api::routes::groups
