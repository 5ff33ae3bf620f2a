// reports module — read-only financial reports of one company under
// /api/v1/reports: trial balance, balance sheet, profit and loss, debtors,
// creditors, aging, the comparison of two years, and the annual accounts that
// nest five of them. Every route needs company access and `report.view`.
// A date given in the query narrows the lines: `date` reports up to that day,
// `from`/`to` over that range; without them a report covers the whole fiscal
// year. Amounts are base-currency amounts throughout.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::reports {

http::Router build_reports_router(const SharedState& state);

}  // namespace tallvane::api::routes::reports
