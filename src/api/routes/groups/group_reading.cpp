#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/groups/group_records.hpp"
#include "api/routes/groups/groups_router.hpp"
#include "identity/access.hpp"
#include "storage/permission_catalogue.hpp"

namespace tallvane::api::routes::groups {

namespace {

// Built-in groups first, then by name in byte order; both counts in the one
// statement.
constexpr std::string_view kGroupListSql =
    "SELECT g.id, g.name, g.description, g.is_system, g.created_at, "
    "(SELECT COUNT(*) FROM user_groups ug WHERE ug.company_id = g.company_id "
    " AND ug.group_id = g.id) AS member_count, "
    "(SELECT COUNT(*) FROM group_permissions gp WHERE gp.company_id = g.company_id "
    " AND gp.group_id = g.id) AS perm_count "
    "FROM groups g WHERE g.company_id = ?1 ORDER BY g.is_system DESC, g.name ASC";

storage::Result<core::json::Json> read_group_list(storage::Connection& conn,
                                                  const std::string& company) {
  auto rows = conn.query(kGroupListSql, {company});
  if (!rows) return std::unexpected(std::move(rows.error()));
  core::json::Json items = core::json::Json::array();
  for (const storage::Row& row : *rows) items.push_back(group_row_to_json(row));
  core::json::Json body = core::json::Json::object();
  body["items"] = std::move(items);
  return body;
}

storage::Result<core::json::Json> read_group_details(storage::Connection& conn,
                                                     const std::string& company,
                                                     const std::string& id) {
  auto found = conn.query_one(
      "SELECT id, name, description, is_system, created_at FROM groups "
      "WHERE company_id = ?1 AND id = ?2",
      {company, id});
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return storage::fail(storage::DomainError::not_found("Group", id));
  const storage::Row& row = **found;

  core::json::Json keys = core::json::Json::array();
  auto kept = conn.for_each(
      "SELECT permission_key FROM group_permissions WHERE company_id = ?1 AND group_id = ?2",
      {company, id}, [&](const storage::Row& r) {
        keys.push_back(r.str(0));
        return true;
      });
  if (!kept) return std::unexpected(std::move(kept.error()));

  core::json::Json members = core::json::Json::array();
  auto listed = conn.for_each(
      "SELECT u.id, u.username, u.display_name FROM user_groups ug "
      "JOIN users u ON u.id = ug.user_id "
      "WHERE ug.company_id = ?1 AND ug.group_id = ?2 ORDER BY u.display_name",
      {company, id}, [&](const storage::Row& r) {
        members.push_back(group_member_row_to_json(r));
        return true;
      });
  if (!listed) return std::unexpected(std::move(listed.error()));

  core::json::Json body = core::json::Json::object();
  body["id"] = row.str(0);
  body["name"] = row.str(1);
  body["description"] = row.text(2).value_or("");
  body["is_system"] = row.integer(3).value_or(0) != 0;
  body["created_at"] = row.str(4);
  body["permissions"] = std::move(keys);
  body["members"] = std::move(members);
  return body;
}

}  // namespace

http::Response list_groups(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  return answer(read_group_list(*in->conn, in->company));
}

http::Response get_group(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_GroupIdQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), "admin.groups");
  if (!in) return std::move(in.error());
  return answer(read_group_details(*in->conn, in->company, in->in.id));
}

http::Response list_permission_catalogue(const AppState&, http::Request&) {
  core::json::Json body = core::json::Json::object();
  body["items"] = permission_catalogue_to_json();
  return json_answer(body);
}

http::Response get_my_permissions(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  core::json::Json body = core::json::Json::object();
  if (state.single_user) {
    core::json::Json keys = core::json::Json::array();
    for (const storage::PermissionDef& def : storage::ALL_PERMISSIONS) {
      keys.push_back(std::string(def.key));
    }
    body["permissions"] = std::move(keys);
    body["single_user"] = true;
    return json_answer(body);
  }
  auto company = resolve_request_context(state, request, view_of(q->company_id));
  if (!company) return error_response(std::move(company.error()));
  // The caller as the permission checks see him: a session's user, or an API
  // key's user, whose keys the key acts with in its company.
  const std::optional<permissions::Caller> caller = permissions::caller_of(state, request);
  std::vector<std::string> keys;
  if (caller) {
    const auto held = identity::load_user_permissions(*state.db, *company, caller->user_id);
    keys.assign(held.begin(), held.end());
    std::sort(keys.begin(), keys.end());
  }
  body["permissions"] = keys;
  body["user_id"] = caller ? caller->user_id : std::string();
  return json_answer(body);
}

}  // namespace tallvane::api::routes::groups
