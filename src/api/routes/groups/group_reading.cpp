/*
 * Answers the read requests on permission groups. The handlers that take a query read it first,
 * then settle the company, and only then load records from `identity` and turn them into JSON with
 * the converters of group_records; the first refusal ends the request. Listing asks for no
 * permission key, while opening one group asks for `admin.groups`. The caller's own keys follow a
 * separate path, because single-user mode has no user to look up.
 */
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
#include "identity/groups.hpp"
#include "storage/permission_catalogue.hpp"

namespace tallvane::api::routes::groups {

namespace {

// `items` starts as an array, so a company without groups answers `{"items": []}` rather than
// null. A storage error is handed back unchanged for `answer` to turn into a response.
storage::Result<core::json::Json> group_list_answer(storage::Connection& conn,
                                                    const std::string& company) {
  auto groups = identity::list_company_groups(conn, company);
  if (!groups) return std::unexpected(std::move(groups.error()));
  core::json::Json items = core::json::Json::array();
  for (const identity::GroupSummary& group : *groups) items.push_back(group_summary_to_json(group));
  core::json::Json body = core::json::Json::object();
  body["items"] = std::move(items);
  return body;
}

}  // namespace

http::Response list_groups(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  // `std::nullopt` means no permission key is demanded here, only a company the caller may use.
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  return answer(group_list_answer(*in->conn, in->company));
}

http::Response get_group(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_GroupIdQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), "admin.groups");
  if (!in) return std::move(in.error());
  // The id comes from `in->in`, since `q` was moved into the scope above.
  auto group = identity::read_company_group(*in->conn, in->company, in->in.id);
  if (!group) return error_response(std::move(group.error()));
  return json_answer(group_details_to_json(*group));
}

// Neither parameter is used: the answer is the same for every caller and belongs to no company.
http::Response list_permission_catalogue(const AppState&, http::Request&) {
  core::json::Json body = core::json::Json::object();
  body["items"] = permission_catalogue_to_json();
  return json_answer(body);
}

http::Response get_my_permissions(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  core::json::Json body = core::json::Json::object();
  // Every catalogue key is held here, in catalogue order. `company_id` is not resolved, and the
  // answer carries `single_user` in place of `user_id`.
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
  // Without a caller the list stays empty, and `user_id` below becomes an empty text.
  if (caller) {
    const auto held = identity::load_user_permissions(*state.db, *company, caller->user_id);
    // Sorted so that the answer does not depend on the order of the loaded collection:
    // `ledger.manage` and `admin.users` come out as `admin.users`, `ledger.manage`.
    keys.assign(held.begin(), held.end());
    std::sort(keys.begin(), keys.end());
  }
  body["permissions"] = keys;
  body["user_id"] = caller ? caller->user_id : std::string();
  return json_answer(body);
}

}  // namespace tallvane::api::routes::groups
