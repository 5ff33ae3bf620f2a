// integrations module under /api/v1/integrations: GET / lists a company's
// integrations, POST / creates one, GET /get reads one, POST /update changes
// it, POST /delete removes it, POST /test checks its connection, POST /sync
// runs a sync now, GET /runs lists its last sync runs; GET /providers and GET /catalog tell the
// set-up screens which services can be connected.
//
// Keys: every route needs `integration.manage` in the request's company
// (reads too: settings and run errors are no business of a client or a
// read-only user); an API key acts with its user's keys. Failures of the
// integration framework answer 400 `error.integrations.<kind>`, the detail
// only logged; a sync or delete while another sync holds the integration
// answers 409 `error.integrations.sync_in_progress`.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "http/router.hpp"
#include "integrations/error.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api::routes::integrations {

inline constexpr std::string_view kIntegrationManageKey = "integration.manage";

// The framework's error as the API answers it: logged with its detail, then
// the coded validation error of its kind (400, no parameters).
storage::DomainError integration_error_to_api(
    const tallvane::integrations::IntegrationError& error);

// One audit row "integration.<verb>" for the integration `entity_id`; a
// failure is ignored (the change stands).
void write_integration_audit(storage::Connection& conn, std::string_view company,
                             std::string_view verb, std::string_view entity_id,
                             std::optional<std::string> details);

// The routes of this module on `r` (paths below the prefix). The PSD2 and
// payout-matching routes register beside them with functions of their own.
void add_integration_routes(http::Router& r, const SharedState& state);

http::Router build_integrations_router(const SharedState& state);

}  // namespace tallvane::api::routes::integrations
