// The audit-file module under /api/v1/xaf: the import of an XAF 3.2 or CLAIR
// audit file into a company and the peek that summarises one without
// storing anything, and the export of a fiscal year as an audit file. The
// import and the peek take the file from the form part named "file" of a
// multipart body the server spooled to a temporary file, and read it there.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api::routes::xaf {

http::Response import_xaf_file(const AppState& state, http::Request& request);
http::Response peek_xaf_file(const AppState& state, http::Request& request);
// GET /export?company_id=&year= (year required): the company's posted
// bookings of the fiscal year as an XAF 3.2 audit file, streamed as a
// download; needs `report.export`, rate limited per client.
http::Response export_xaf_file(const AppState& state, http::Request& request);

// The admission of an upload's head, before a byte of the body is read: the
// import needs `booking.create` in an existing company or `admin.companies`
// for a new one, the peek `booking.create`.
storage::Result<void> admit_xaf_import(const AppState& state, const http::Request& head);
storage::Result<void> admit_xaf_peek(const AppState& state, const http::Request& head);

http::Router build_xaf_router(const SharedState& state);

}  // namespace tallvane::api::routes::xaf
