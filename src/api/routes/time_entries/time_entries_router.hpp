// time entries module under /api/v1/time-entries: GET / lists a company's
// entries (filters `from`, `to`, `action`, `limit`), GET /summary sums the
// minutes per action, POST / records an entry, DELETE /:id removes one.
//
// Company: the query's `company_id`, for the creation the body's, resolved for
// the caller before anything is read or written. Key: `booking.review` in
// that company for reads and writes alike: the registration is the office's,
// not the client's.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <string_view>

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::time_entries {

inline constexpr std::string_view kTimeEntriesKey = "booking.review";

http::Router build_time_entries_router(const SharedState& state);

}  // namespace tallvane::api::routes::time_entries
