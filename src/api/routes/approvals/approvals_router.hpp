// The approvals module under /api/v1/approvals: the approval rules of a
// company, the approver's inbox with its counter, the approval history of a
// booking, and the decision. Two route groups, each added by its own file
// (route_groups.hpp).
// Thread-safety: called once while the API router is built.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::approvals {

http::Router build_approvals_router(const SharedState& state);

}  // namespace tallvane::api::routes::approvals
