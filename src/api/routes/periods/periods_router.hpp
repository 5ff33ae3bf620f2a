// periods module — the monthly fiscal periods of a company under
// /api/v1/periods: list one year's periods, make sure the twelve exist, close
// one period and run its follow-ups (see period_close_followups.hpp), whose
// outcome is reported and never undoes the close. Changes need `ledger.manage`.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::periods {

http::Router build_periods_router(const SharedState& state);

}  // namespace tallvane::api::routes::periods
