/*
 * Makes the two database exports. Both handlers follow one order: permission, a place among the
 * exports, a connection, the content, then the attachment. A caller without the key is turned away
 * before taking a place that others could use.
 */
#include "api/routes/companies/database_download.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "backup/database_snapshot.hpp"
#include "core/timestamp.hpp"

namespace tallvane::api::routes::companies {

namespace {

// The name is put between the quotes as it stands, so it must hold no quote or line break; both
// callers build it from fixed text and a time stamp.
http::Response download(std::string body, std::string_view content_type, std::string name) {
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", content_type);
  r.headers.set("content-disposition", "attachment; filename=\"" + name + "\"");
  r.body = std::move(body);
  return r;
}

// Local time to the second, so names sort by time: 5 March 2024, 14:07:09 gives 20240305-140709.
std::string file_stamp(const AppState& state) {
  return core::format_civil(state.clock->local_now(), "%Y%m%d-%H%M%S");
}

}  // namespace

http::Response download_backup(const AppState& state, http::Request& request) {
  if (auto ok = permissions::require_session_permission(state, request, "admin.settings"); !ok) {
    return error_response(std::move(ok.error()));
  }
  // The whole database is read into memory: one of the few export places.
  auto place = enter_export_build(state, request);
  // The place is a local of the handler and so lives until the answer has been built.
  if (!place) return std::move(place.error());
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  auto bytes = tallvane::backup::database_snapshot(**conn);
  if (!bytes) return error_response(std::move(bytes.error()));
  return download(std::move(*bytes), "application/x-sqlite3",
                  "tallvane-backup-" + file_stamp(state) + ".db");
}

http::Response download_backup_sql(const AppState& state, http::Request& request) {
  if (auto ok = permissions::require_session_permission(state, request, "admin.settings"); !ok) {
    return error_response(std::move(ok.error()));
  }
  // The whole database is read into memory: one of the few export places.
  auto place = enter_export_build(state, request);
  if (!place) return std::move(place.error());
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  // The dump gets a time read before it is built, the file name one read afterwards, so the two
  // may differ.
  auto text = tallvane::backup::sql_dump(**conn, state.clock->local_now());
  if (!text) return error_response(std::move(text.error()));
  return download(std::move(*text), "application/sql; charset=utf-8",
                  "tallvane-backup-" + file_stamp(state) + ".sql");
}

}  // namespace tallvane::api::routes::companies
