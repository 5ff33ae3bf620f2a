/*
 * Reads, switches on and switches off the KOR scheme of one company over HTTP. The three handlers
 * follow the same path: parse the query or body, have authorise settle the company for the caller,
 * call the vat module, and write the answer as JSON. The status asks for a report permission and
 * takes a connection itself, while the two changes ask for the settings permission and hand the
 * vat module the whole database object. No state is kept here between requests.
 */
#include "api/routes/kor/kor_router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "vat/kor.hpp"

namespace tallvane::api::routes::kor {

namespace {

using core::json::Json;

constexpr std::string_view kSettingsKey = "admin.settings";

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

http::Response get_kor_status(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_status_query);
  if (!q) return std::move(q.error());
  // The status sums the year's revenue: a report, read with `report.view`.
  auto company = authorise(state, request, view_of(q->company_id), "report.view");
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // Without a year the current one is taken by UTC date: at 00:30 on 1 January 2026 in a zone one
  // hour ahead, UTC is still at 23:30 on 31 December, so the answer covers 2025.
  const std::int32_t year = q->year.value_or(state.clock->now().utc_date().year());
  auto status = tallvane::vat::kor_status(**conn, *company, year);
  if (!status) return error_response(std::move(status.error()));
  Json out = Json::object();
  out["enabled"] = status->enabled;
  core::json::set_or_null(out, "start_date", status->start_date);
  // Threshold and revenue go out through to_string, while the derived figures below are written as
  // the vat module gives them.
  out["threshold"] = status->threshold.to_string();
  out["year"] = status->year;
  out["ytd_revenue"] = status->revenue.to_string();
  out["pct_of_threshold"] = status->figures.pct_of_threshold;
  out["remaining"] = status->figures.remaining;
  out["warning_level"] = status->figures.warning_level;
  return json_answer(out);
}

// --- enable and disable -----------------------------------------------------------

struct EnableBody {
  // Fields left out of the body stay empty optionals and are passed on that way, so no default is
  // filled in here.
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
  auto on = tallvane::vat::enable_kor(*state.db, *company, std::move(body->start_date),
                                      std::move(body->threshold), state.clock->now().utc_date(),
                                      current_user_id(request));
  if (!on) return error_response(std::move(on.error()));
  Json out = Json::object();
  out["status"] = "enabled";
  // Both values come from the result rather than the body, which may have named neither.
  out["start_date"] = on->start_date;
  out["threshold"] = on->threshold;
  return json_answer(out);
}

http::Response disable_kor(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_disable_body);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kSettingsKey);
  if (!company) return error_response(std::move(company.error()));
  // The answer needs nothing from a successful result, so it lives only inside this if. The reason
  // is passed on even when the body left it out.
  if (auto r =
          tallvane::vat::disable_kor(*state.db, *company, current_user_id(request), body->reason);
      !r) {
    return error_response(std::move(r.error()));
  }
  Json out = Json::object();
  out["status"] = "disabled";
  return json_answer(out);
}

}  // namespace

// The registrations are chained, each made on the router that the preceding call returns.
http::Router build_kor_router(const SharedState& state) {
  http::Router r;
  r.get("/status", with_state(state, get_kor_status))
      .post("/enable", with_state(state, enable_kor))
      .post("/disable", with_state(state, disable_kor));
  return r;
}

}  // namespace tallvane::api::routes::kor
