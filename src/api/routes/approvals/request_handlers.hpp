// The request half of the approvals module: the approver's inbox with its
// counter badge, the approval history of one booking, and the decision on a
// request (which releases a held booking or carries out a held change).
// Thread-safety: stateless handlers over the shared pool.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::approvals {

// GET /pending: the pending requests of the company whose required group the
// caller belongs to, oldest first.
http::Response list_pending_approvals(const AppState& state, http::Request& request);
// GET /pending-count: {"count", "in_app"} for the sidebar badge.
http::Response count_pending_approvals(const AppState& state, http::Request& request);
// GET /for-transaction: every request ever made on one booking (number 0:
// on held changes of master data), for callers holding booking.approve or
// report.view.
http::Response list_transaction_approvals(const AppState& state, http::Request& request);
// POST /decide: approve or reject one pending request.
http::Response decide_approval_request(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::approvals
