#include "api/routes/kor/kor_router.hpp"

#include <fmt/format.h>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "audit/audit_store.hpp"
#include "core/date.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "storage/records/columns.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::api::routes::kor {

namespace {

using core::Decimal;
using core::json::Json;
using storage::DomainError;

constexpr std::string_view kSettingsKey = "admin.settings";
constexpr std::string_view kDefaultThreshold = "20000.00";

// The company's own row only: the scheme of company `default` must not switch
// it on for companies that never chose it.
storage::Result<std::optional<std::string>> own_setting(storage::Connection& conn,
                                                        std::string_view company,
                                                        std::string_view key) {
  auto row = conn.query_one("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2",
                            {std::string(company), std::string(key)});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return (*row)->text(0);
}

storage::Result<void> upsert_company_setting(storage::Connection& conn, std::string_view company,
                                             std::string_view key, std::string_view value) {
  auto r = conn.execute(
      "INSERT OR REPLACE INTO settings (company_id, key, value, description) VALUES (?1, ?2, ?3, "
      "COALESCE((SELECT description FROM settings WHERE company_id = ?1 AND key = ?2), ''))",
      {std::string(company), std::string(key), std::string(value)});
  if (!r) return storage::fail(std::move(r.error()));
  return {};
}

// --- status --------------------------------------------------------------------

struct KorStatusQuery {
  std::optional<std::string> company_id;
  std::optional<std::int32_t> year;
};
core::query::Result<KorStatusQuery> read_status_query(std::string_view raw) {
  KorStatusQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("year", q.year);
  return r.read(raw, q);
}

Decimal parse_trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  auto d = Decimal::parse(text);
  return d ? *d : Decimal();
}

http::Response get_kor_status(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_status_query);
  if (!q) return std::move(q.error());
  // The status sums the year's revenue: a report, read with `report.view`.
  auto company = authorise(state, request, view_of(q->company_id), "report.view");
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto enabled = own_setting(**conn, *company, "kor_enabled");
  if (!enabled) return error_response(std::move(enabled.error()));
  auto start = own_setting(**conn, *company, "kor_start_date");
  if (!start) return error_response(std::move(start.error()));
  auto threshold_text = own_setting(**conn, *company, "kor_threshold");
  if (!threshold_text) return error_response(std::move(threshold_text.error()));
  Decimal threshold = *Decimal::parse(kDefaultThreshold);
  if (*threshold_text) {
    if (auto t = Decimal::parse(**threshold_text)) threshold = *t;
  }
  const std::int32_t year = q->year.value_or(state.clock->now().utc_date().year());
  auto rows = (*conn)->query(
      "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount "
      "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND "
      "t.id = tl.transaction_id JOIN ledger_accounts la ON la.company_id = tl.company_id AND "
      "la.id = tl.account_id WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND "
      "t.is_posted = 1 AND la.id LIKE '8%'",
      {*company, std::int64_t{year}});
  if (!rows) return error_response(std::move(rows.error()));
  Decimal debit;
  Decimal credit;
  for (const storage::Row& row : *rows) {
    const std::string side = row.str(0);
    const Decimal amount = parse_trimmed(row.str(1));
    if (side == "Credit") {
      credit += amount;
    } else if (side == "Debit") {
      debit += amount;
    }
  }
  const Decimal revenue = credit - debit;
  const bool on = enabled->value_or("false") == "true";
  const KorFigures figures = kor_figures(on, threshold, revenue);
  Json out = Json::object();
  out["enabled"] = on;
  if (*start && !(*start)->empty()) {
    out["start_date"] = **start;
  } else {
    out["start_date"] = nullptr;
  }
  out["threshold"] = threshold.to_string();
  out["year"] = year;
  out["ytd_revenue"] = revenue.to_string();
  out["pct_of_threshold"] = figures.pct_of_threshold;
  out["remaining"] = figures.remaining;
  out["warning_level"] = figures.warning_level;
  return json_answer(out);
}

// --- enable and disable -----------------------------------------------------------

struct EnableBody {
  std::optional<std::string> company_id;
  std::optional<std::string> start_date;
  std::optional<std::string> threshold;
};
core::json::Result<EnableBody> read_enable_body(core::json::Value v) {
  EnableBody b;
  core::json::RecordReader r("EnableBody");
  r.optional("company_id", b.company_id);
  r.optional("start_date", b.start_date);
  r.optional("threshold", b.threshold);
  return r.read(v, b);
}

struct DisableBody {
  std::optional<std::string> company_id;
  std::optional<std::string> reason;
};
core::json::Result<DisableBody> read_disable_body(core::json::Value v) {
  DisableBody b;
  core::json::RecordReader r("DisableBody");
  r.optional("company_id", b.company_id);
  r.optional("reason", b.reason);
  return r.read(v, b);
}

http::Response enable_kor(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_enable_body);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kSettingsKey);
  if (!company) return error_response(std::move(company.error()));
  const std::string start = body->start_date.value_or(state.clock->now().utc_date().to_string());
  if (!core::Date::parse(start)) {
    return error_response(DomainError::validation("error.kor.invalid_date"));
  }
  const std::string threshold = body->threshold.value_or(std::string(kDefaultThreshold));
  if (!Decimal::parse(threshold)) {
    return error_response(DomainError::validation("error.kor.invalid_threshold"));
  }
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    // All three settings or none: a half-written switch would show the
    // scheme on with the previous start date or threshold.
    auto scope = storage::WriteScope::begin(**conn);
    if (!scope) return error_response(std::move(scope.error()));
    for (auto [key, value] : {std::pair<std::string_view, std::string_view>{"kor_enabled", "true"},
                              {"kor_start_date", start},
                              {"kor_threshold", threshold}}) {
      if (auto r = upsert_company_setting(scope->conn(), *company, key, value); !r) {
        return error_response(std::move(r.error()));
      }
    }
    if (auto r = scope->commit(); !r) return error_response(std::move(r.error()));
  }
  audit::write_audit_entry(*state.db,
                    audit::AuditRecord{*company, current_user_id(request), "kor_enable", "settings", "kor",
                                fmt::format("start={} threshold={}", start, threshold)});
  Json out = Json::object();
  out["status"] = "enabled";
  out["start_date"] = start;
  out["threshold"] = threshold;
  return json_answer(out);
}

http::Response disable_kor(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_disable_body);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kSettingsKey);
  if (!company) return error_response(std::move(company.error()));
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    if (auto r = upsert_company_setting(**conn, *company, "kor_enabled", "false"); !r) {
      return error_response(std::move(r.error()));
    }
  }
  audit::write_audit_entry(*state.db, audit::AuditRecord{*company, current_user_id(request), "kor_disable",
                                           "settings", "kor", body->reason});
  Json out = Json::object();
  out["status"] = "disabled";
  return json_answer(out);
}

}  // namespace

KorFigures kor_figures(bool enabled, const Decimal& threshold, const Decimal& revenue) {
  KorFigures f;
  Decimal pct;
  if (threshold.is_positive()) {
    auto hundredfold = revenue.checked_mul(Decimal::from_int(100));
    auto quotient = hundredfold ? hundredfold->checked_div(threshold) : std::nullopt;
    if (quotient) pct = quotient->scale() > 1 ? quotient->round_dp(1) : *quotient;
  }
  f.pct_of_threshold = pct.to_string();
  const Decimal left = threshold - revenue;
  f.remaining = left.is_positive() ? left.to_string() : "0";
  if (!enabled) {
    f.warning_level = "none";
  } else if (pct >= Decimal::from_int(100)) {
    f.warning_level = "exceeded";
  } else if (pct >= Decimal::from_int(80)) {
    f.warning_level = "warning";
  } else if (pct >= Decimal::from_int(50)) {
    f.warning_level = "notice";
  } else {
    f.warning_level = "none";
  }
  return f;
}

http::Router build_kor_router(const SharedState& state) {
  http::Router r;
  r.get("/status", with_state(state, get_kor_status))
      .post("/enable", with_state(state, enable_kor))
      .post("/disable", with_state(state, disable_kor));
  return r;
}

}  // namespace tallvane::api::routes::kor
