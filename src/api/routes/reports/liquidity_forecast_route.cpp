#include "api/routes/reports/liquidity_forecast_route.hpp"

#include <expected>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/reports/report_loader.hpp"
#include "api/routes/reports/report_query.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::reports {

namespace {

namespace rep = tallvane::reports;
using core::json::Json;
using storage::DomainError;
using storage::Result;
using storage::Row;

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

Result<std::vector<rep::OpenItemLine>> load_open_item_lines(storage::Connection& conn,
                                                            std::string_view company_id) {
  auto rows = conn.query(R"(
      SELECT la.id AS account_id, tl.invoice_ref, tl.debit_credit,
             COALESCE(tl.base_amount, tl.amount) AS amount, tl.effective_date
        FROM transaction_lines tl
        JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id
        JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id
        LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id
       WHERE tl.company_id = ?1 AND t.is_posted = 1
         AND (la.id LIKE '13%' OR la.id LIKE '16%')
         AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> ''
         AND t.period_number <> 0
         AND (j.journal_type IS NULL OR j.journal_type <> 'Opening'))",
                         {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<rep::OpenItemLine> lines;
  lines.reserve(rows->size());
  for (const Row& r : *rows) {
    Result<std::string> texts[] = {text_column(r, 0), text_column(r, 1), text_column(r, 2),
                                   text_column(r, 3)};
    for (auto& t : texts) {
      if (!t) return std::unexpected(std::move(t.error()));
    }
    auto effective = optional_text_column(r, 4);
    if (!effective) return std::unexpected(std::move(effective.error()));
    lines.push_back({std::move(*texts[0]), std::move(*texts[1]), std::move(*texts[2]),
                     std::move(*texts[3]), std::move(*effective)});
  }
  return lines;
}

Result<std::vector<rep::RecurringTemplate>> load_recurring_templates(storage::Connection& conn,
                                                                     std::string_view company_id) {
  auto rows = conn.query(R"(
      SELECT id, lines, recurrence_interval, recurring_day, next_run_date
        FROM booking_templates
       WHERE company_id = ?1 AND is_recurring = 1 AND next_run_date IS NOT NULL)",
                         {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<rep::RecurringTemplate> templates;
  templates.reserve(rows->size());
  for (const Row& r : *rows) {
    auto lines = text_column(r, 1);
    if (!lines) return std::unexpected(std::move(lines.error()));
    auto interval = optional_text_column(r, 2);
    if (!interval) return std::unexpected(std::move(interval.error()));
    auto day = optional_int32_column(r, 3);
    if (!day) return std::unexpected(std::move(day.error()));
    auto next = text_column(r, 4);
    if (!next) return std::unexpected(std::move(next.error()));
    templates.push_back({std::move(*lines), std::move(*interval), *day, std::move(*next)});
  }
  return templates;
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
  // One read transaction, so a run booked meanwhile is seen by all three
  // reads or by none: either in the balance or still among the coming runs.
  auto snapshot = storage::Tx::begin(**conn, storage::Tx::Mode::Deferred);
  if (!snapshot) return error_response(std::move(snapshot.error()));
  auto liquid = load_liquid_lines(snapshot->conn(), *company, {std::nullopt, options.today});
  if (!liquid) return error_response(std::move(liquid.error()));
  auto open_items = load_open_item_lines(snapshot->conn(), *company);
  if (!open_items) return error_response(std::move(open_items.error()));
  auto templates = load_recurring_templates(snapshot->conn(), *company);
  if (!templates) return error_response(std::move(templates.error()));

  auto forecast = rep::build_liquidity_forecast(options, *liquid, *open_items, *templates);
  if (!forecast) return error_response(DomainError::validation(std::move(forecast.error())));
  return json_answer(forecast_to_json(*forecast));
}

}  // namespace tallvane::api::routes::reports
