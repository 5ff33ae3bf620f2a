// bulk_edit module — one change to many booked lines under /api/v1/bulk-edit:
// POST /preview (counts and a sample, nothing written) and POST /apply (the
// change, whole or not at all), both with the body {company_id, filter,
// action} and the key `booking.update`. The body may carry a document of the
// documents store's size, Base64-encoded, so both routes take bodies up to
// that size, admitted before they are read.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api::routes::bulk_edit {

http::Router build_bulk_edit_router(const SharedState& state);

// Admission of a preview or apply body before it is read: `booking.update` in the
// company the query names ("default" when none).
storage::Result<void> admit_bulk_edit_body(const AppState& state, const http::Request& head);

}  // namespace tallvane::api::routes::bulk_edit
