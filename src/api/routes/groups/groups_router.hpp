// The groups API under /api/v1/groups: per company, groups hold permission
// keys of the catalogue and members. Reading: the groups of a company (any
// caller who may use it), one group with its keys and members (`admin.groups`),
// the catalogue, and the caller's own keys. Changes need `admin.groups` in the
// company they change — the body's `company_id`, else the query's, else
// "default", resolved through the request context — and membership changes
// `admin.users` there too. No change may leave the installation without an
// active administrator holding `admin.users` in `default` (identity::AdminGuard); no
// group takes a built-in group's name; only an installation administrator
// adds themselves to a group or sets the keys of a group they belong to.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::groups {

http::Response list_groups(const AppState& state, http::Request& request);
http::Response get_group(const AppState& state, http::Request& request);
http::Response list_permission_catalogue(const AppState& state, http::Request& request);
http::Response get_my_permissions(const AppState& state, http::Request& request);

http::Response create_group(const AppState& state, http::Request& request);
http::Response update_group(const AppState& state, http::Request& request);
http::Response delete_group(const AppState& state, http::Request& request);
http::Response set_group_permissions(const AppState& state, http::Request& request);
http::Response add_group_member(const AppState& state, http::Request& request);
http::Response remove_group_member(const AppState& state, http::Request& request);

http::Router build_groups_router(const SharedState& state);

}  // namespace tallvane::api::routes::groups
