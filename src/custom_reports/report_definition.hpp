// custom reports — the custom report definition (ReportConfig): how booking
// lines are grouped into rows, spread over columns, which quantity is summed,
// which lines are kept, how rows are sorted and whether insights are added.
// Read from the `config` member of the custom-report bodies and from the
// stored `saved_reports.config_json`; written back with every default filled
// in, so a stored definition always holds every key. `validate_report_config`
// is the check a definition must pass before it is stored or run.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "custom_reports/report_settings.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::custom_reports {

enum class ReportMeasure : std::uint8_t {
  DebitMinusCredit,
  CreditMinusDebit,
  DebitTotal,
  CreditTotal,
  LineCount,
};
enum class PeriodGranularity : std::uint8_t { Month, Quarter, Year };

// "debit_minus_credit", ...; "month", "quarter", "year".
std::string_view to_string(ReportMeasure v);
std::string_view to_string(PeriodGranularity v);

// One JSON object whose `type` names the kind, the kind's members beside it.
struct RowSpec {
  enum class Type : std::uint8_t { Account, AccountGroup, Dimension, Journal };
  Type type = Type::Account;
  std::uint8_t level = 0;    // AccountGroup: leading characters of the code (valid 1..5)
  std::string dimension_id;  // Dimension

  friend bool operator==(const RowSpec&, const RowSpec&) = default;
};

struct ColumnSpec {
  enum class Type : std::uint8_t { Total, Period, Comparison, PeriodComparison };
  Type type = Type::Total;
  PeriodGranularity granularity = PeriodGranularity::Month;  // Period, PeriodComparison
  std::int32_t current_year = 0;                             // the comparisons
  std::int32_t previous_year = 0;
  bool include_variance = false;

  friend bool operator==(const ColumnSpec&, const ColumnSpec&) = default;
};

struct DateRange {
  std::string from;
  std::string to;

  friend bool operator==(const DateRange&, const DateRange&) = default;
};

struct DimensionFilter {
  std::string dimension_id;
  std::vector<std::string> value_ids;

  friend bool operator==(const DimensionFilter&, const DimensionFilter&) = default;
};

// Which booking lines the report keeps; an absent member filters nothing.
struct ReportFilter {
  std::optional<std::pair<std::string, std::string>> account_range;
  std::optional<std::vector<std::string>> account_ids;
  std::optional<std::vector<std::string>> journal_ids;
  std::optional<DateRange> date_range;
  std::optional<std::vector<std::string>> relation_ids;
  std::vector<DimensionFilter> dimension_filters;

  friend bool operator==(const ReportFilter&, const ReportFilter&) = default;
};

struct ReportConfig {
  RowSpec rows;
  ColumnSpec columns;
  ReportMeasure measure = ReportMeasure::DebitMinusCredit;
  ReportFilter filter;
  SortSpec sort;
  InsightConfig insights;

  friend bool operator==(const ReportConfig&, const ReportConfig&) = default;
};

core::json::Result<RowSpec> read_RowSpec(core::json::Value v);
core::json::Result<ColumnSpec> read_ColumnSpec(core::json::Value v);
core::json::Result<DateRange> read_DateRange(core::json::Value v);
core::json::Result<DimensionFilter> read_DimensionFilter(core::json::Value v);
core::json::Result<ReportFilter> read_ReportFilter(core::json::Value v);
core::json::Result<ReportConfig> read_ReportConfig(core::json::Value v);

core::json::Result<ReportMeasure> read_json(core::json::Value v, core::json::Tag<ReportMeasure>);
core::json::Result<PeriodGranularity> read_json(core::json::Value v,
                                                core::json::Tag<PeriodGranularity>);
inline core::json::Result<RowSpec> read_json(core::json::Value v, core::json::Tag<RowSpec>) {
  return read_RowSpec(v);
}
inline core::json::Result<ColumnSpec> read_json(core::json::Value v, core::json::Tag<ColumnSpec>) {
  return read_ColumnSpec(v);
}
inline core::json::Result<DateRange> read_json(core::json::Value v, core::json::Tag<DateRange>) {
  return read_DateRange(v);
}
inline core::json::Result<DimensionFilter> read_json(core::json::Value v,
                                                     core::json::Tag<DimensionFilter>) {
  return read_DimensionFilter(v);
}
inline core::json::Result<ReportFilter> read_json(core::json::Value v,
                                                  core::json::Tag<ReportFilter>) {
  return read_ReportFilter(v);
}
inline core::json::Result<ReportConfig> read_json(core::json::Value v,
                                                  core::json::Tag<ReportConfig>) {
  return read_ReportConfig(v);
}

// The stored form: every member in field order, absent filter members as null,
// `dimension_filters` always a list. Written compact with core::json::dump.
void to_json(core::json::Json& j, const RowSpec& r);
void to_json(core::json::Json& j, const ColumnSpec& r);
void to_json(core::json::Json& j, const DateRange& r);
void to_json(core::json::Json& j, const DimensionFilter& r);
void to_json(core::json::Json& j, const ReportFilter& r);
void to_json(core::json::Json& j, const ReportConfig& r);

// The years a comparison may name: four-digit years from 1900 on.
inline constexpr std::int32_t kFirstComparisonYear = 1900;
inline constexpr std::int32_t kLastComparisonYear = 9999;

// The first failing invariant as the validation error of its key
// ("error.report.invalid_account_group_level", ...); nothing when it holds.
storage::Result<void> validate_report_config(const ReportConfig& config);

}  // namespace tallvane::custom_reports
