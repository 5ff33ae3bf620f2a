#include "api/admission/long_requests.hpp"

#include "api/route_patterns.hpp"
#include "api/router.hpp"

namespace tallvane::api {

namespace {

// Copies of a whole company, the exports and backups, the imports and
// restores.
constexpr RoutePattern kLongRoutes[] = {
    {"", "/api/v1/exports/", true},
    {"POST", "/api/v1/imports/", true},
    {"POST", "/api/v1/scenarios"},
    {"GET", "/api/v1/xaf/export"},
    {"POST", "/api/v1/settings/backup-now"},
    {"GET", "/api/v1/settings/backup/download"},
    {"GET", "/api/v1/companies/backup"},
    {"GET", "/api/v1/companies/backup-sql"},
    {"POST", "/api/v1/settings/backup/restore-from-list"},
    {"POST", "/api/v1/settings/backup/restore-as-scenario"},
    {"POST", "/api/v1/settings/backup/preview"},
    {"POST", "/api/v1/demo/seed"},
};

}  // namespace

bool is_long_request(std::string_view method, std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Every upload spooled to a file (a restore, a statement, an audit file, a
  // client's files) runs as long as its body takes to come.
  if (api_spooled_body(method, path)) return true;
  return matches_route(kLongRoutes, method, path);
}

}  // namespace tallvane::api
