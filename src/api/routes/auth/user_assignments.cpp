// Where a user may work and with which groups: replacing the memberships in
// one company and replacing the list of companies (which ends the user's
// groups in each company unlinked), each in one transaction that never leaves
// the installation without an administrator, with every group and company
// checked before anything is written.
#include "api/handler_support.hpp"
#include "api/permissions/key_cache.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/user_admin_handlers.hpp"
#include "api/routes/auth/user_admin_records.hpp"
#include "api/routes/auth/user_admin_support.hpp"
#include "identity/user_admin.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;

// {"status": "updated", count_name: count} once `done`; the user's keys
// are checked against his access at every use, and their digests go too, so
// the next use verifies the key again.
storage::Result<Json> assignment_answer(const AppState& state, const std::string& user_id,
                                        storage::Result<void> done, std::string_view count_name,
                                        std::size_t count) {
  if (!done) return std::unexpected(std::move(done.error()));
  if (state.api_keys) state.api_keys->forget_user(user_id);
  Json answer_body = Json::object();
  answer_body["status"] = "updated";
  answer_body[std::string(count_name)] = count;
  return answer_body;
}

storage::Result<Json> replace_user_groups(const AppState& state, const http::Request& request,
                                          const SetUserGroupsBody& body) {
  auto caller = require_user_admin(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto changed = run_user_change(state, [&body](storage::Connection& conn) {
    return identity::set_user_groups(conn, body.user_id, body.company_id, body.groups);
  });
  return assignment_answer(state, body.user_id, std::move(changed), "groups", body.groups.size());
}

storage::Result<Json> replace_user_companies(const AppState& state, const http::Request& request,
                                             const SetCompaniesBody& body) {
  auto caller = require_user_admin(state, request);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // Unlinking a company also ends the user's groups there (its own Admin
  // group gives access by itself), so the guard watches the change.
  auto changed = run_user_change(state, [&body](storage::Connection& conn) {
    return identity::set_user_companies(conn, body.user_id, body.companies);
  });
  return assignment_answer(state, body.user_id, std::move(changed), "companies",
                           body.companies.size());
}

}  // namespace

http::Response set_user_groups(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_SetUserGroupsBody);
  if (!body) return std::move(body.error());
  return answer(replace_user_groups(state, request, *body));
}

http::Response set_user_companies(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_SetCompaniesBody);
  if (!body) return std::move(body.error());
  return answer(replace_user_companies(state, request, *body));
}

}  // namespace tallvane::api::routes::auth
