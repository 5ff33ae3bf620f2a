/*
 * Answers four read-only GET reports about one company and one fiscal year as JSON. Each handler
 * runs the same chain: read the query into a record, settle which company the caller may view,
 * take a pooled connection, fix the year through trend_year, load the figures and shape them. A
 * step that fails ends the request with its own error response, so later steps may use their
 * inputs unchecked. The anonymous-namespace helpers give the two monthly reports one form of
 * labels and series. Nothing is kept between requests.
 */
#include "api/routes/reports/trend_routes.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/reports/report_query.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "journal/fiscal_calendar.hpp"
#include "report_data/trend_data.hpp"

namespace tallvane::api::routes::reports {

namespace {

namespace rep = tallvane::reports;
using core::json::Json;

// Absent fields are not errors here: viewable_company is handed the empty company and trend_year
// fills in a missing year.
struct YearQuery {
  std::optional<std::string> company_id;
  std::optional<std::int32_t> fiscal_year;
};

// The fields are only named to the reader at first; the text reaches it in the closing read, which
// is where a malformed value shows up as the error.
core::query::Result<YearQuery> read_year_query(std::string_view raw) {
  YearQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("fiscal_year", q.fiscal_year);
  return r.read(raw, q);
}

struct TrendQuery {
  std::optional<std::string> company_id;
  std::optional<std::int32_t> fiscal_year;
  // Kept as plain text; trend_selection, not the reader, decides what it means.
  std::optional<std::string> kind;
};

core::query::Result<TrendQuery> read_trend_query(std::string_view raw) {
  TrendQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("fiscal_year", q.fiscal_year);
  r.optional("kind", q.kind);
  return r.read(raw, q);
}

// The fiscal year a trend covers, the one asked for or the company's of
// `today`, and the month its periods begin with.
struct TrendYear {
  std::int32_t year = 0;
  std::uint32_t start_month = 1;
};

TrendYear trend_year(storage::Connection& conn, std::string_view company,
                     std::optional<std::int32_t> asked, const core::Date& today) {
  // Read even when a year was asked for, because the month labels depend on it as well as the
  // default year.
  const std::uint32_t start_month = journal::fiscal_year_start_month(conn, company);
  return {asked.value_or(journal::fiscal_period_for(today, start_month).fiscal_year), start_month};
}

// Period 1 first: "apr" … "mrt" for a year from April.
Json month_labels(std::uint32_t start_month) {
  Json labels = Json::array();
  for (std::string_view l : rep::period_month_labels(start_month)) {
    labels.push_back(std::string(l));
  }
  return labels;
}

// Decimals go out as strings: a JSON number is commonly parsed as a binary float, which cannot
// hold an amount such as 0.10 exactly.
Json amounts(const rep::MonthlyTotals& values) {
  Json out = Json::array();
  for (const core::Decimal& v : values) out.push_back(v.to_string());
  return out;
}

Json series_object(std::string_view name, const rep::MonthlyTotals& values) {
  Json s = Json::object();
  s["name"] = std::string(name);
  s["values"] = amounts(values);
  return s;
}

}  // namespace

// Loads at most two sets of monthly totals, one per selected side, and leaves it to
// build_monthly_trend to turn them into named series.
http::Response monthly_trend_report(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_trend_query);
  if (!query) return std::move(query.error());
  auto company = viewable_company(state, request, query->company_id);
  if (!company) return std::move(company.error());
  const rep::TrendSelection chosen = rep::trend_selection(query->kind.value_or("both"));

  // Empty means "not selected", which is different from twelve zero amounts; both optionals are
  // passed on as they are.
  std::optional<rep::MonthlyTotals> revenue;
  std::optional<rep::MonthlyTotals> costs;
  TrendYear fiscal;
  {
    // The inner block limits the life of the connection handle: it is gone before the JSON is
    // built. The totals and `fiscal` are declared outside because the answer still needs them.
    auto conn = state.db->acquire();
    if (!conn) return error_response(std::move(conn.error()));
    fiscal = trend_year(**conn, *company, query->fiscal_year, state.clock->now().utc_date());
    const std::int32_t year = fiscal.year;
    if (chosen.revenue) {
      // Revenue and costs differ in two arguments, the account prefix and the closing flag; a
      // change to one call should not be copied blindly to the other.
      auto r = report_data::monthly_profit_loss_by_prefix(**conn, *company, year, "8", true);
      if (!r) return error_response(std::move(r.error()));
      revenue = *r;
    }
    if (chosen.costs) {
      auto c = report_data::monthly_profit_loss_by_prefix(**conn, *company, year, "4", false);
      if (!c) return error_response(std::move(c.error()));
      costs = *c;
    }
  }

  Json series = Json::array();
  for (const rep::TrendSeries& s : rep::build_monthly_trend(revenue, costs)) {
    series.push_back(series_object(s.name, s.values));
  }
  Json out = Json::object();
  out["fiscal_year"] = fiscal.year;
  out["labels"] = month_labels(fiscal.start_month);
  out["series"] = std::move(series);
  return json_answer(out);
}

namespace {

// Anything but EmptyMonth is written as "dormant_journal", so a kind added to the enum needs its
// own case here.
Json missing_item_to_json(const rep::MissingBookingItem& item) {
  Json j = Json::object();
  j["type"] = item.kind == rep::MissingKind::EmptyMonth ? "empty_month" : "dormant_journal";
  j["journal_id"] = item.journal_id;
  j["journal_description"] = item.journal_description;
  j["journal_type"] = item.journal_type;
  // The key is left out, not set to null, when the item has no period.
  if (item.period_number) j["period_number"] = *item.period_number;
  j["year"] = item.year;
  return j;
}

}  // namespace

http::Response liquidity_trend_report(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_year_query);
  if (!query) return std::move(query.error());
  auto company = viewable_company(state, request, query->company_id);
  if (!company) return std::move(company.error());
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  const TrendYear fiscal =
      trend_year(**conn, *company, query->fiscal_year, state.clock->now().utc_date());
  const std::int32_t year = fiscal.year;
  auto trend = report_data::load_liquidity_trend(**conn, *company, year);
  if (!trend) return error_response(std::move(trend.error()));

  Json series = Json::array();
  // One series, still wrapped in an array, so that `labels` and `series` have the same form as in
  // the monthly trend.
  series.push_back(series_object("Liquiditeit", trend->values));
  Json out = Json::object();
  out["fiscal_year"] = year;
  out["opening_balance"] = trend->opening_balance.to_string();
  out["labels"] = month_labels(fiscal.start_month);
  out["series"] = std::move(series);
  return json_answer(out);
}

http::Response missing_bookings_report(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_year_query);
  if (!query) return std::move(query.error());
  auto company = viewable_company(state, request, query->company_id);
  if (!company) return std::move(company.error());
  // Taken once and used for both the default year and the last closed period, so the two cannot
  // disagree when midnight passes during the request.
  const core::Date today = state.clock->now().utc_date();
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  const TrendYear fiscal = trend_year(**conn, *company, query->fiscal_year, today);
  const std::int32_t year = fiscal.year;
  const std::int64_t last_period = rep::last_closed_period(year, today, fiscal.start_month);

  // Stays empty when no period has closed; the answer is then a count of 0 with an empty list, not
  // an error.
  std::vector<rep::MissingBookingItem> items;
  // Nothing is over yet: no month can be missing, so nothing is read.
  if (last_period > 0) {
    auto rows = report_data::load_journal_period_counts(**conn, *company, year);
    if (!rows) return error_response(std::move(rows.error()));
    items = rep::find_missing_bookings(*rows, year, last_period);
  }

  Json list = Json::array();
  for (const rep::MissingBookingItem& item : items) list.push_back(missing_item_to_json(item));
  Json out = Json::object();
  out["year"] = year;
  out["count"] = items.size();
  out["items"] = std::move(list);
  return json_answer(out);
}

http::Response stats_report(const AppState& state, http::Request& request) {
  // Only company and year count here; the others are read so that a malformed
  // one is refused as for every report.
  auto query = read_query_record(request, read_report_query);
  if (!query) return std::move(query.error());
  auto company = viewable_company(state, request, query->company_id);
  if (!company) return std::move(company.error());
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  // Local date, where the other handlers use UTC. With a year from January and a server at UTC+1,
  // 00:30 on 1 January is still 23:30 on 31 December in UTC, so for that hour this default is
  // already the new year and theirs the old one. Only the year is used, as there are no month
  // labels.
  const std::int32_t year =
      trend_year(**conn, *company, query->fiscal_year, state.clock->local_today()).year;
  auto stats = report_data::load_report_stats(**conn, *company, year);
  if (!stats) return error_response(std::move(stats.error()));

  Json out = Json::object();
  out["fiscal_year"] = stats->fiscal_year;
  out["revenue"] = stats->revenue.to_string();
  out["expenses"] = stats->expenses.to_string();
  out["profit"] = stats->profit.to_string();
  out["unbooked_transactions"] = stats->unbooked_transactions;
  return json_answer(out);
}

}  // namespace tallvane::api::routes::reports
