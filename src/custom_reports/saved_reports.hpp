// custom reports — the saved reports of a company (`saved_reports`): a report
// definition kept under a name with its kind, visibility, owner, chart type
// and dashboard flag; listed, read, created, changed, deleted and run.
//
// Who sees a report: a shared one every user of the company; a private one
// only its owner and whoever sees every report of the company (an
// installation administrator, the company's own `Admin` group, single-user
// mode). To anyone else a private report does not exist: every function here
// answers it as not found, and the list leaves it out.
//
// Time stamps: `created_at` and `updated_at` are both written by this code as
// RFC 3339 UTC text ("…+00:00"), so that ordering by the stored text is time
// order.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "custom_reports/report_definition.hpp"
#include "custom_reports/report_result.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::custom_reports {

inline constexpr std::string_view kSavedReportEntity = "SavedReport";

// Who asks. `user_id` is the caller (a session's or an API key's user; none in
// single-user mode); `sees_all` lets him see the company's private reports of
// other owners.
struct ReportViewer {
  std::optional<std::string> user_id;
  bool sees_all = false;
};

// One saved report as listed; texts as stored.
struct SavedReportSummary {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string report_type;
  std::string visibility;
  std::optional<std::string> owner_user_id;
  std::string chart_type;  // "none" when the stored value is not text
  bool pinned_dashboard = false;
  std::string created_at;
  std::string updated_at;
};

// One saved report with its stored definition text ("{}" when not text).
struct SavedReport {
  SavedReportSummary summary;
  std::string config_json;
};

// A report as the dashboard runs it: its face and its stored definition text
// ("{}" when not text).
struct SavedReportDefinition {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string chart_type;  // "none" when the stored value is not text
  std::string config_json;
};

// A new saved report. The owner is the viewer's user, never a body's.
struct NewSavedReport {
  std::string name;  // trimmed; blank refused
  std::optional<std::string> description;
  std::string report_type = "ledger";
  std::string visibility = "private";
  ReportConfig config;
  std::string chart_type = "none";
  bool pinned_dashboard = false;
};

// What an update changes; an unset member keeps the stored value. The
// description is clearable: unset keeps it, a set nullopt clears it.
struct SavedReportChanges {
  std::optional<std::string> name;  // trimmed; blank refused
  std::optional<std::optional<std::string>> description;
  std::optional<std::string> visibility;
  std::optional<ReportConfig> config;
  std::optional<std::string> chart_type;
  std::optional<bool> pinned_dashboard;
};

// Dates of one run in place of the definition's own range.
struct RunDates {
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
};

// Open ends of a run's range when neither the run nor the definition gives one.
inline constexpr std::string_view kRunOpenStart = "1970-01-01";
inline constexpr std::string_view kRunOpenEnd = "2099-12-31";

// "none", "bar" or "line" exactly; else Validation "error.report.invalid_chart_type".
storage::Result<void> check_report_chart_type(std::string_view chart_type);

// The definition's compact stored text: every member, defaults filled in.
std::string report_config_to_json(const ReportConfig& config);

// "rep_" and the 32 lower-case hexadecimal digits of a random UUID.
std::string new_saved_report_id();

// The stored text read as a definition; a text that does not read fails with
// Validation `prefix` followed by the reader's message.
storage::Result<ReportConfig> read_stored_report_config(std::string_view config_json,
                                                        std::string_view prefix);

// When either date is given, the definition's date range for one run: the
// given date, else the stored bound, else the open end. Neither: unchanged.
void apply_run_dates(ReportConfig& config, const RunDates& dates);

// The company's reports the viewer sees, most recently updated first.
storage::Result<std::vector<SavedReportSummary>> list_saved_reports(storage::Connection& conn,
                                                                    std::string_view company_id,
                                                                    const ReportViewer& viewer);

// NotFound "SavedReport" when the company has no such report the viewer sees.
storage::Result<SavedReport> get_saved_report(storage::Connection& conn,
                                              std::string_view company_id, std::string_view id,
                                              const ReportViewer& viewer);

storage::Result<void> delete_saved_report(storage::Connection& conn, std::string_view company_id,
                                          std::string_view id, const ReportViewer& viewer);

// Checks the name, the definition and the chart type, then stores the report
// owned by the viewer's user; the new id. Database refusals (a name the
// company has, a kind or visibility outside the table's, an unknown company)
// come back as Storage with the database's text.
storage::Result<std::string> create_saved_report(storage::Connection& conn,
                                                 std::string_view company_id,
                                                 const NewSavedReport& report,
                                                 const ReportViewer& viewer,
                                                 const core::Clock& clock);

// Checks what is given as create does, then changes it and `updated_at`;
// NotFound "SavedReport" when the company has no such report the viewer sees.
storage::Result<void> update_saved_report(storage::Connection& conn, std::string_view company_id,
                                          std::string_view id, const SavedReportChanges& changes,
                                          const ReportViewer& viewer, const core::Clock& clock);

// The stored definition of a report the viewer sees, read for a run
// (Validation "config JSON: …" when it does not read), with `dates` applied.
storage::Result<ReportConfig> load_saved_report_config(storage::Connection& conn,
                                                       std::string_view company_id,
                                                       std::string_view id,
                                                       const ReportViewer& viewer,
                                                       const RunDates& dates);

// A saved report the viewer sees, run for the company over `dates` (see
// apply_run_dates) or its own range; the stored row is not changed.
storage::Result<ReportResult> run_saved_report(storage::Connection& conn,
                                               std::string_view company_id, std::string_view id,
                                               const RunDates& dates, const ReportViewer& viewer,
                                               const core::Clock& clock);

// An unsaved definition, checked and run for the company; stores nothing.
storage::Result<ReportResult> preview_report(storage::Connection& conn, std::string_view company_id,
                                             const ReportConfig& config, const core::Clock& clock);

// The company's pinned reports the viewer sees, most recently updated first.
storage::Result<std::vector<SavedReportDefinition>> list_pinned_report_definitions(
    storage::Connection& conn, std::string_view company_id, const ReportViewer& viewer);

// One report the viewer sees, or none.
storage::Result<std::optional<SavedReportDefinition>> find_report_definition(
    storage::Connection& conn, std::string_view company_id, std::string_view id,
    const ReportViewer& viewer);

}  // namespace tallvane::custom_reports
