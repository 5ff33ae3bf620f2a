/*
 * Serves the report's texts, exports and imports its set-up as one document, and sums balances
 * over several years. Most handlers read a record, let scope_request check the key and supply a
 * connection, and make one component call. The import departs from this: the document itself helps
 * decide the company and the keys, so it is parsed first and the connection is taken after the
 * checks. The default texts need neither company nor connection.
 */
#include "api/routes/annual_report/config_routes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "annual_report/config_document.hpp"
#include "annual_report/multi_year.hpp"
#include "annual_report/texts.hpp"
#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/annual_report/request_records.hpp"
#include "core/json_reader.hpp"
#include "core/query_reader.hpp"
#include "journal/fiscal_calendar.hpp"

namespace tallvane::api::routes::annual_report {

namespace {

namespace domain = tallvane::annual_report;
using core::json::Json;

// The read and write keys hold the same texts as the constants in the annual-report router's
// header but are declared separately, so a change of key has to be made in both places.
constexpr std::string_view kArConfigReadKey = "report.view";
constexpr std::string_view kArConfigWriteKey = "ledger.manage";
constexpr std::string_view kArConfigGlobalRulesKey = "admin.settings";

// Turns the list into one object with each text under its key. No texts give {}, and if a key came
// twice the later value would replace the earlier one.
Json texts_object(const std::vector<domain::AnnualReportText>& texts) {
  Json out = Json::object();
  for (const auto& [key, value] : texts) out[key] = value;
  return out;
}

http::Response list_annual_report_texts(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kArConfigReadKey);
  if (!in) return std::move(in.error());
  auto texts = domain::list_annual_report_texts(*in->conn, in->company);
  if (!texts) return error_response(std::move(texts.error()));
  return json_answer(texts_object(*texts));
}

http::Response upsert_annual_report_text(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_UpsertTextBody);
  if (!body) return std::move(body.error());
  // The company comes from the body's record alone; unlike the analysis POSTs, this route has no
  // fallback to the query.
  auto in = scope_request(state, request, std::move(*body), kArConfigWriteKey);
  if (!in) return std::move(in.error());
  auto saved = domain::upsert_annual_report_text(*in->conn, in->company, in->in.key, in->in.value);
  if (!saved) return error_response(std::move(saved.error()));
  Json out = Json::object();
  out["status"] = "saved";
  // Echoes the key as the request gave it, which still works because the call above received the
  // record's fields without a move.
  out["key"] = in->in.key;
  return json_answer(out);
}

// The state parameter has no name because nothing of it is used: the texts depend on the legal
// form alone, so no company is resolved and no key is checked.
http::Response get_annual_report_text_defaults(const AppState&, http::Request& request) {
  auto q = read_query_record(request, read_legal_form_query);
  if (!q) return std::move(q.error());
  auto texts = domain::annual_report_text_defaults(q->legal_form);
  if (!texts) return error_response(std::move(texts.error()));
  return json_answer(texts_object(*texts));
}

http::Response export_annual_report_config(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ConfigExportQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kArConfigReadKey);
  if (!in) return std::move(in.error());
  // Falls back to the system clock when the state carries none, so a test can supply a fixed time.
  const core::Clock& clock = state.clock ? *state.clock : core::system_clock();
  auto doc = domain::export_annual_report_config(*in->conn, in->company,
                                                 in->in.include_global_rules, clock.now());
  if (!doc) return error_response(std::move(doc.error()));
  return json_answer(*doc);
}

http::Response import_annual_report_config(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_ConfigImportBody);
  if (!body) return std::move(body.error());
  // The document arrives as text inside the body. With the last argument false, the parser reports
  // text that isn't JSON through a discarded value instead of an exception.
  const Json data = Json::parse(body->data, nullptr, false);
  // The target depends on both the body's company and the document, so it must be known before
  // authorise can check the write key for it.
  const std::string target = domain::config_import_target(body->company_id, data);
  auto company = authorise(state, request, view_of(target), kArConfigWriteKey);
  if (!company) return error_response(std::move(company.error()));
  // A global rule applies to every company of the installation.
  if (domain::config_holds_global_rule(data)) {
    // This check comes on top of the one above and looks at company "default", not at the target.
    // Importing a global rule into company c2 thus takes the write key in c2 and the settings key
    // in "default". It must stay ahead of the import, which writes the rule.
    if (auto ok =
            permissions::require_permission(state, request, "default", kArConfigGlobalRulesKey);
        !ok) {
      return error_response(std::move(ok.error()));
    }
  }
  // Taken after both checks, so a refused import doesn't use up a connection. A failure here is
  // already a response and needs no error_response.
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  const std::string& mode = body->mode;
  // Just the exact text "replace" turns replacing on; any other mode that the body reader lets
  // through is passed as false.
  auto imported = domain::import_annual_report_config(**conn, *company, mode == "replace", data);
  if (!imported) return error_response(std::move(imported.error()));
  Json out = Json::object();
  out["status"] = "imported";
  // Reports the company as resolved by authorise, which tells the caller where the set-up went
  // when the request didn't name a company.
  out["target_company_id"] = *company;
  out["mode"] = mode;
  return json_answer(out);
}

http::Response get_multi_year_balances(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_MultiYearQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kArConfigReadKey);
  if (!in) return std::move(in.error());
  const core::Clock& clock = state.clock ? *state.clock : core::system_clock();
  // Without a year: the company's fiscal year of today.
  auto today = journal::fiscal_period_of(*in->conn, in->company, clock.now().utc_date());
  if (!today) return error_response(std::move(today.error()));
  // A year in the query wins: 2023 stays 2023 whatever today is. value_or evaluates its argument
  // even then, so `today` must have passed its check before this line.
  const std::int32_t end = in->in.fiscal_year.value_or(today->fiscal_year);
  auto balances = domain::multi_year_balances(*in->conn, in->company,
                                              domain::multi_year_list(end, in->in.years));
  if (!balances) return error_response(std::move(balances.error()));
  return json_answer(domain::to_json(*balances));
}

}  // namespace

// The paths are added to the router of the caller, next to the other annual-report routes, so a
// new path here must not clash with one registered there.
void add_annual_report_config_routes(http::Router& router, const SharedState& state) {
  router.get("/texts", with_state(state, list_annual_report_texts));
  router.post("/texts", with_state(state, upsert_annual_report_text));
  router.get("/text-defaults", with_state(state, get_annual_report_text_defaults));
  router.get("/config/export", with_state(state, export_annual_report_config));
  router.post("/config/import", with_state(state, import_annual_report_config));
  router.get("/multi-year", with_state(state, get_multi_year_balances));
}

}  // namespace tallvane::api::routes::annual_report
