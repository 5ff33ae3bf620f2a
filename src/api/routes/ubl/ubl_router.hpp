// ubl module under /api/v1/ubl: the UBL invoice (or credit note) of one
// booked sale. GET "" downloads it as an XML file; GET /preview answers
// {"filename", "xml", "size_bytes"}. Query: `id` (the booking number, a
// signed 64-bit whole number) and optional `company_id` ("default").
// Nothing is stored; the document is made afresh on every request.
//
// Keys: `report.export` in the query's company, for sessions and API keys
// alike: the document carries the company's sales and its customer's data.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <string_view>

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::ubl {

inline constexpr std::string_view kUblPermission = "report.export";

http::Router build_ubl_router(const SharedState& state);

}  // namespace tallvane::api::routes::ubl
