/*
 * Builds one router by handing the same object to four registration functions, each adding its own
 * group of routes.
 */
#include "api/routes/settings/settings_router.hpp"

namespace tallvane::api::routes::settings {

http::Router build_settings_router(const SharedState& state) {
  http::Router r;
  add_settings_routes(r, state);
  add_backup_routes(r, state);
  add_restore_routes(r, state);
  add_system_routes(r, state);
  return r;
}

}  // namespace tallvane::api::routes::settings
