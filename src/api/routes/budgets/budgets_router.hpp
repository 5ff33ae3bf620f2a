// budgets module under /api/v1/budgets: GET / lists a year's lines, POST /
// saves one line, POST /bulk a whole grid, DELETE /delete removes one line,
// GET /variance compares budget and actuals, POST /copy-from copies a year
// into another, POST /send-alerts mails (or with dry_run previews) the
// accounts over their year-to-date budget.
//
// Company: a GET or DELETE acts on the query's `company_id`, a POST on the
// body's, resolved for the caller before anything is read or written. Keys:
// writes need `ledger.manage`, reads `report.view`; the alert `report.export`,
// and a `to` of the caller's own choosing also `admin.settings`.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <string_view>

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::budgets {

inline constexpr std::string_view kBudgetWriteKey = "ledger.manage";
inline constexpr std::string_view kBudgetReadKey = "report.view";

http::Router build_budgets_router(const SharedState& state);

}  // namespace tallvane::api::routes::budgets
