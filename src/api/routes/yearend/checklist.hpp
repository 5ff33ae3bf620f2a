// year-end checklist — the nine preparation steps of a fiscal year's close:
// the human confirmation per company, year and step (ticked, not applicable,
// notes) kept in `year_end_checklist`, and for six steps an automatic figure
// computed live from the other tables at every read. A figure whose query
// fails is unknown: its verdict is null, never "done".
// Ticking a step needs company access and `booking.review` there.
// Thread-safety: stateless; any handler thread may run it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "companies/year_end_checklist.hpp"
#include "core/json_write.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::yearend {

// The nine step objects in list order, from the stored entries (by step key)
// and the figures.
core::json::Json checklist_steps(const tallvane::companies::ChecklistEntries& entries,
                                 const tallvane::companies::ChecklistFigures& figures);

http::Response get_year_end_checklist(const AppState& state, http::Request& request);
http::Response update_year_end_checklist_step(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::yearend
