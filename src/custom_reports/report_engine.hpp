// custom reports — the engine: runs a report definition for one company as a
// single read of its posted booking lines and turns that into a finished
// report. The statement is assembled only from fixed fragments chosen by the
// definition's choices (row grouping, measure); the company, the date range,
// every id of a filter and the grouped dimension travel as bound parameters.
// Each line counts in whole cents taken from its exact decimal amount (the
// base-currency amount where the line has one), rounded half to even; the
// cents of a cell are summed exactly, never as binary floats.
// Thread-safety: stateless; a run uses the one connection it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "custom_reports/report_definition.hpp"
#include "custom_reports/report_result.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::custom_reports {

// The SQL fragments of one row grouping. `bind_dimension_id`, when set, is bound
// to the one `?` in `join_clause`, ahead of the statement's other parameters.
struct RowSql {
  std::string_view join_clause;
  std::optional<std::string> bind_dimension_id;
  std::string_view code_expr;
  std::string_view label_expr;
};

RowSql report_row_sql(const RowSpec& rows);

// The SQL factor of one line under a measure: 1, -1 or 0 by its side; for a
// line count, 1 for every line (the line then counts one, not its amount).
std::string_view measure_expression(ReportMeasure measure);

// Checks the definition (its key as the validation error), works out its
// range and columns (more than kMaxReportColumns: "error.report.too_many_columns"),
// reads the company's posted lines in range that pass the filter, and answers
// the rows with their cells, the totals, the row order and the insights. A
// failed read is the storage error of the database's message.
storage::Result<ReportResult> run_custom_report(storage::Connection& db,
                                                std::string_view company_id,
                                                const ReportConfig& config,
                                                const core::Clock& clock);

}  // namespace tallvane::custom_reports
