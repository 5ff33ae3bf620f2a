/*
 * Answers the financial reports over GET. A request is read and its company checked, then the
 * fiscal year is settled, the account totals or open lines are loaded on an acquired connection,
 * and a builder's result is written as JSON. The reports that the annual accounts combine share
 * one function type, `ReportAnswer`, so `report_route` can serve them singly and
 * `annual_accounts_report` can run them in turn. Aging and comparison read queries of their own
 * and have their own handlers. Nothing is kept between requests; the clock and database come from
 * the shared state.
 */
#include "api/routes/reports/reports_router.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/records/calendar_date.hpp"
#include "api/request_reader.hpp"
#include "api/routes/reports/liquidity_forecast_route.hpp"
#include "api/routes/reports/report_json.hpp"
#include "api/routes/reports/report_query.hpp"
#include "api/routes/reports/trend_routes.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "core/timestamp.hpp"
#include "journal/fiscal_calendar.hpp"
#include "report_data/report_loader.hpp"
#include "reports/comparison.hpp"
#include "reports/open_relations.hpp"
#include "reports/statements.hpp"
#include "storage/companies.hpp"

namespace tallvane::api::routes::reports {

namespace {

namespace rep = tallvane::reports;
using core::json::Json;
using report_data::LineSelection;

// A record of its own because aging takes a `type` and no dates: it is always reckoned from today.
struct AgingQuery {
  std::optional<std::string> company_id;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::string> type;
};

core::query::Result<AgingQuery> read_aging_query(std::string_view raw) {
  AgingQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("fiscal_year", q.fiscal_year);
  r.optional("type", q.type);
  return r.read(raw, q);
}

// Either year may be left out; `comparison_report` fills the gaps from the current fiscal year.
struct ComparisonQuery {
  std::optional<std::string> company_id;
  std::optional<std::int32_t> year1;
  std::optional<std::int32_t> year2;
};

core::query::Result<ComparisonQuery> read_comparison_query(std::string_view raw) {
  ComparisonQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("year1", q.year1);
  r.optional("year2", q.year2);
  return r.read(raw, q);
}

// The request checked and read: the company (access and `report.view`) and
// the query.
struct ReportRequest {
  ReportQuery query;
  std::string company;
};

// The query comes first because it names the company to check. Both errors are complete responses
// already and are passed on unchanged.
std::expected<ReportRequest, http::Response> read_report_request(const AppState& state,
                                                                 http::Request& request) {
  auto query = read_query_record(request, read_report_query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto company = viewable_company(state, request, query->company_id);
  if (!company) return std::unexpected(std::move(company.error()));
  return ReportRequest{std::move(*query), std::move(*company)};
}

// The fiscal year a report covers: the one asked for, else the company's
// fiscal year of `today` (of a year from April, 2025 until 31 March 2026).
storage::Result<std::int32_t> report_year(storage::Connection& conn, std::string_view company,
                                          std::optional<std::int32_t> asked,
                                          const core::Date& today) {
  // A year that was asked for is taken as it is, without looking at the company's calendar.
  if (asked) return *asked;
  auto ref = journal::fiscal_period_of(conn, company, today);
  if (!ref) return std::unexpected(std::move(ref.error()));
  return ref->fiscal_year;
}

// The report's year, as report_year, and its account totals.
struct YearTotals {
  std::int32_t year = 0;
  std::vector<rep::AccountTotals> totals;
};

// Resolves the year and loads the totals on the same connection, which is given back on return,
// before the caller builds its report.
storage::Result<YearTotals> load(const AppState& state, std::string_view company,
                                 const ReportQuery& query, LineSelection selection) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto year = report_year(**conn, company, query.fiscal_year, state.clock->local_today());
  if (!year) return std::unexpected(std::move(year.error()));
  // Callers leave the year in their selection at 0 as a placeholder; it is replaced here before
  // the selection is used.
  selection.fiscal_year = *year;
  auto totals = report_data::load_account_totals(**conn, company, selection);
  if (!totals) return std::unexpected(std::move(totals.error()));
  return YearTotals{*year, std::move(*totals)};
}

// The reports the annual accounts combine. Each takes the checked company and
// its own copy of the query and gives its answer or its error, so that its
// route and the annual accounts answer alike.
using ReportAnswer = storage::Result<Json> (*)(const AppState&, const std::string&, ReportQuery);

// A report "as at" a date shows the lines of the year up to that day.
storage::Result<Json> trial_balance(const AppState& state, const std::string& company,
                                    ReportQuery query) {
  const core::Date today = state.clock->local_today();
  // An absent date gives an empty optional, a date that does not read gives an error. It is parsed
  // before `load`, so a bad date costs no connection.
  auto as_at = records::optional_query_date("date", query.date);
  if (!as_at) return std::unexpected(std::move(as_at.error()));
  const std::optional<core::Date> date = *as_at;
  // The selection holds year, first day, last day and kind of account. Here only the last day may
  // be set and accounts of all kinds count. Without a date the year alone is the limit, and today
  // serves merely as the label.
  auto totals = load(state, company, query, {0, std::nullopt, date, std::nullopt});
  if (!totals) return std::unexpected(std::move(totals.error()));
  auto report = rep::build_trial_balance(company, date.value_or(today), totals->totals);
  // A builder that fails does so on stored figures, not on the caller's input, hence an internal
  // error instead of a validation error.
  if (!report) return std::unexpected(storage::DomainError::internal(std::move(report.error())));
  return to_json(*report);
}

storage::Result<Json> balance_sheet(const AppState& state, const std::string& company,
                                    ReportQuery query) {
  const core::Date today = state.clock->local_today();
  // Only `date` counts for this report; `from` and `to` are not looked at.
  auto as_at = records::optional_query_date("date", query.date);
  if (!as_at) return std::unexpected(std::move(as_at.error()));
  const std::optional<core::Date> date = *as_at;
  // Balance-sheet accounts carry their balances of earlier years.
  auto totals = load(state, company, query, {0, std::nullopt, date, "Balance", true});
  if (!totals) return std::unexpected(std::move(totals.error()));
  auto report = rep::build_balance_sheet(company, date.value_or(today), totals->totals);
  if (!report) return std::unexpected(storage::DomainError::internal(std::move(report.error())));
  return to_json(*report);
}

// Labelled with the fiscal year's own first and last day (2025-04-01 to
// 2026-03-31 for 2025 of a year from April) unless the query names its own.
storage::Result<Json> profit_loss(const AppState& state, const std::string& company,
                                  ReportQuery query) {
  // Both ends are parsed before a connection is taken. They are independent: a query may name one,
  // both or neither.
  auto from_date = records::optional_query_date("from", query.from);
  if (!from_date) return std::unexpected(std::move(from_date.error()));
  auto to_date = records::optional_query_date("to", query.to);
  if (!to_date) return std::unexpected(std::move(to_date.error()));
  const std::optional<core::Date> from = *from_date;
  const std::optional<core::Date> to = *to_date;
  YearTotals totals;
  journal::FiscalPeriodDays days;
  {
    // One connection serves the year, the label days and the totals, and is given back at the end
    // of the block, before the report is built.
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto year = report_year(**conn, company, query.fiscal_year, state.clock->local_today());
    if (!year) return std::unexpected(std::move(year.error()));
    // The labels' days are checked before any read.
    auto first = journal::fiscal_period_days_of(**conn, company, *year, 1);
    if (!first) return std::unexpected(std::move(first.error()));
    auto last = journal::fiscal_period_days_of(**conn, company, *year, 12);
    if (!last) return std::unexpected(std::move(last.error()));
    // The first day of period 1 and the last day of period 12 span the fiscal year. They are
    // looked up even when the query names both ends, so the year must have these periods in any
    // case.
    days = {first->first_day, last->last_day};
    // The totals are selected with the dates as asked, not with the label days; an end left out
    // sets no day limit, and the fiscal year bounds the lines.
    auto loaded =
        report_data::load_account_totals(**conn, company, {*year, from, to, "ProfitLoss"});
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    totals = YearTotals{*year, std::move(*loaded)};
  }
  // Each label falls back on its own. For 2025 of a year from April, a query with only `from`
  // 2025-07-01 is labelled 2025-07-01 to 2026-03-31.
  auto report = rep::build_profit_loss(company, from.value_or(days.first_day),
                                       to.value_or(days.last_day), totals.totals);
  if (!report) return std::unexpected(storage::DomainError::internal(std::move(report.error())));
  return to_json(*report);
}

// Shared by debtors and creditors. Of the query only the fiscal year matters here; its dates play
// no part.
storage::Result<Json> open_relations(const AppState& state, const std::string& company,
                                     const ReportQuery& query, rep::OpenSide side) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto year = report_year(**conn, company, query.fiscal_year, state.clock->local_today());
  if (!year) return std::unexpected(std::move(year.error()));
  // No reference day is given, as amounts are not aged here; `aging_report` gives the same tally
  // type today's date.
  rep::OpenRelationsTally tally(side, std::nullopt);
  // The loader feeds lines into the tally, so the result may be asked for only after this has
  // succeeded.
  auto added = report_data::add_open_relation_lines(**conn, company, *year, side, tally);
  if (!added) return std::unexpected(std::move(added.error()));
  return to_json(tally.open_relations(*year));
}

// Fixes the side, which gives the function the `ReportAnswer` shape that the routes and the annual
// accounts need.
storage::Result<Json> debtors(const AppState& state, const std::string& company,
                              ReportQuery query) {
  return open_relations(state, company, query, rep::OpenSide::Debtors);
}

storage::Result<Json> creditors(const AppState& state, const std::string& company,
                                ReportQuery query) {
  return open_relations(state, company, query, rep::OpenSide::Creditors);
}

// The common path of the single reports. The query is moved into the report, so `in->query` must
// not be used afterwards; `answer` turns either outcome into a response.
http::Response report_route(const AppState& state, http::Request& request, ReportAnswer report) {
  auto in = read_report_request(state, request);
  if (!in) return std::move(in.error());
  return answer(report(state, in->company, std::move(in->query)));
}

http::Response trial_balance_report(const AppState& state, http::Request& request) {
  return report_route(state, request, trial_balance);
}

http::Response balance_sheet_report(const AppState& state, http::Request& request) {
  return report_route(state, request, balance_sheet);
}

http::Response profit_loss_report(const AppState& state, http::Request& request) {
  return report_route(state, request, profit_loss);
}

http::Response debtors_report(const AppState& state, http::Request& request) {
  return report_route(state, request, debtors);
}

http::Response creditors_report(const AppState& state, http::Request& request) {
  return report_route(state, request, creditors);
}

http::Response aging_report(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_aging_query);
  if (!query) return std::move(query.error());
  auto company = viewable_company(state, request, query->company_id);
  if (!company) return std::move(company.error());
  // Read once, so that the default fiscal year and the ages rest on the same day even around
  // midnight.
  const core::Date today = state.clock->local_today();
  std::string type = query->type.value_or("debtors");
  // Only the exact text "creditors" selects that side; a missing type means debtors.
  const rep::OpenSide side =
      type == "creditors" ? rep::OpenSide::Creditors : rep::OpenSide::Debtors;
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  auto year = report_year(**conn, *company, query->fiscal_year, today);
  if (!year) return error_response(std::move(year.error()));
  // The side given to the tally and the one given to the loader below must be the same.
  rep::OpenRelationsTally tally(side, today);
  auto added = report_data::add_open_relation_lines(**conn, *company, *year, side, tally);
  if (!added) return error_response(std::move(added.error()));
  // `type` is moved away here, which is possible because the side was derived from it earlier.
  return json_answer(to_json(tally.aging(std::move(type), *year)));
}

// Every account of the chart takes part; each year's totals come from one
// query, both on one connection.
http::Response comparison_report(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_comparison_query);
  if (!query) return std::move(query.error());
  auto company = viewable_company(state, request, query->company_id);
  if (!company) return std::move(company.error());
  // Declared outside the block so that the years and both results outlive the connection, which is
  // not needed for the comparison itself.
  std::int32_t year1 = 0;
  std::int32_t year2 = 0;
  storage::Result<std::vector<rep::AccountTotals>> first;
  storage::Result<std::vector<rep::AccountTotals>> second;
  {
    auto conn = state.db->acquire();
    if (!conn) return error_response(std::move(conn.error()));
    // The current year is resolved even if the query names both years, so a failure here ends the
    // request in any case.
    auto current = report_year(**conn, *company, std::nullopt, state.clock->local_today());
    if (!current) return error_response(std::move(current.error()));
    // By default last year is set against this one: in fiscal year 2025, 2024 against 2025. The
    // defaults do not follow each other: naming only `year1` as 2020 compares 2020 with 2025, not
    // with 2021.
    year1 = query->year1.value_or(*current - 1);
    year2 = query->year2.value_or(*current);
    first = report_data::load_account_totals(**conn, *company,
                                             {year1, std::nullopt, std::nullopt, std::nullopt});
    if (!first) return error_response(std::move(first.error()));
    second = report_data::load_account_totals(**conn, *company,
                                              {year2, std::nullopt, std::nullopt, std::nullopt});
    if (!second) return error_response(std::move(second.error()));
  }
  // Both results were checked in the block above, so they can be dereferenced here.
  auto comparison = rep::build_comparison(year1, year2, *first, *second);
  if (!comparison) {
    return error_response(storage::DomainError::internal(std::move(comparison.error())));
  }
  return json_answer(to_json(*comparison));
}

// RFC 3339 in the server's local time with its offset ("+00:00" for UTC),
// the fraction of a second in 3, 6 or 9 digits (the fewest that are exact),
// none when it is zero.
std::string local_rfc3339(const core::Clock& clock) {
  // The moment is read once and the offset asked for that very moment, so the two agree around a
  // change to or from summer time.
  const core::Timestamp now = clock.now();
  const std::int32_t offset = clock.local_offset(now);
  // The local wall-clock reading written as if it were UTC, then its offset.
  const auto wall = core::Timestamp::from_civil(now.to_civil(offset));
  // When the shifted reading is no valid timestamp, the answer is the same moment in UTC, still a
  // correct time.
  if (!wall) return now.to_rfc3339();
  std::string text = wall->to_rfc3339();
  // The text ends in the UTC offset, since the reading was written as UTC. Those six characters
  // are cut off to make room for the real offset.
  text.resize(text.size() - std::string_view("+00:00").size());
  // The offset is in seconds. Its sign is set apart first, because division and remainder of a
  // negative number would both carry it: -12600 gives 210 minutes, hence 3 and 30, written
  // "-03:30".
  const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text + zone;
}

// The company is checked once; the five reports then run one after the other,
// each with its own copy of the query as it came in, and the first failure is
// the answer.
http::Response annual_accounts_report(const AppState& state, http::Request& request) {
  auto in = read_report_request(state, request);
  if (!in) return std::move(in.error());
  // Filled inside the block and checked after it, so an error is answered once the connection is
  // back.
  storage::Result<std::string> name;
  storage::Result<std::int32_t> year;
  {
    // Released before the parts run, as each part acquires a connection itself; the request thus
    // never holds two at once.
    auto conn = state.db->acquire();
    if (!conn) return error_response(std::move(conn.error()));
    name = storage::company_name_or_id(**conn, in->company);
    year = report_year(**conn, in->company, in->query.fiscal_year, state.clock->local_today());
  }
  if (!name) return error_response(std::move(name.error()));
  if (!year) return error_response(std::move(year.error()));
  // Each part reads the same year, also when the query named none.
  in->query.fiscal_year = *year;
  Json out = Json::object();
  out["type"] = "annual_accounts";
  out["company_id"] = in->company;
  out["company_name"] = std::move(*name);
  out["fiscal_year"] = *year;
  out["generated_at"] = nullptr;  // keeps its place; set once the reports are done
  // The keys become members of the answer in this order. A further part needs the `ReportAnswer`
  // signature and a line here.
  const std::pair<const char*, ReportAnswer> parts[] = {{"trial_balance", trial_balance},
                                                        {"balance_sheet", balance_sheet},
                                                        {"profit_loss", profit_loss},
                                                        {"debtors", debtors},
                                                        {"creditors", creditors}};
  for (const auto& [key, report] : parts) {
    // `report` takes the query by value, so each part gets a fresh copy. A `date` in the query
    // affects the trial balance and balance sheet, `from` and `to` only the profit and loss.
    auto body = report(state, in->company, in->query);
    // The partly filled `out` is dropped, so the annual accounts are answered whole or not at all.
    if (!body) return error_response(std::move(body.error()));
    out[key] = std::move(*body);
  }
  // The time is taken after the last part, so it is not earlier than any figure in the answer.
  out["generated_at"] = local_rfc3339(*state.clock);
  return json_answer(out);
}

}  // namespace

// Reports are read-only, so all routes are GET. `with_state` binds the shared state to each
// handler; access is not checked by the router but by the handlers, so a new one must begin with
// that check.
http::Router build_reports_router(const SharedState& state) {
  http::Router r;
  r.get("/trial-balance", with_state(state, trial_balance_report))
      .get("/balance-sheet", with_state(state, balance_sheet_report))
      .get("/profit-loss", with_state(state, profit_loss_report))
      .get("/debtors", with_state(state, debtors_report))
      .get("/creditors", with_state(state, creditors_report))
      .get("/aging", with_state(state, aging_report));
  r.get("/monthly-trend", with_state(state, monthly_trend_report))
      .get("/liquidity-trend", with_state(state, liquidity_trend_report))
      .get("/missing-bookings", with_state(state, missing_bookings_report))
      .get("/stats", with_state(state, stats_report));
  r.get("/annual-accounts", with_state(state, annual_accounts_report))
      .get("/comparison", with_state(state, comparison_report));
  r.get("/liquidity-forecast", with_state(state, liquidity_forecast_report));
  return r;
}

}  // namespace tallvane::api::routes::reports
