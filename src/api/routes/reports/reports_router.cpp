#include "api/routes/reports/reports_router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/reports/report_loader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "reports/open_relations.hpp"
#include "reports/statements.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::reports {

namespace {

namespace rep = tallvane::reports;
using core::json::Json;

constexpr std::string_view kViewKey = "report.view";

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

struct ReportQuery {
  std::optional<std::string> company_id;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::string> date;
  std::optional<std::string> from;
  std::optional<std::string> to;
};

core::query::Result<ReportQuery> read_report_query(std::string_view raw) {
  ReportQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("fiscal_year", q.fiscal_year);
  r.optional("date", q.date);
  r.optional("from", q.from);
  r.optional("to", q.to);
  return r.read(raw, q);
}

std::optional<core::Date> parse_date(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return core::Date::parse(*text);
}

// The request checked and read: the company (access and `report.view`), the
// fiscal year (the current local year by default) and the query.
struct ReportRequest {
  ReportQuery query;
  std::string company;
  std::int32_t fiscal_year = 0;
  core::Date today;
};

// The company named, checked for access and `report.view`.
std::expected<std::string, http::Response> viewable_company(
    const AppState& state, const http::Request& request, const std::optional<std::string>& named) {
  std::optional<std::string_view> name;
  if (named) name = *named;
  auto company = resolve_request_context(state, request, name);
  if (!company) return std::unexpected(error_response(std::move(company.error())));
  if (auto ok = permissions::require_permission(state, request, *company, kViewKey); !ok) {
    return std::unexpected(error_response(std::move(ok.error())));
  }
  return std::move(*company);
}

std::expected<ReportRequest, http::Response> read_report_request(const AppState& state,
                                                                 http::Request& request) {
  auto query = read_query_record(request, read_report_query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto company = viewable_company(state, request, query->company_id);
  if (!company) return std::unexpected(std::move(company.error()));
  const core::Date today = state.clock->local_today();
  const std::int32_t year = query->fiscal_year.value_or(today.year());
  return ReportRequest{std::move(*query), std::move(*company), year, today};
}

storage::Result<std::vector<rep::AccountTotals>> load(const AppState& state,
                                                      std::string_view company,
                                                      const LineSelection& selection) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return load_account_totals(**conn, company, selection);
}

http::Response json_ok(const Json& body) {
  return http::Response::json_text(200, core::json::dump(body));
}

Json amount(const core::Decimal& d) { return d.to_string(); }

Json to_json(const rep::TrialBalance& tb) {
  Json lines = Json::array();
  for (const rep::TrialBalanceLine& l : tb.lines) {
    Json j = Json::object();
    j["account_id"] = l.account_id;
    j["description"] = l.description;
    j["account_type"] = l.account_type;
    j["debit"] = amount(l.debit);
    j["credit"] = amount(l.credit);
    j["balance"] = amount(l.balance);
    lines.push_back(std::move(j));
  }
  Json out = Json::object();
  out["company_id"] = tb.company_id;
  out["date"] = tb.date.to_string();
  out["lines"] = std::move(lines);
  out["total_debit"] = amount(tb.total_debit);
  out["total_credit"] = amount(tb.total_credit);
  return out;
}

Json to_json(const std::vector<rep::BalanceSheetLine>& lines) {
  Json out = Json::array();
  for (const rep::BalanceSheetLine& l : lines) {
    Json j = Json::object();
    j["account_id"] = l.account_id;
    j["description"] = l.description;
    j["amount"] = amount(l.amount);
    out.push_back(std::move(j));
  }
  return out;
}

Json to_json(const rep::BalanceSheet& bs) {
  Json out = Json::object();
  out["company_id"] = bs.company_id;
  out["date"] = bs.date.to_string();
  out["assets"] = to_json(bs.assets);
  out["liabilities"] = to_json(bs.liabilities);
  out["total_assets"] = amount(bs.total_assets);
  out["total_liabilities"] = amount(bs.total_liabilities);
  return out;
}

Json to_json(const std::vector<rep::ProfitLossLine>& lines) {
  Json out = Json::array();
  for (const rep::ProfitLossLine& l : lines) {
    Json j = Json::object();
    j["account_id"] = l.account_id;
    j["description"] = l.description;
    j["amount"] = amount(l.amount);
    j["category"] = l.category ? Json(*l.category) : Json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

Json to_json(const rep::ProfitLoss& pl) {
  Json out = Json::object();
  out["company_id"] = pl.company_id;
  out["from_date"] = pl.from_date.to_string();
  out["to_date"] = pl.to_date.to_string();
  out["revenue"] = to_json(pl.revenue);
  out["expenses"] = to_json(pl.expenses);
  out["total_revenue"] = amount(pl.total_revenue);
  out["total_expenses"] = amount(pl.total_expenses);
  out["net_result"] = amount(pl.net_result);
  return out;
}

// A report "as at" a date shows the lines of the year up to that day.
http::Response trial_balance_report(const AppState& state, http::Request& request) {
  auto in = read_report_request(state, request);
  if (!in) return std::move(in.error());
  const std::optional<core::Date> date = parse_date(in->query.date);
  auto totals = load(state, in->company, {in->fiscal_year, std::nullopt, date, std::nullopt});
  if (!totals) return error_response(std::move(totals.error()));
  return json_ok(to_json(rep::build_trial_balance(in->company, date.value_or(in->today), *totals)));
}

http::Response balance_sheet_report(const AppState& state, http::Request& request) {
  auto in = read_report_request(state, request);
  if (!in) return std::move(in.error());
  const std::optional<core::Date> date = parse_date(in->query.date);
  auto totals = load(state, in->company, {in->fiscal_year, std::nullopt, date, "Balance"});
  if (!totals) return error_response(std::move(totals.error()));
  return json_ok(to_json(rep::build_balance_sheet(in->company, date.value_or(in->today), *totals)));
}

http::Response profit_loss_report(const AppState& state, http::Request& request) {
  auto in = read_report_request(state, request);
  if (!in) return std::move(in.error());
  const std::int32_t year = in->fiscal_year;
  const std::optional<core::Date> from = parse_date(in->query.from);
  const std::optional<core::Date> to = parse_date(in->query.to);
  // The labels default to the fiscal year's bounds, checked before any read.
  core::Date from_label;
  if (from) {
    from_label = *from;
  } else {
    auto first = core::date_from_ymd(year, 1, 1);
    if (!first) return error_response(storage::DomainError::validation(first.error()));
    from_label = *first;
  }
  core::Date to_label;
  if (to) {
    to_label = *to;
  } else {
    auto last = core::date_from_ymd(year, 12, 31);
    if (!last) return error_response(storage::DomainError::validation(last.error()));
    to_label = *last;
  }
  auto totals = load(state, in->company, {year, from, to, "ProfitLoss"});
  if (!totals) return error_response(std::move(totals.error()));
  return json_ok(to_json(rep::build_profit_loss(in->company, from_label, to_label, *totals)));
}

Json to_json(const rep::OpenRelations& open) {
  Json items = Json::array();
  for (const rep::OpenRelation& r : open.items) {
    Json j = Json::object();
    j["relation_id"] = r.relation_id;
    j["relation_name"] = r.relation_name ? Json(*r.relation_name) : Json(nullptr);
    j["debit"] = amount(r.debit);
    j["credit"] = amount(r.credit);
    j["balance"] = amount(r.balance);
    items.push_back(std::move(j));
  }
  Json out = Json::object();
  out["type"] = open.side == rep::OpenSide::Debtors ? "debtors" : "creditors";
  out["fiscal_year"] = open.fiscal_year;
  out["items"] = std::move(items);
  out["total_open"] = amount(open.total_open);
  return out;
}

std::string account_pattern(storage::Connection& conn, const std::string& company,
                            rep::OpenSide side) {
  const bool debtors = side == rep::OpenSide::Debtors;
  return storage::setting_get(conn, company,
                              debtors ? "debtor_account_pattern" : "creditor_account_pattern",
                              debtors ? "130%" : "160%");
}

Json to_json_fields(Json& j, const rep::AgingBuckets& b) {
  j["bucket_0_30"] = amount(b.bucket_0_30);
  j["bucket_31_60"] = amount(b.bucket_31_60);
  j["bucket_61_90"] = amount(b.bucket_61_90);
  j["bucket_90_plus"] = amount(b.bucket_90_plus);
  j["total"] = amount(b.total);
  return j;
}

Json to_json(const rep::Aging& aging) {
  Json items = Json::array();
  for (const rep::AgingItem& item : aging.items) {
    Json j = Json::object();
    j["relation_id"] = item.relation_id;
    j["relation_name"] = item.relation_name ? Json(*item.relation_name) : Json(nullptr);
    items.push_back(to_json_fields(j, item.buckets));
  }
  Json totals = Json::object();
  Json out = Json::object();
  out["type"] = aging.type;
  out["fiscal_year"] = aging.fiscal_year;
  out["date"] = aging.date.to_string();
  out["items"] = std::move(items);
  out["totals"] = to_json_fields(totals, aging.totals);
  return out;
}

http::Response aging_report(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_aging_query);
  if (!query) return std::move(query.error());
  auto company = viewable_company(state, request, query->company_id);
  if (!company) return std::move(company.error());
  const core::Date today = state.clock->local_today();
  const std::int32_t year = query->fiscal_year.value_or(today.year());
  std::string type = query->type.value_or("debtors");
  const rep::OpenSide side =
      type == "creditors" ? rep::OpenSide::Creditors : rep::OpenSide::Debtors;
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  auto lines = load_relation_lines(**conn, *company, year, account_pattern(**conn, *company, side));
  if (!lines) return error_response(std::move(lines.error()));
  return json_ok(to_json(rep::build_aging(side, std::move(type), year, today, *lines)));
}

http::Response open_relations_report(const AppState& state, http::Request& request,
                                     rep::OpenSide side) {
  auto in = read_report_request(state, request);
  if (!in) return std::move(in.error());
  auto conn = state.db->acquire();
  if (!conn) return error_response(std::move(conn.error()));
  auto lines = load_relation_lines(**conn, in->company, in->fiscal_year,
                                   account_pattern(**conn, in->company, side));
  if (!lines) return error_response(std::move(lines.error()));
  return json_ok(to_json(rep::build_open_relations(side, in->fiscal_year, *lines)));
}

http::Response debtors_report(const AppState& state, http::Request& request) {
  return open_relations_report(state, request, rep::OpenSide::Debtors);
}

http::Response creditors_report(const AppState& state, http::Request& request) {
  return open_relations_report(state, request, rep::OpenSide::Creditors);
}

}  // namespace

http::Router build_reports_router(const SharedState& state) {
  http::Router r;
  r.get("/trial-balance", with_state(state, trial_balance_report))
      .get("/balance-sheet", with_state(state, balance_sheet_report))
      .get("/profit-loss", with_state(state, profit_loss_report))
      .get("/debtors", with_state(state, debtors_report))
      .get("/creditors", with_state(state, creditors_report))
      .get("/aging", with_state(state, aging_report));
  return r;
}

}  // namespace tallvane::api::routes::reports
