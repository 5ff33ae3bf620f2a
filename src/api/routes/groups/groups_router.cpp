/*
 * Binds the paths of the groups API to their handlers, GET for reading and POST for changes, with
 * `with_state` supplying the shared state to each.
 */
#include "api/routes/groups/groups_router.hpp"

#include "api/module.hpp"

namespace tallvane::api::routes::groups {

http::Router build_groups_router(const SharedState& state) {
  http::Router r;
  r.get("/list", with_state(state, list_groups));
  r.get("/get", with_state(state, get_group));
  r.post("/create", with_state(state, create_group));
  r.post("/update", with_state(state, update_group));
  r.post("/delete", with_state(state, delete_group));
  r.post("/set-permissions", with_state(state, set_group_permissions));
  r.post("/add-user", with_state(state, add_group_member));
  r.post("/remove-user", with_state(state, remove_group_member));
  // The catalogue lists what can be granted; `/my-permissions` tells what the caller holds.
  r.get("/permissions", with_state(state, list_permission_catalogue));
  r.get("/my-permissions", with_state(state, get_my_permissions));
  return r;
}

}  // namespace tallvane::api::routes::groups
