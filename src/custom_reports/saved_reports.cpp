/*
 * Turns rows of `saved_reports` into the header's records and back, and runs the definitions they
 * hold. Statements that read, change or delete a report bind company, id, sees-all flag and user
 * id as ?1 to ?4 and carry one shared visibility clause, so access is decided inside the SQL and a
 * hidden row looks the same as an absent one. A definition is validated, dumped to JSON text and
 * stored; for a run it is read back, given the run's dates in memory and passed to
 * run_custom_report. Input checks come before the single write statement, so refused input leaves
 * the table untouched.
 */
#include "custom_reports/saved_reports.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "custom_reports/report_engine.hpp"

namespace tallvane::custom_reports {

namespace {

// The rows a viewer sees, with ?3 = 1 when he sees all and ?4 his user id (or
// NULL, which matches no owner).
constexpr std::string_view kSavedReportSeenBy =
    " AND (visibility <> 'private' OR ?3 = 1 OR owner_user_id = ?4)";

// Builds the values for ?1 to ?4 in the order kSavedReportSeenBy and its statements expect;
// update_saved_report appends its own from ?5 on, so a value inserted here would shift those too.
// Without a user id ?4 is NULL, and since `owner_user_id = NULL` is not true in SQL even for a row
// without an owner, such a viewer reaches private reports only through ?3.
std::vector<storage::Value> saved_report_params(std::string_view company_id, std::string_view id,
                                                const ReportViewer& viewer) {
  return {std::string(company_id), std::string(id),
          static_cast<std::int64_t>(viewer.sees_all ? 1 : 0),
          viewer.user_id ? storage::Value(*viewer.user_id) : storage::Value(storage::Null{})};
}

// Used both for an id the company does not have and for a report hidden from the viewer, so the
// answer does not reveal which of the two it was.
storage::DomainError saved_report_not_found(std::string_view id) {
  return storage::DomainError::not_found(std::string(kSavedReportEntity), std::string(id));
}

// Binds an unset text as NULL. On insert that stores NULL; in the update's COALESCE it means "keep
// the stored value".
storage::Value optional_text_value(const std::optional<std::string>& text) {
  return text ? storage::Value(*text) : storage::Value(storage::Null{});
}

// Columns from `first` on: name, description, report_type, visibility,
// owner_user_id, chart_type, pinned_dashboard, created_at, updated_at; the id
// in column 0.
SavedReportSummary saved_report_summary_from(const storage::Row& row, std::size_t first) {
  // With `first` = 1 the nine columns take positions 1 to 9, which is why get_saved_report finds
  // config_json at 10. A column added to either SELECT has to keep these positions.
  SavedReportSummary s;
  s.id = row.str(0);
  s.name = row.str(first);
  s.description = row.text(first + 1);
  s.report_type = row.str(first + 2);
  s.visibility = row.str(first + 3);
  s.owner_user_id = row.text(first + 4);
  s.chart_type = row.text(first + 5).value_or("none");
  s.pinned_dashboard = row.integer(first + 6).value_or(0) != 0;
  s.created_at = row.str(first + 7);
  s.updated_at = row.str(first + 8);
  return s;
}

// The trimmed name, or Validation "error.report.name_required" when blank.
storage::Result<std::string> saved_report_name(std::string_view name) {
  // The check is made on the trimmed text and that same text is returned, so "  Q1  " is stored as
  // "Q1" and a name of blanks alone is refused.
  std::string_view trimmed = core::trim(name);
  if (trimmed.empty())
    return storage::fail(storage::DomainError::validation("error.report.name_required"));
  return std::string(trimmed);
}

// Reads by position from kSavedReportDefinitionSelect, so the column list there and the indices
// here must change together. The definition text is handed over unparsed; a malformed one does not
// fail at this point.
SavedReportDefinition saved_report_definition_from(const storage::Row& row) {
  SavedReportDefinition d;
  d.id = row.str(0);
  d.name = row.str(1);
  d.description = row.text(2);
  d.chart_type = row.text(3).value_or("none");
  d.config_json = row.text(4).value_or("{}");
  return d;
}

// Ends inside the WHERE clause on purpose: callers append their own " AND ..." conditions and then
// the visibility clause, each starting with a space.
constexpr std::string_view kSavedReportDefinitionSelect =
    "SELECT id, name, description, chart_type, config_json FROM saved_reports "
    "WHERE company_id = ?1";

}  // namespace

// Compares exactly, without trimming or folding case, so "Bar" and an empty text are both refused.
storage::Result<void> check_report_chart_type(std::string_view chart_type) {
  if (chart_type == "none" || chart_type == "bar" || chart_type == "line") return {};
  return storage::fail(storage::DomainError::validation("error.report.invalid_chart_type"));
}

// The counterpart of read_stored_report_config: what create and update store through here is what
// a later run reads back.
std::string report_config_to_json(const ReportConfig& config) {
  core::json::Json j;
  to_json(j, config);
  return core::json::dump(j);
}

std::string new_saved_report_id() { return "rep_" + core::new_uuid_v4_simple(); }

// Only reads the text into a ReportConfig and does not call validate_report_config. The caller's
// `prefix` goes in front of the reader's message, so the error can say where the text came from.
storage::Result<ReportConfig> read_stored_report_config(std::string_view config_json,
                                                        std::string_view prefix) {
  auto config = core::json::read_text(config_json, read_ReportConfig);
  if (!config)
    return storage::fail(
        storage::DomainError::validation(std::string(prefix) + config.error().to_string()));
  return std::move(*config);
}

// Each bound is settled on its own. With a stored range of 2024-01-01 to 2024-12-31 and only
// date_from = 2024-07-01, the run covers 2024-07-01 to 2024-12-31; with no stored range the same
// call gives 2024-07-01 to 2099-12-31.
void apply_run_dates(ReportConfig& config, const RunDates& dates) {
  if (!dates.date_from && !dates.date_to) return;
  // `stored` refers into `config` itself, so both bounds are copied into a separate range before
  // the assignment at the end replaces what it refers to.
  const std::optional<DateRange>& stored = config.filter.date_range;
  DateRange range;
  range.from = dates.date_from ? *dates.date_from
               : stored        ? stored->from
                               : std::string(kRunOpenStart);
  range.to = dates.date_to ? *dates.date_to : stored ? stored->to : std::string(kRunOpenEnd);
  config.filter.date_range = std::move(range);
}

storage::Result<std::vector<SavedReportSummary>> list_saved_reports(storage::Connection& conn,
                                                                    std::string_view company_id,
                                                                    const ReportViewer& viewer) {
  // ?2 (the id) is not used here; the statement still takes four parameters.
  std::vector<storage::Value> params = saved_report_params(company_id, "", viewer);
  // The id as second sort key gives reports with the same updated_at a fixed order, so the list
  // does not shuffle between calls.
  auto rows = conn.query(
      "SELECT id, name, description, report_type, visibility, owner_user_id, chart_type, "
      "pinned_dashboard, created_at, updated_at FROM saved_reports WHERE company_id = ?1" +
          std::string(kSavedReportSeenBy) + " ORDER BY updated_at DESC, id",
      params);
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<SavedReportSummary> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) out.push_back(saved_report_summary_from(row, 1));
  return out;
}

storage::Result<SavedReport> get_saved_report(storage::Connection& conn,
                                              std::string_view company_id, std::string_view id,
                                              const ReportViewer& viewer) {
  auto row = conn.query_one(
      "SELECT id, name, description, report_type, visibility, owner_user_id, chart_type, "
      "pinned_dashboard, created_at, updated_at, config_json FROM saved_reports "
      "WHERE company_id = ?1 AND id = ?2" +
          std::string(kSavedReportSeenBy),
      saved_report_params(company_id, id, viewer));
  if (!row) return storage::fail(std::move(row.error()));
  // Two levels are tested: the outer result fails on a database error, while the inner value is
  // empty when no row matched. Only the second becomes not found.
  if (!*row) return storage::fail(saved_report_not_found(id));
  SavedReport report;
  report.summary = saved_report_summary_from(**row, 1);
  report.config_json = (*row)->text(10).value_or("{}");
  return report;
}

storage::Result<void> delete_saved_report(storage::Connection& conn, std::string_view company_id,
                                          std::string_view id, const ReportViewer& viewer) {
  // The visibility clause is part of the DELETE, so no separate look-up is needed and nothing can
  // change between a check and the removal. A report the viewer cannot see simply matches no row.
  auto removed = conn.execute("DELETE FROM saved_reports WHERE company_id = ?1 AND id = ?2" +
                                  std::string(kSavedReportSeenBy),
                              saved_report_params(company_id, id, viewer));
  if (!removed) return storage::fail(std::move(removed.error()));
  // The statement succeeds even when nothing matched; the affected row count is what tells a
  // missing or hidden report from a removed one.
  if (*removed == 0) return storage::fail(saved_report_not_found(id));
  return {};
}

storage::Result<std::string> create_saved_report(storage::Connection& conn,
                                                 std::string_view company_id,
                                                 const NewSavedReport& report,
                                                 const ReportViewer& viewer,
                                                 const core::Clock& clock) {
  // The checks run in a fixed order (name, definition, chart type) and the first failure is
  // returned, so input with several faults reports only one of them.
  auto name = saved_report_name(report.name);
  if (!name) return storage::fail(std::move(name.error()));
  if (auto ok = validate_report_config(report.config); !ok)
    return storage::fail(std::move(ok.error()));
  if (auto ok = check_report_chart_type(report.chart_type); !ok)
    return storage::fail(std::move(ok.error()));
  std::string id = new_saved_report_id();
  std::string now = clock.now().to_rfc3339();
  // ?11 is bound once and used for both created_at and updated_at, so a new report starts with
  // equal stamps. The owner comes from the viewer; without a user id the owner is stored as NULL.
  auto inserted = conn.execute(
      "INSERT INTO saved_reports (id, company_id, name, description, report_type, config_json, "
      "visibility, owner_user_id, chart_type, pinned_dashboard, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)",
      {id, std::string(company_id), std::move(*name), optional_text_value(report.description),
       report.report_type, report_config_to_json(report.config), report.visibility,
       optional_text_value(viewer.user_id), report.chart_type,
       static_cast<std::int64_t>(report.pinned_dashboard ? 1 : 0), std::move(now)});
  if (!inserted) return storage::fail(std::move(inserted.error()));
  return id;
}

storage::Result<void> update_saved_report(storage::Connection& conn, std::string_view company_id,
                                          std::string_view id, const SavedReportChanges& changes,
                                          const ReportViewer& viewer, const core::Clock& clock) {
  // Stays unset when no name was given, which later binds NULL and keeps the stored name. A given
  // name goes through the same trimming and blank check as in create_saved_report.
  std::optional<std::string> name;
  if (changes.name) {
    auto trimmed = saved_report_name(*changes.name);
    if (!trimmed) return storage::fail(std::move(trimmed.error()));
    name = std::move(*trimmed);
  }
  std::optional<std::string> config_json;
  if (changes.config) {
    if (auto ok = validate_report_config(*changes.config); !ok)
      return storage::fail(std::move(ok.error()));
    config_json = report_config_to_json(*changes.config);
  }
  if (changes.chart_type) {
    if (auto ok = check_report_chart_type(*changes.chart_type); !ok)
      return storage::fail(std::move(ok.error()));
  }
  // From here on the order of the push_back calls is the numbering of the placeholders, ?5 to ?12.
  // A value added in the middle renumbers those after it in the SQL below.
  std::vector<storage::Value> params = saved_report_params(company_id, id, viewer);
  params.push_back(optional_text_value(name));                                      // ?5
  // NULL is a valid description, so COALESCE could not tell "clear" from "keep"; this flag does.
  // Unset gives ?6 = 0 and the column stays; a set nullopt gives ?6 = 1 with ?7 NULL and clears
  // it; a set text gives ?6 = 1 and is stored.
  params.push_back(static_cast<std::int64_t>(changes.description ? 1 : 0));         // ?6
  params.push_back(changes.description ? optional_text_value(*changes.description)  // ?7
                                       : storage::Value(storage::Null{}));
  params.push_back(optional_text_value(changes.visibility));  // ?8
  params.push_back(optional_text_value(config_json));         // ?9
  params.push_back(optional_text_value(changes.chart_type));  // ?10
  params.push_back(
      changes.pinned_dashboard  // ?11
          ? storage::Value(static_cast<std::int64_t>(*changes.pinned_dashboard ? 1 : 0))
          : storage::Value(storage::Null{}));
  // Bound unconditionally, so even an update with no member set moves the report to the front of
  // lists ordered by updated_at.
  params.push_back(clock.now().to_rfc3339());  // ?12
  auto changed = conn.execute(
      "UPDATE saved_reports SET name = COALESCE(?5, name), "
      "description = CASE WHEN ?6 = 1 THEN ?7 ELSE description END, "
      "visibility = COALESCE(?8, visibility), config_json = COALESCE(?9, config_json), "
      "chart_type = COALESCE(?10, chart_type), "
      "pinned_dashboard = COALESCE(?11, pinned_dashboard), updated_at = ?12 "
      "WHERE company_id = ?1 AND id = ?2" +
          std::string(kSavedReportSeenBy),
      params);
  if (!changed) return storage::fail(std::move(changed.error()));
  if (*changed == 0) return storage::fail(saved_report_not_found(id));
  return {};
}

storage::Result<ReportConfig> load_saved_report_config(storage::Connection& conn,
                                                       std::string_view company_id,
                                                       std::string_view id,
                                                       const ReportViewer& viewer,
                                                       const RunDates& dates) {
  auto row =
      conn.query_one("SELECT config_json FROM saved_reports WHERE company_id = ?1 AND id = ?2" +
                         std::string(kSavedReportSeenBy),
                     saved_report_params(company_id, id, viewer));
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return storage::fail(saved_report_not_found(id));
  // A stored value that is not text is read as "{}", so it goes through the reader like any other
  // definition instead of failing separately.
  auto config = read_stored_report_config((*row)->text(0).value_or("{}"), "config JSON: ");
  if (!config) return config;
  // Changes only the copy just read, after the reader has accepted the stored text.
  apply_run_dates(*config, dates);
  return config;
}

storage::Result<ReportResult> run_saved_report(storage::Connection& conn,
                                               std::string_view company_id, std::string_view id,
                                               const RunDates& dates, const ReportViewer& viewer,
                                               const core::Clock& clock) {
  auto config = load_saved_report_config(conn, company_id, id, viewer, dates);
  if (!config) return storage::fail(std::move(config.error()));
  return run_custom_report(conn, company_id, *config, clock);
}

storage::Result<ReportResult> preview_report(storage::Connection& conn, std::string_view company_id,
                                             const ReportConfig& config, const core::Clock& clock) {
  // The definition comes straight from the caller rather than from a stored row, so it gets the
  // check that create_saved_report makes before storing.
  if (auto ok = validate_report_config(config); !ok) return storage::fail(std::move(ok.error()));
  return run_custom_report(conn, company_id, config, clock);
}

storage::Result<std::vector<SavedReportDefinition>> list_pinned_report_definitions(
    storage::Connection& conn, std::string_view company_id, const ReportViewer& viewer) {
  // ?2 (the id) is not used here; the statement still takes four parameters.
  auto rows = conn.query(std::string(kSavedReportDefinitionSelect) + " AND pinned_dashboard = 1" +
                             std::string(kSavedReportSeenBy) + " ORDER BY updated_at DESC, id",
                         saved_report_params(company_id, "", viewer));
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<SavedReportDefinition> out;
  out.reserve(rows->size());
  // Definitions stay as text here, so one that does not read cannot make the whole list fail.
  for (const storage::Row& row : *rows) out.push_back(saved_report_definition_from(row));
  return out;
}

storage::Result<std::optional<SavedReportDefinition>> find_report_definition(
    storage::Connection& conn, std::string_view company_id, std::string_view id,
    const ReportViewer& viewer) {
  auto row = conn.query_one(
      std::string(kSavedReportDefinitionSelect) + " AND id = ?2" + std::string(kSavedReportSeenBy),
      saved_report_params(company_id, id, viewer));
  if (!row) return storage::fail(std::move(row.error()));
  // Unlike get_saved_report, a missing or hidden report is a success holding an empty optional; an
  // error from here comes from the query itself.
  if (!*row) return std::optional<SavedReportDefinition>();
  return std::optional<SavedReportDefinition>(saved_report_definition_from(**row));
}

}  // namespace tallvane::custom_reports
