// PSD2 consent routes of the integrations module, below its prefix:
// POST /psd2/start-consent (key `integration.manage` in the body's company)
// records a pending consent and answers {"consent_id", "authorize_url"};
// GET /psd2/callback, a public path the aggregator sends the browser back to,
// completes or fails the consent and always answers 303 to
// "/integraties.html?psd2=<key>" (a query without `state` is the reader's
// 400). The state is the only link to a company; it is never logged.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::integrations {

// Adds the two routes to the integrations router `r`.
void add_psd2_routes(http::Router& r, const SharedState& state);

}  // namespace tallvane::api::routes::integrations
