/*
 * Handles the one request that posts a year's depreciation and turns the component's outcome into
 * JSON. The year and company come from the query, and the caller's right is checked before the
 * remaining input is read. The company id that authorisation returns, not the raw query value,
 * goes on to the posting. The first step that fails ends the request with its error, so the
 * posting starts only once the input and the right are established.
 */
#include "api/routes/annual_report/depreciation_routes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/annual_report/request_records.hpp"
#include "fixed_assets/depreciation_posting.hpp"

namespace tallvane::api::routes::annual_report {

namespace {

using core::json::Json;
using fixed_assets::DepreciationPostingStatus;

constexpr std::string_view kDepreciationPostKey = "booking.create";

// The year is echoed from the request, since the posting result is not asked for it. Totals, asset
// count and journal id go out only for a fresh posting; a repeat gives just the existing
// transaction id with a message.
Json depreciation_posting_json(const fixed_assets::DepreciationPosting& p, std::int32_t year) {
  Json out = Json::object();
  switch (p.status) {
    case DepreciationPostingStatus::posted:
      out["status"] = "posted";
      out["transaction_id"] = p.transaction_id;
      out["year"] = year;
      out["total_depreciation"] = p.total_depreciation.to_string();
      out["asset_count"] = p.asset_count;
      out["journal_id"] = p.journal_id;
      break;
    case DepreciationPostingStatus::already_posted:
      out["status"] = "already_posted";
      out["transaction_id"] = p.transaction_id;
      out["year"] = year;
      out["message"] = "Afschrijvings-boeking voor dit jaar bestaat al.";
      break;
    case DepreciationPostingStatus::no_depreciation:
      out["status"] = "no_depreciation";
      out["year"] = year;
      out["message"] = "Geen activa met afschrijving in dit jaar.";
      break;
  }
  return out;
}

http::Response post_depreciation(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_PostDepreciationQuery);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kDepreciationPostKey);
  if (!company) return error_response(std::move(company.error()));
  // Read after the access check, so a caller without the right gets that refusal and not a
  // complaint about this value.
  auto remove_bookings = read_remove_bookings(request);
  if (!remove_bookings) return std::move(remove_bookings.error());
  // No pooled connection held: the booking service takes its own.
  auto posted = fixed_assets::post_depreciation(*state.db, *company, q->year,
                                                current_user_id(request), std::move(*remove_bookings));
  if (!posted) return error_response(std::move(posted.error()));
  return json_answer(depreciation_posting_json(*posted, q->year));
}

}  // namespace

void add_depreciation_routes(http::Router& r, const SharedState& state) {
  r.post("/fixed-assets/post-depreciation", with_state(state, post_depreciation));
}

}  // namespace tallvane::api::routes::annual_report
