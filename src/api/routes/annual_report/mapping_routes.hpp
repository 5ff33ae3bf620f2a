// The handlers that place accounts in sections (list, add, bulk, delete), lay
// out the built-in template, place unplaced accounts automatically and
// suggest reclassifications, and add_annual_report_mapping_routes, which
// mounts them on the annual-report router.
//
// Keys: the list and the suggestions need `report.view`, every write
// `ledger.manage`. Add, bulk (the body's company and every item's own) and
// auto-assign act on the companies their body names, each resolved for the
// caller before anything is read or written; the others on the query's.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::annual_report {

http::Response list_section_accounts(const AppState& state, http::Request& request);
http::Response add_section_account(const AppState& state, http::Request& request);
http::Response bulk_map_section_accounts(const AppState& state, http::Request& request);
http::Response delete_section_account(const AppState& state, http::Request& request);
http::Response apply_annual_report_template(const AppState& state, http::Request& request);
http::Response auto_assign_section_mappings(const AppState& state, http::Request& request);
http::Response suggest_reclassifications(const AppState& state, http::Request& request);

void add_annual_report_mapping_routes(http::Router& router, const SharedState& state);

}  // namespace tallvane::api::routes::annual_report
