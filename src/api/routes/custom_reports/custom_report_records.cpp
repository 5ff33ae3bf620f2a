/*
 * Translates between the wire and the plain records of the custom-report handlers. Each reader
 * binds the fields of a local record to member names and then makes one read call, which yields
 * the filled record or an error. The order of those declarations is part of the contract, since
 * the array form of a body follows it. In the other direction the list and the single report share
 * one helper, so their members cannot drift apart.
 */
#include "api/routes/custom_reports/custom_report_records.hpp"

#include <string>
#include <utility>

#include "core/json.hpp"

namespace tallvane::api::routes::custom_reports {

namespace cr = tallvane::custom_reports;

core::json::Result<CreatePayload> read_CreatePayload(core::json::Value v) {
  CreatePayload b;
  core::json::RecordReader r("CreatePayload");
  r.optional("company_id", b.company_id);
  r.required("name", b.name);
  r.optional("description", b.description);
  // The defaults "ledger", "private", "none" and false also stand in the initialisers of
  // CreatePayload; a change has to be made in both places.
  r.with_default("report_type", b.report_type, std::string("ledger"));
  r.with_default("visibility", b.visibility, std::string("private"));
  r.optional("owner_user_id", b.owner_user_id);
  r.required("config", b.config);
  r.with_default("chart_type", b.chart_type, std::string("none"));
  r.with_default("pinned_dashboard", b.pinned_dashboard, false);
  return r.read(v, b);
}

core::json::Result<UpdatePayload> read_UpdatePayload(core::json::Value v) {
  UpdatePayload b;
  core::json::RecordReader r("UpdatePayload");
  r.required("id", b.id);
  r.optional("company_id", b.company_id);
  // Only what is declared here can be changed by an update: `report_type` and the owner have no
  // entry, so they are not among the changes.
  r.optional("name", b.changes.name);
  r.nullable("description", b.changes.description);
  r.optional("visibility", b.changes.visibility);
  r.optional("config", b.changes.config);
  r.optional("chart_type", b.changes.chart_type);
  r.optional("pinned_dashboard", b.changes.pinned_dashboard);
  return r.read(v, b);
}

core::json::Result<RunPayload> read_RunPayload(core::json::Value v) {
  RunPayload b;
  core::json::RecordReader r("RunPayload");
  r.optional("company_id", b.company_id);
  r.required("id", b.id);
  r.optional("date_from", b.dates.date_from);
  r.optional("date_to", b.dates.date_to);
  return r.read(v, b);
}

core::json::Result<PreviewPayload> read_PreviewPayload(core::json::Value v) {
  PreviewPayload b;
  core::json::RecordReader r("PreviewPayload");
  r.optional("company_id", b.company_id);
  r.required("config", b.config);
  return r.read(v, b);
}

core::query::Result<ReportIdQuery> read_ReportIdQuery(std::string_view raw_query) {
  ReportIdQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("id", q.id);
  return r.read(raw_query, q);
}

core::query::Result<DashboardDataQuery> read_DashboardDataQuery(std::string_view raw_query) {
  DashboardDataQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  // A missing `ids` reads as empty text, not as an error. The text stays unsplit here and goes to
  // the dashboard component as it came.
  r.with_default("ids", q.ids, std::string());
  return r.read(raw_query, q);
}

namespace {

// A null `config_json` leaves the `config` member out altogether, which differs from `"config":
// null`, the answer for stored text that does not parse.
core::json::Json saved_report_fields_json(const cr::SavedReportSummary& s,
                                          const std::string* config_json) {
  core::json::Json j = core::json::Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  core::json::set_or_null(j, "description", s.description);
  j["report_type"] = s.report_type;
  if (config_json != nullptr) {
    // Whatever JSON is stored is handed back; a text that is not one JSON value is null.
    core::json::Json config = core::json::Json::parse(*config_json, nullptr, false);
    // Parsing was told not to throw, so bad text arrives as a discarded value and has to be tested
    // for. For example `{"a":1} x` is discarded because of the trailing text and is answered as
    // null.
    j["config"] = config.is_discarded() ? core::json::Json(nullptr) : std::move(config);
  }
  j["visibility"] = s.visibility;
  core::json::set_or_null(j, "owner_user_id", s.owner_user_id);
  j["chart_type"] = s.chart_type;
  j["pinned_dashboard"] = s.pinned_dashboard;
  j["created_at"] = s.created_at;
  j["updated_at"] = s.updated_at;
  return j;
}

}  // namespace

core::json::Json saved_report_list_json(const std::vector<cr::SavedReportSummary>& reports) {
  core::json::Json items = core::json::Json::array();
  for (const cr::SavedReportSummary& s : reports)
    items.push_back(saved_report_fields_json(s, nullptr));
  core::json::Json j = core::json::Json::object();
  j["items"] = std::move(items);
  return j;
}

core::json::Json saved_report_json(const cr::SavedReport& report) {
  return saved_report_fields_json(report.summary, &report.config_json);
}

core::json::Json dashboard_items_json(const std::vector<cr::DashboardItem>& items) {
  core::json::Json list = core::json::Json::array();
  for (const cr::DashboardItem& item : items) {
    core::json::Json j = core::json::Json::object();
    j["id"] = item.id;
    j["name"] = item.name;
    core::json::set_or_null(j, "description", item.description);
    j["chart_type"] = item.chart_type;
    // Each item carries either `result` or `error`, so a report that failed keeps its place in the
    // list and the others are still shown.
    if (item.result) {
      core::json::Json result;
      to_json(result, *item.result);
      j["result"] = std::move(result);
    } else {
      j["error"] = item.error;
    }
    list.push_back(std::move(j));
  }
  core::json::Json j = core::json::Json::object();
  j["items"] = std::move(list);
  return j;
}

}  // namespace tallvane::api::routes::custom_reports
