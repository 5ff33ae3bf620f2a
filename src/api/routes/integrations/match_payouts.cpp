/*
 * Runs payout matching on request: the query names the integration, the company is authorised, the
 * stored integration is loaded and handed to the matching, and the resulting count is answered. It
 * works on the application's database directly and does not ask for the integrations context, so
 * it does not use the scope helper of the other routes.
 */
#include "api/routes/integrations/match_payouts.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_reader.hpp"
#include "api/routes/integrations/integrations_router.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/query_reader.hpp"
#include "integrations/settlement_matching.hpp"
#include "integrations/store.hpp"

namespace tallvane::api::routes::integrations {

namespace {

namespace integ = tallvane::integrations;

constexpr std::string_view kMatchPayoutsKey = "integration.manage";

struct MatchPayoutsQuery {
  std::string id;
  std::optional<std::string> company_id;
};

core::query::Result<MatchPayoutsQuery> read_MatchPayoutsQuery(std::string_view raw_query) {
  MatchPayoutsQuery q;
  core::query::RecordReader r;
  r.required("id", q.id);
  r.optional("company_id", q.company_id);
  return r.read(raw_query, q);
}

http::Response match_payouts(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_MatchPayoutsQuery);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kMatchPayoutsKey);
  if (!company) return error_response(std::move(company.error()));
  // Looked up with the resolved company, not the one in the query. The whole row is needed because
  // the matching takes the integration itself rather than its id.
  auto found = integ::get_integration(*state.db, q->id, *company);
  if (!found) return error_response(routes::integrations::integration_error_to_api(found.error()));
  // The read succeeded but found nothing; without this check the dereference below would read an
  // empty result.
  if (!*found)
    return error_response(
        routes::integrations::integration_error_to_api(integ::IntegrationError::not_found(q->id)));
  // The time is read once and passed as a value, so one call works with a single moment.
  auto matched = integ::match_integration_payouts(*state.db, *company, **found, state.clock->now());
  if (!matched)
    return error_response(routes::integrations::integration_error_to_api(matched.error()));
  core::json::Json j = core::json::Json::object();
  // Zero is an ordinary answer, not a failure: nothing was matched this time.
  j["matched"] = static_cast<std::uint64_t>(*matched);
  return json_answer(j);
}

}  // namespace

void register_match_payouts_route(http::Router& r, const SharedState& state) {
  r.post("/match-payouts", with_state(state, match_payouts));
}

}  // namespace tallvane::api::routes::integrations
