// custom-reports module records: the request bodies and query records of its
// routes, read by the strict readers (unknown members skipped, a repeated
// member refused, the array form in declared order), and the JSON answers in
// their fixed member order.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "custom_reports/dashboard.hpp"
#include "custom_reports/report_definition.hpp"
#include "custom_reports/saved_reports.hpp"

namespace tallvane::api::routes::custom_reports {

// `owner_user_id` is read to keep the record's member order; the owner of a
// new report is always the caller.
struct CreatePayload {
  std::optional<std::string> company_id;
  std::string name;
  std::optional<std::string> description;
  std::string report_type = "ledger";
  std::string visibility = "private";
  std::optional<std::string> owner_user_id;
  tallvane::custom_reports::ReportConfig config;
  std::string chart_type = "none";
  bool pinned_dashboard = false;
};

struct UpdatePayload {
  std::string id;
  std::optional<std::string> company_id;
  tallvane::custom_reports::SavedReportChanges changes;
};

struct RunPayload {
  std::optional<std::string> company_id;
  std::string id;
  tallvane::custom_reports::RunDates dates;
};

struct PreviewPayload {
  std::optional<std::string> company_id;
  tallvane::custom_reports::ReportConfig config;
};

struct ReportIdQuery {
  std::optional<std::string> company_id;
  std::string id;
};

struct DashboardDataQuery {
  std::optional<std::string> company_id;
  std::string ids;
};

core::json::Result<CreatePayload> read_CreatePayload(core::json::Value v);
core::json::Result<UpdatePayload> read_UpdatePayload(core::json::Value v);
core::json::Result<RunPayload> read_RunPayload(core::json::Value v);
core::json::Result<PreviewPayload> read_PreviewPayload(core::json::Value v);
core::query::Result<ReportIdQuery> read_ReportIdQuery(std::string_view raw_query);
core::query::Result<DashboardDataQuery> read_DashboardDataQuery(std::string_view raw_query);

// {"items": [...]} of the list, members in record order, no definition.
core::json::Json saved_report_list_json(
    const std::vector<tallvane::custom_reports::SavedReportSummary>& reports);
// The read answer: the stored definition text as the JSON value it holds
// (null when it is not exactly one JSON value), between `report_type` and
// `visibility`.
core::json::Json saved_report_json(const tallvane::custom_reports::SavedReport& report);
// {"items": [...]}: id, name, description, chart_type, then result or error.
core::json::Json dashboard_items_json(
    const std::vector<tallvane::custom_reports::DashboardItem>& items);

}  // namespace tallvane::api::routes::custom_reports
