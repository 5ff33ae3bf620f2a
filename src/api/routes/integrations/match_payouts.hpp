// POST /match-payouts under /api/v1/integrations: matches the payouts of one
// integration (query `id`, `company_id`) that wait for their bank line
// against the company's imported bank lines and answers {"matched": n}, the
// number turned into drafts. A Stripe integration re-checks its payouts with
// its payout accounts (settings that do not read answer
// `error.integrations.config`); any other its Mollie settlements. Needs
// `integration.manage`.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::integrations {

// Adds POST /match-payouts to the integrations router `r`.
void register_match_payouts_route(http::Router& r, const SharedState& state);

}  // namespace tallvane::api::routes::integrations
