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
#include "integrations/config_records.hpp"
#include "integrations/connection_configs.hpp"
#include "integrations/settlement_matching.hpp"
#include "integrations/store.hpp"
#include "integrations/stripe/stripe_connector.hpp"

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

// The re-check the integration's provider pays out with: a Stripe
// integration's payouts, any other integration's Mollie settlements (one
// without them simply matches nothing).
integ::IntegrationResult<std::size_t> match_waiting_payouts(const AppState& state,
                                                            std::string_view company,
                                                            const integ::Integration& integration) {
  const std::string config_text = core::json::dump(integration.config);
  if (integration.provider == integ::stripe::kStripeProviderId) {
    // Refused as the Stripe sync refuses it: a payout is never drafted to
    // accounts read from settings that do not read.
    auto config = integ::load_stripe_payout_config(config_text);
    if (!config) return std::unexpected(std::move(config.error()));
    return integ::match_stripe_payouts(*state.db, company, integration.id, *config,
                                       state.clock->now());
  }
  // Settings that do not read leave both accounts unset: the drafts then
  // carry the missing accounts as issues, and nothing is booked to a guess.
  integ::MollieSettlementConfig config;
  if (auto read = integ::load_mollie_settlement_config(config_text, integration.id)) {
    config = std::move(*read);
  }
  return integ::match_mollie_settlements(*state.db, company, integration.id, config,
                                         state.clock->now());
}

http::Response match_payouts(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_MatchPayoutsQuery);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kMatchPayoutsKey);
  if (!company) return error_response(std::move(company.error()));
  auto found = integ::get_integration(*state.db, q->id, *company);
  if (!found) return error_response(routes::integrations::integration_error_to_api(found.error()));
  if (!*found)
    return error_response(
        routes::integrations::integration_error_to_api(integ::IntegrationError::not_found(q->id)));
  auto matched = match_waiting_payouts(state, *company, **found);
  if (!matched)
    return error_response(routes::integrations::integration_error_to_api(matched.error()));
  core::json::Json j = core::json::Json::object();
  j["matched"] = static_cast<std::uint64_t>(*matched);
  return json_answer(j);
}

}  // namespace

void register_match_payouts_route(http::Router& r, const SharedState& state) {
  r.post("/match-payouts", with_state(state, match_payouts));
}

}  // namespace tallvane::api::routes::integrations
