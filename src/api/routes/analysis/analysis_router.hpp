// analysis module under /api/v1/analysis: a company's dimensions (GET/POST
// /dimensions, POST /dimensions/update and /dimensions/delete), their values
// (GET/POST /values, POST /values/update and /values/delete, GET /usage), and
// the tags on booking lines (POST /lines/tag, /lines/tag-batch, /lines/untag;
// GET /lines and /lines/by-transaction).
//
// Company: a GET acts on the query's `company_id`; a POST on the body's,
// else the query's, resolved for the caller before anything is read or
// written ("default" when neither names one). Keys: dimension and value
// writes need `analysis.manage`, tagging and untagging `booking.update`, in
// that company; the reads need no key.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <string_view>

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::analysis {

inline constexpr std::string_view kAnalysisManageKey = "analysis.manage";
inline constexpr std::string_view kAnalysisTagKey = "booking.update";

http::Router build_analysis_router(const SharedState& state);

}  // namespace tallvane::api::routes::analysis
