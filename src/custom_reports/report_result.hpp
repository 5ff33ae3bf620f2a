// custom reports — the finished report (ReportResult with its ReportRow list,
// column totals and Insight list), its JSON writers, the percentage change of
// two amounts, and the Dutch insight sentences on the largest year-on-year
// changes. Every figure is an exact decimal; a percentage against a zero
// previous amount does not exist and is written as null.
// Thread-safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_write.hpp"
#include "custom_reports/report_columns.hpp"
#include "custom_reports/report_definition.hpp"

namespace tallvane::custom_reports {

// A cell or total: none only for a percentage against a zero previous amount.
using ReportCell = std::optional<core::Decimal>;

struct ReportRow {
  std::string code;
  std::string label;
  std::vector<ReportCell> cells;  // one per column

  friend bool operator==(const ReportRow&, const ReportRow&) = default;
};

struct Insight {
  std::string row_code;
  std::string row_label;
  std::string period_label;  // "jaar", "jan".."dec", "Q1".."Q4"
  core::Decimal current;
  core::Decimal previous;
  core::Decimal delta;               // current - previous
  std::optional<core::Decimal> pct;  // unrounded; none when previous is zero
  std::string sentence_nl;
  std::string direction;  // "increase" (delta >= 0) or "decrease"

  friend bool operator==(const Insight&, const Insight&) = default;
};

struct ReportResult {
  std::vector<std::string> columns;
  std::vector<ReportRow> rows;
  std::vector<ReportCell> totals;  // one per column
  std::vector<Insight> insights;

  friend bool operator==(const ReportResult&, const ReportResult&) = default;
};

// (current - previous) / |previous| * 100, exact and unrounded (a quotient
// that does not end is carried to 28 decimals); none when previous is zero.
std::optional<core::Decimal> percent_change(const core::Decimal& current,
                                            const core::Decimal& previous);

// The changes worth a sentence between the current-year and previous-year
// columns of a comparison report, largest absolute change first, at most
// `top_n`. Other column kinds give none.
std::vector<Insight> compute_report_insights(const ColumnSpec& spec,
                                             const std::vector<ReportColumn>& columns,
                                             const std::vector<ReportRow>& rows,
                                             const InsightConfig& settings);

// Members in the order declared above; decimals as strings with every place
// of their scale, a missing percentage as null.
void to_json(core::json::Json& j, const ReportRow& r);
void to_json(core::json::Json& j, const Insight& r);
void to_json(core::json::Json& j, const ReportResult& r);

}  // namespace tallvane::custom_reports
