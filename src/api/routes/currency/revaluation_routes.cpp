// GET /revalue/preview and POST /revalue/apply of the currency module: the
// revaluation of a company's open foreign-currency items for one period,
// shown (report.view) or booked (booking.create).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/currency/route_groups.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "currency/revaluation_posting.hpp"
#include "storage/records/paging.hpp"

namespace tallvane::api::routes::currency {

namespace {

// Both routes read this record from the query string, the POST too: applying a revaluation takes
// no request body.
struct RevaluationQuery {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  std::uint8_t period = 0;
  std::optional<std::string> as_of;
};

// A missing `year` or `period` is an error, while `company_id` and `as_of` may be left out. No
// range is checked here: both handlers pass year and period on to the currency component exactly
// as they were read.
core::query::Result<RevaluationQuery> read_revaluation_query(std::string_view raw) {
  RevaluationQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("year", q.year);
  r.required("period", q.period);
  r.optional("as_of", q.as_of);
  return r.read(raw, q);
}

// Amounts are written as decimal text rather than JSON numbers, so no client has to pass them
// through binary floating point. An item without a relation or invoice keeps both members, with
// null as their value.
core::json::Json revaluation_item_to_json(const tallvane::currency::RevaluationItem& item) {
  core::json::Json j = core::json::Json::object();
  j["account_id"] = item.account_id;
  core::json::set_or_null(j, "relation_id", item.relation_id);
  core::json::set_or_null(j, "invoice_ref", item.invoice_ref);
  j["currency"] = item.currency;
  j["original_amount"] = item.original_amount.to_string();
  j["historical_base"] = item.historical_base.to_string();
  j["current_base"] = item.current_base.to_string();
  j["delta"] = item.delta.to_string();
  return j;
}

http::Response preview_revaluation(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_revaluation_query);
  if (!q) return std::move(q.error());
  // The permission is checked before the handler takes its own connection, and the company it
  // yields, not the one named in the query, is used from here on.
  auto company = authorise(state, request, view_of(q->company_id), "report.view");
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto preview =
      tallvane::currency::preview_revaluation(**conn, *company, q->year, q->period, q->as_of);
  if (!preview) return error_response(std::move(preview.error()));
  core::json::Json listed = core::json::Json::array();
  for (const tallvane::currency::RevaluationItem& item : preview->items) {
    listed.push_back(revaluation_item_to_json(item));
  }
  core::json::Json out = core::json::Json::object();
  // The date is taken from the preview because the query may not have named one; year and period
  // are echoed from the query.
  out["as_of"] = preview->as_of;
  out["year"] = q->year;
  out["period"] = q->period;
  out["count"] = preview->items.size();
  out["total_delta"] = preview->total_delta.to_string();
  out["items"] = std::move(listed);
  return json_answer(out);
}

http::Response apply_revaluation(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_revaluation_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), "booking.create");
  if (!company) return error_response(std::move(company.error()));
  // The database itself is handed down here, not a connection as in the preview, so this handler
  // holds none while the posting runs.
  auto posted = tallvane::currency::post_period_revaluation(*state.db, *company, q->year, q->period,
                                                            q->as_of, current_user_id(request));
  if (!posted) return error_response(std::move(posted.error()));
  core::json::Json out = core::json::Json::object();
  // There are two layers to test: the outer one is failure, handled above, and the inner one is
  // empty when there was nothing to book. That is a success, but without a transaction id or
  // totals to report.
  if (!*posted) {
    out["status"] = "no_adjustments";
    out["count"] = 0;
    return json_answer(out);
  }
  const std::optional<storage::CreateResult>& approval = (*posted)->approval;
  // Stored but held back by an approval rule: it counts once an approver releases it.
  out["status"] = approval && approval->hard_locked ? "pending_approval" : "posted";
  out["transaction_id"] = (*posted)->transaction_id;
  out["count"] = (*posted)->count;
  out["total_gain"] = (*posted)->total_gain.to_string();
  out["total_loss"] = (*posted)->total_loss.to_string();
  // Requests are listed whenever there are some, whatever the status. With a count of 2 and no
  // hard lock the answer says "posted" and still carries `approval`.
  if (approval && approval->count > 0) {
    core::json::Json requests;
    storage::to_json(requests, *approval);
    out["approval"] = std::move(requests);
  }
  return json_answer(out);
}

}  // namespace

void add_revaluation_routes(http::Router& r, const SharedState& state) {
  r.get("/revalue/preview", with_state(state, preview_revaluation))
      .post("/revalue/apply", with_state(state, apply_revaluation));
}

}  // namespace tallvane::api::routes::currency
