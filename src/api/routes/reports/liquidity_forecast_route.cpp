#include "api/routes/reports/liquidity_forecast_route.hpp"

#include <expected>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/reports/report_query.hpp"
#include "core/json_write.hpp"
#include "report_data/forecast_data.hpp"

namespace tallvane::api::routes::reports {

namespace {

namespace rep = tallvane::reports;
using core::json::Json;
using storage::DomainError;

Json forecast_to_json(const rep::LiquidityForecast& f) {
  Json items = Json::array();
  for (const rep::ForecastWeek& w : f.items) {
    Json j = Json::object();
    j["week"] = w.week;
    j["week_ending"] = w.week_ending.to_string();
    j["inflow"] = w.inflow.to_string();
    j["outflow"] = w.outflow.to_string();
    j["net"] = w.net.to_string();
    j["balance"] = w.balance.to_string();
    items.push_back(std::move(j));
  }
  Json out = Json::object();
  out["starting_balance"] = f.starting_balance.to_string();
  out["as_of"] = f.as_of.to_string();
  out["weeks"] = f.weeks;
  out["payment_days"] = f.payment_days;
  out["items"] = std::move(items);
  return out;
}

}  // namespace

core::query::Result<ForecastQuery> read_forecast_query(std::string_view raw) {
  ForecastQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("weeks", q.weeks);
  r.optional("payment_days", q.payment_days);
  return r.read(raw, q);
}

http::Response liquidity_forecast_report(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_forecast_query);
  if (!query) return std::move(query.error());
  auto company = viewable_company(state, request, query->company_id);
  if (!company) return std::move(company.error());

  // Today is the server's local date, the day the recurring run books on: a
  // run it has booked then counts once, in the balance, and not again as a
  // coming run (on the UTC day it would count twice or not at all around
  // local midnight).
  const rep::ForecastOptions options{state.clock->local_today(), query->weeks.value_or(12),
                                     query->payment_days.value_or(30)};
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  rep::LiquidityForecastTally tally(options);
  auto templates = report_data::add_forecast_inputs(**conn, *company, options.today, tally);
  if (!templates) return error_response(std::move(templates.error()));

  auto forecast = tally.build(*templates);
  if (!forecast) return error_response(DomainError::validation(std::move(forecast.error())));
  return json_answer(forecast_to_json(*forecast));
}

}  // namespace tallvane::api::routes::reports
