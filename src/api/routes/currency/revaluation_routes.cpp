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
#include "api/routes/currency/revaluation.hpp"
#include "api/routes/currency/revaluation_posting.hpp"
#include "api/routes/currency/route_groups.hpp"
#include "core/date.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "storage/periods_repo.hpp"
#include "storage/records/columns.hpp"
#include "storage/records/paging.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::currency {

namespace {

using storage::DomainError;

struct RevaluationQuery {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  std::uint8_t period = 0;
  std::optional<std::string> as_of;
};

core::query::Result<RevaluationQuery> read_revaluation_query(std::string_view raw) {
  RevaluationQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("year", q.year);
  r.required("period", q.period);
  r.optional("as_of", q.as_of);
  return r.read(raw, q);
}

storage::Result<void> check_revaluation_period(std::uint8_t period) {
  if (period >= 1 && period <= 12) return {};
  return storage::fail(
      DomainError::validation("error.invalid_period|period=" + std::to_string(period)));
}

// The as_of given, or the last day of the period in the company's fiscal
// calendar (the calendar month `period` when the year starts in January).
storage::Result<std::string> revaluation_as_of(storage::Connection& conn,
                                               std::string_view company_id,
                                               const RevaluationQuery& q) {
  if (q.as_of) return *q.as_of;
  if (auto ok = check_revaluation_period(q.period); !ok) return storage::fail(ok.error());
  const std::uint32_t start_month = storage::parse_start_month(
      storage::setting_get(conn, company_id, "fiscal_year_start_month", "1"));
  auto periods = storage::generate_fiscal_periods(company_id, q.year, start_month);
  if (!periods || periods->size() < q.period) {
    return storage::fail(
        DomainError::validation("error.invalid_year|year=" + std::to_string(q.year)));
  }
  return (*periods)[q.period - 1].end_date.to_string();
}

// The as_of of a posting: a date in the form %Y-%m-%d, since it dates the booking.
storage::Result<core::Date> revaluation_posting_date(const std::string& text) {
  if (auto date = core::Date::parse(text)) return *date;
  auto lenient = storage::columns::parse_date(text);
  const std::string reason = lenient ? "not in the form %Y-%m-%d" : lenient.error();
  return storage::fail(DomainError::validation("Invalid as_of: " + reason));
}

core::json::Json revaluation_item_to_json(const RevaluationItem& item) {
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
  auto company = authorise(state, request, view_of(q->company_id), "report.view");
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  std::vector<RevaluationItem> items;
  std::string as_of;
  {
    // One snapshot: lines and rates as of one moment.
    auto tx = storage::Tx::begin(**conn);
    if (!tx) return error_response(std::move(tx.error()));
    auto day = revaluation_as_of(**conn, *company, *q);
    if (!day) return error_response(std::move(day.error()));
    as_of = std::move(*day);
    auto found = revalue_open_items(**conn, *company, q->year, q->period, as_of);
    if (!found) return error_response(std::move(found.error()));
    items = std::move(*found);
  }
  std::vector<core::Decimal> deltas;
  core::json::Json listed = core::json::Json::array();
  for (const RevaluationItem& item : items) {
    deltas.push_back(item.delta);
    listed.push_back(revaluation_item_to_json(item));
  }
  auto total = core::Decimal::sum(deltas);
  if (!total) {
    return error_response(DomainError::validation("error.currency.amount_out_of_range"));
  }
  core::json::Json out = core::json::Json::object();
  out["as_of"] = as_of;
  out["year"] = q->year;
  out["period"] = q->period;
  out["count"] = items.size();
  out["total_delta"] = total->to_string();
  out["items"] = std::move(listed);
  return json_answer(out);
}

http::Response apply_revaluation(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_revaluation_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), "booking.create");
  if (!company) return error_response(std::move(company.error()));
  std::optional<core::Date> date;
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    auto as_of = revaluation_as_of(**conn, *company, *q);
    if (!as_of) return error_response(std::move(as_of.error()));
    auto parsed = revaluation_posting_date(*as_of);
    if (!parsed) return error_response(std::move(parsed.error()));
    date = *parsed;
  }
  auto posted =
      post_revaluation(*state.db, *company, q->year, q->period, *date, current_user_id(request));
  if (!posted) return error_response(std::move(posted.error()));
  core::json::Json out = core::json::Json::object();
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
