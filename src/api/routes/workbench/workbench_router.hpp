// workbench module under /api/v1/workbench: POST /bulk-workflow sets one
// workflow status on many client companies, POST /bulk-jaarrekening answers
// the annual reports of up to 50 companies as one ZIP archive with
// `_summary.json`.
//
// Keys: as the single-company workflow change, `booking.review` in company
// `default` (where the accountants' rights live) and access to every listed
// company; the reports also need `report.export` in every listed company that
// exists. The first refusal ends the request before anything is done.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <string_view>

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::workbench {

inline constexpr std::string_view kWorkbenchKey = "booking.review";
inline constexpr std::string_view kWorkbenchExportKey = "report.export";

http::Router build_workbench_router(const SharedState& state);

}  // namespace tallvane::api::routes::workbench
