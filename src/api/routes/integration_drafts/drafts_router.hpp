// integration drafts module under /api/v1/integrations/drafts, the review
// queue of proposed bookings: GET / lists drafts (default "pending_review"),
// GET /count counts the queue, GET /get reads one draft with the outside
// service's data and its match reasons, POST /confirm books a draft, POST
// /reject rejects it, POST /update edits its proposal or matched invoice and
// relation.
//
// Company: the query's `company_id` ("default" when absent), resolved for the
// caller before anything is read. Keys: every route needs
// `integration.confirm` — a draft's payload is the outside service's data, so
// the reads are guarded like the decisions. API keys act with their user's
// keys.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <string_view>

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::integration_drafts {

inline constexpr std::string_view kDraftsKey = "integration.confirm";

http::Router build_integration_drafts_router(const SharedState& state);

}  // namespace tallvane::api::routes::integration_drafts
