// The request half of the approvals module: the approver's inbox with its
// counter badge, the approval history of one booking, and the decision on a
// request (which releases a held booking or carries out a held change).
// Thread-safety: stateless handlers over the shared pool.
#pragma once

#include <cstdint>
#include <map>

#include "api/app_state.hpp"
#include "core/decimal.hpp"
#include "core/json_write.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/db.hpp"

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

// The sums of the Debit lines of the bookings in an inbox, by booking
// number: in the booking's own currency, and in the books' currency (what
// the approval limits compare).
struct InboxTotals {
  std::map<std::int64_t, core::Decimal> own;
  std::map<std::int64_t, core::Decimal> base;
};

// One row of the inbox query as an inbox item, with the booking's currency
// and its debit totals from `totals`.
core::json::Json pending_approval_row_to_json(const storage::Row& row, const InboxTotals& totals);
// The rows of the history query as history items, in row order.
core::json::Json transaction_approval_row_to_json(const std::vector<storage::Row>& rows);

}  // namespace tallvane::api::routes::approvals
