// /api/v1/settings: the settings of a company over the installation's
// defaults, the backups (make, list, download, restore, delete, preview,
// restore one company as a scenario), the version and update check, the
// restart, the test e-mail and the country profile. The routes are grouped
// by the file that answers them; each group adds its own routes here.
// Thread-safety: handlers share the state read-only.
#pragma once

#include "api/module.hpp"

namespace tallvane::api::routes::settings {

http::Router build_settings_router(const SharedState& state);

// GET "/", POST "/", GET "/get" (settings_routes.cpp).
void add_settings_routes(http::Router& router, const SharedState& state);
// POST "/backup-now", GET "/backup/list", GET "/backup/download" (backup_routes.cpp).
void add_backup_routes(http::Router& router, const SharedState& state);
// POST "/backup/restore", "/backup/delete", "/backup/restore-from-list",
// "/backup/preview", "/backup/restore-as-scenario" (restore_routes.cpp).
void add_restore_routes(http::Router& router, const SharedState& state);
// GET "/version", "/version-check", "/country-profile"; POST "/restart",
// "/send-test-email" (system_routes.cpp).
void add_system_routes(http::Router& router, const SharedState& state);

}  // namespace tallvane::api::routes::settings
