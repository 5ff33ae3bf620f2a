// The recap under /api/v1/recap: what happened in a company since the caller
// last dismissed it. One marker per user and company (`user_recap_state`),
// owned by the user the request was authenticated as (a session's or an API
// key's user), never shared and never taken from another company. The first
// request creates the marker and shows nothing; only a dismissal moves it.
// Times are SQLite `datetime('now')` texts (UTC, to the second) on both sides
// of every comparison, so a change in the marker's own second is not news.
// Every route needs company access and `report.view`.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::recap {

// Changes listed at most; the count of other changes covers all of them.
inline constexpr std::int64_t kRecapChangesListed = 100;

// One count statement (?1 company, ?2 marker text) run to its number; a failed
// count is logged and counts as zero, so one broken table leaves only its own
// item out of the recap.
std::int64_t count_since(storage::Connection& conn, std::string_view sql,
                         std::string_view company_id, std::string_view marker);

http::Response get_recap(const AppState& state, http::Request& request);
http::Response list_recap_changes(const AppState& state, http::Request& request);
http::Response mark_recap_seen(const AppState& state, http::Request& request);

http::Router build_recap_router(const SharedState& state);

}  // namespace tallvane::api::routes::recap
