// custom reports — the dashboard: saved reports run on their stored
// definitions, unchanged, one after another, each giving an item with its
// result or, when the definition does not read or its check refuses it, the
// reason in place of the result. Which reports take part: the pinned ones the
// viewer sees (run_dashboard), or the listed ids the viewer sees, in list
// order (run_dashboard_reports). A failing database ends the whole answer
// (Storage), never an item.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "custom_reports/report_result.hpp"
#include "custom_reports/saved_reports.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::custom_reports {

// At most this many ids in one request of listed reports: each is a report
// run of its own.
inline constexpr std::size_t kDashboardMaxIds = 50;

struct DashboardItem {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string chart_type;
  std::optional<ReportResult> result;  // set when the run succeeded
  std::string error;                   // why not, when `result` is unset
};

// The pieces of a comma-separated id list, trimmed, blanks dropped, in order,
// repeats kept.
std::vector<std::string> split_dashboard_ids(std::string_view ids);

// Every pinned report of the company the viewer sees, most recently updated first.
storage::Result<std::vector<DashboardItem>> run_dashboard(storage::Connection& conn,
                                                          std::string_view company_id,
                                                          const ReportViewer& viewer,
                                                          const core::Clock& clock);

// The listed reports (split_dashboard_ids) the viewer sees, in list order; an
// id the company lacks or the viewer does not see gives no item. More than
// kDashboardMaxIds ids: Validation "error.report.too_many_ids|max=50".
storage::Result<std::vector<DashboardItem>> run_dashboard_reports(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  std::string_view ids,
                                                                  const ReportViewer& viewer,
                                                                  const core::Clock& clock);

}  // namespace tallvane::custom_reports
