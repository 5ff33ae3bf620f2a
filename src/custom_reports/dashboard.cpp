/*
 * Runs saved reports one after another for a company and collects an item for each. Both entry
 * points first get the definitions the viewer may see, either the pinned list or one lookup per
 * listed id, and hand each to the same helper, which parses the stored config and runs it. A
 * definition that cannot be read or is refused leaves its reason in its own item, so the others
 * still show. A Storage error is passed up instead and drops the items gathered so far.
 */
#include "custom_reports/dashboard.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "custom_reports/report_engine.hpp"

namespace tallvane::custom_reports {

namespace {

// One report's item: the stored text read, then run for the company as
// stored. A database failure of the run is the request's, not the item's.
storage::Result<DashboardItem> dashboard_item_of(storage::Connection& conn,
                                                 std::string_view company_id,
                                                 SavedReportDefinition report,
                                                 const core::Clock& clock) {
  // Four members are moved out of `report` here; `config_json` stays untouched because it is
  // parsed next.
  DashboardItem item{.id = std::move(report.id),
                     .name = std::move(report.name),
                     .description = std::move(report.description),
                     .chart_type = std::move(report.chart_type),
                     .result = std::nullopt,
                     .error = {}};
  auto config = read_stored_report_config(report.config_json, "config JSON parse: ");
  if (!config) {
    item.error = std::move(config.error().message);
    return item;
  }
  auto result = run_custom_report(conn, company_id, *config, clock);
  if (!result) {
    // The error's kind decides: Storage leaves as a failure, on which the callers stop, while
    // another kind becomes the text of an item that is returned as a success.
    if (result.error().kind == storage::DomainError::Kind::Storage)
      return storage::fail(std::move(result.error()));
    item.error = std::move(result.error().message);
    return item;
  }
  item.result = std::move(*result);
  return item;
}

}  // namespace

std::vector<std::string> split_dashboard_ids(std::string_view ids) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With `<=`, a start equal to the size still gives one last empty piece, dropped as blank. In
  // "a, ,b" the last piece has no comma, so `comma` becomes 5, `start` 6, and the loop ends with
  // "a" and "b".
  while (start <= ids.size()) {
    std::size_t comma = ids.find(',', start);
    if (comma == std::string_view::npos) comma = ids.size();
    std::string_view piece = core::trim(ids.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

storage::Result<std::vector<DashboardItem>> run_dashboard(storage::Connection& conn,
                                                          std::string_view company_id,
                                                          const ReportViewer& viewer,
                                                          const core::Clock& clock) {
  auto reports = list_pinned_report_definitions(conn, company_id, viewer);
  if (!reports) return storage::fail(std::move(reports.error()));
  std::vector<DashboardItem> items;
  items.reserve(reports->size());
  for (SavedReportDefinition& report : *reports) {
    auto item = dashboard_item_of(conn, company_id, std::move(report), clock);
    if (!item) return storage::fail(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

storage::Result<std::vector<DashboardItem>> run_dashboard_reports(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  std::string_view ids,
                                                                  const ReportViewer& viewer,
                                                                  const core::Clock& clock) {
  std::vector<std::string> listed = split_dashboard_ids(ids);
  // Counted after blanks are dropped but with repeats kept, and before the first lookup: 50 ids
  // pass, 51 are refused without a query.
  if (listed.size() > kDashboardMaxIds)
    return storage::fail(storage::DomainError::validation("error.report.too_many_ids|max=" +
                                                          std::to_string(kDashboardMaxIds)));
  std::vector<DashboardItem> items;
  items.reserve(listed.size());
  for (const std::string& id : listed) {
    auto report = find_report_definition(conn, company_id, id, viewer);
    if (!report) return storage::fail(std::move(report.error()));
    // The outer result carries a failed lookup, the inner optional a report that was not found;
    // the second is skipped silently.
    if (!*report) continue;
    auto item = dashboard_item_of(conn, company_id, std::move(**report), clock);
    if (!item) return storage::fail(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace tallvane::custom_reports
