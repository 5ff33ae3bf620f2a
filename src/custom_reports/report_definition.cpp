/*
 * Converts report definitions between JSON and structs and checks the values of one already read.
 * Row and column specs are tagged objects, read in two steps: the `type` member picks the kind,
 * then a record reader is set up with the members of that kind. Names and enum values are matched
 * by position in the name lists, for reading and writing alike. The readers catch faults of form,
 * while validate_report_config judges content such as ranges and empty ids, and so must be called
 * separately.
 */
#include "custom_reports/report_definition.hpp"

#include <initializer_list>

#include "core/text.hpp"

namespace tallvane::custom_reports {

using core::json::Json;
using core::json::Kind;
using core::json::RecordReader;
using core::json::Result;
using core::json::Tag;
using core::json::Value;

namespace {

// The order is part of the meaning: a name's position is cast to the enum value and back, so these
// lists and their enums must change together.
const std::initializer_list<std::string_view> kReportMeasureNames = {
    "debit_minus_credit", "credit_minus_debit", "debit_total", "credit_total", "line_count"};
const std::initializer_list<std::string_view> kReportGranularityNames = {"month", "quarter",
                                                                         "year"};
const std::initializer_list<std::string_view> kReportRowTypes = {"account", "account_group",
                                                                 "dimension", "journal"};
const std::initializer_list<std::string_view> kReportColumnTypes = {"total", "period", "comparison",
                                                                    "period_comparison"};

// Uses the enum value as an index without a range check, so `v` must be an enumerator that has a
// name in `names`. The view points at a literal and outlives the call.
template <class E>
std::string_view report_choice_name(E v, std::initializer_list<std::string_view> names) {
  return names.begin()[static_cast<std::size_t>(v)];
}

// An internally tagged object: the index of its `type` member's variant name.
// `type` may stand anywhere among the members; the kind's own members are read
// afterwards from the same object.
Result<std::size_t> read_report_variant_tag(Value v, std::string_view record,
                                            std::initializer_list<std::string_view> names) {
  if (v.kind() != Kind::Object) {
    return std::unexpected(v.invalid_type("internally tagged enum " + std::string(record)));
  }
  std::optional<Value> tag;
  // The walk goes on after the tag is found, so that a second `type` is refused rather than
  // ignored, and a bad key later in the object is still reported.
  for (Value member : v.children()) {
    auto key = member.key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key != "type") continue;
    if (tag) return std::unexpected(member.custom("duplicate field `type`"));
    tag = member;
  }
  // Asked after the walk and before the missing-tag check, so a malformed object is reported as
  // such and not as one without a `type`.
  if (auto fault = v.container_fault()) return std::unexpected(std::move(*fault));
  if (!tag) return std::unexpected(v.custom("missing field `type`"));
  // Checked here because read_variant also takes an object form, which a tag may not have.
  if (tag->kind() != Kind::String) return std::unexpected(tag->invalid_type("variant identifier"));
  return core::json::read_variant(*tag, names);
}

storage::Result<void> report_check_failed(std::string_view key) {
  return storage::fail(storage::DomainError::validation(std::string(key)));
}

}  // namespace

std::string_view to_string(ReportMeasure v) { return report_choice_name(v, kReportMeasureNames); }
std::string_view to_string(PeriodGranularity v) {
  return report_choice_name(v, kReportGranularityNames);
}

// Has no check for a string of its own: the kinds of value accepted are left to read_variant.
Result<ReportMeasure> read_json(Value v, Tag<ReportMeasure>) {
  auto index = core::json::read_variant(v, kReportMeasureNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ReportMeasure>(*index);
}

// Only the name as a string: unlike the measure, a granularity has no object form.
Result<PeriodGranularity> read_json(Value v, Tag<PeriodGranularity>) {
  if (v.kind() != Kind::String) return std::unexpected(v.invalid_type("variant identifier"));
  auto index = core::json::read_variant(v, kReportGranularityNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<PeriodGranularity>(*index);
}

// Members are registered by kind, so `level` is required for account groups only and
// `dimension_id` for dimensions only. The field of another kind keeps its default.
Result<RowSpec> read_RowSpec(Value v) {
  auto type = read_report_variant_tag(v, "RowSpec", kReportRowTypes);
  if (!type) return std::unexpected(std::move(type.error()));
  RowSpec r;
  r.type = static_cast<RowSpec::Type>(*type);
  RecordReader reader("RowSpec");
  if (r.type == RowSpec::Type::AccountGroup) {
    reader.describe_as("struct variant RowSpec::AccountGroup");
    reader.required("level", r.level);
  } else if (r.type == RowSpec::Type::Dimension) {
    reader.describe_as("struct variant RowSpec::Dimension");
    reader.required("dimension_id", r.dimension_id);
  }
  return reader.read(v, r);
}

Result<ColumnSpec> read_ColumnSpec(Value v) {
  auto type = read_report_variant_tag(v, "ColumnSpec", kReportColumnTypes);
  if (!type) return std::unexpected(std::move(type.error()));
  ColumnSpec r;
  r.type = static_cast<ColumnSpec::Type>(*type);
  RecordReader reader("ColumnSpec");
  // The kind decides which members are required: a total needs none beyond `type`, a period
  // comparison needs the granularity and both years. `include_variance` may be left out and is
  // then false.
  switch (r.type) {
    case ColumnSpec::Type::Total:
      break;
    case ColumnSpec::Type::Period:
      reader.describe_as("struct variant ColumnSpec::Period");
      reader.required("granularity", r.granularity);
      break;
    case ColumnSpec::Type::Comparison:
      reader.describe_as("struct variant ColumnSpec::Comparison");
      reader.required("current_year", r.current_year);
      reader.required("previous_year", r.previous_year);
      reader.with_default("include_variance", r.include_variance, false);
      break;
    case ColumnSpec::Type::PeriodComparison:
      reader.describe_as("struct variant ColumnSpec::PeriodComparison");
      reader.required("granularity", r.granularity);
      reader.required("current_year", r.current_year);
      reader.required("previous_year", r.previous_year);
      reader.with_default("include_variance", r.include_variance, false);
      break;
  }
  return reader.read(v, r);
}

// Takes both bounds as plain text; whether they are dates is not tested here.
Result<DateRange> read_DateRange(Value v) {
  DateRange r;
  RecordReader reader("DateRange");
  reader.required("from", r.from);
  reader.required("to", r.to);
  return reader.read(v, r);
}

Result<DimensionFilter> read_DimensionFilter(Value v) {
  DimensionFilter r;
  RecordReader reader("DimensionFilter");
  reader.required("dimension_id", r.dimension_id);
  reader.required("value_ids", r.value_ids);
  return reader.read(v, r);
}

Result<ReportFilter> read_ReportFilter(Value v) {
  ReportFilter r;
  RecordReader reader("ReportFilter");
  // These five members may be absent and then stay unset, which is different from an empty list.
  // to_json writes the unset ones as null.
  reader.optional("account_range", r.account_range).has_default();
  reader.optional("account_ids", r.account_ids).has_default();
  reader.optional("journal_ids", r.journal_ids).has_default();
  reader.optional("date_range", r.date_range).has_default();
  reader.optional("relation_ids", r.relation_ids).has_default();
  // A list, never null: absent gives the empty list.
  reader.with_default("dimension_filters", r.dimension_filters, std::vector<DimensionFilter>{});
  return reader.read(v, r);
}

Result<ReportConfig> read_ReportConfig(Value v) {
  ReportConfig r;
  RecordReader reader("ReportConfig");
  reader.required("rows", r.rows);
  reader.required("columns", r.columns);
  // Only rows and columns are required. A definition holding just those two reads as debit minus
  // credit with an empty filter and default sort and insights.
  reader.with_default("measure", r.measure, ReportMeasure::DebitMinusCredit);
  reader.with_default("filter", r.filter, ReportFilter{});
  reader.with_default("sort", r.sort, SortSpec{});
  reader.with_default("insights", r.insights, InsightConfig{});
  return reader.read(v, r);
}

// Writes the member that read_RowSpec requires for the kind and leaves the others out, so the
// output can be read back.
void to_json(Json& j, const RowSpec& r) {
  j = Json::object();
  j["type"] = std::string(report_choice_name(r.type, kReportRowTypes));
  if (r.type == RowSpec::Type::AccountGroup) j["level"] = r.level;
  if (r.type == RowSpec::Type::Dimension) j["dimension_id"] = r.dimension_id;
}

void to_json(Json& j, const ColumnSpec& r) {
  j = Json::object();
  j["type"] = std::string(report_choice_name(r.type, kReportColumnTypes));
  // The two groups overlap: a period comparison is in both and gets the granularity as well as the
  // years, while a total is in neither and gets `type` alone.
  const bool periodic =
      r.type == ColumnSpec::Type::Period || r.type == ColumnSpec::Type::PeriodComparison;
  const bool comparing =
      r.type == ColumnSpec::Type::Comparison || r.type == ColumnSpec::Type::PeriodComparison;
  if (periodic) j["granularity"] = std::string(to_string(r.granularity));
  if (comparing) {
    j["current_year"] = r.current_year;
    j["previous_year"] = r.previous_year;
    j["include_variance"] = r.include_variance;
  }
}

void to_json(Json& j, const DateRange& r) {
  j = Json::object();
  j["from"] = r.from;
  j["to"] = r.to;
}

void to_json(Json& j, const DimensionFilter& r) {
  j = Json::object();
  j["dimension_id"] = r.dimension_id;
  j["value_ids"] = r.value_ids;
}

void to_json(Json& j, const ReportFilter& r) {
  j = Json::object();
  if (r.account_range) {
    // The pair becomes a two-element array, first bound then last.
    j["account_range"] = Json::array({r.account_range->first, r.account_range->second});
  } else {
    j["account_range"] = nullptr;
  }
  core::json::set_or_null(j, "account_ids", r.account_ids);
  core::json::set_or_null(j, "journal_ids", r.journal_ids);
  core::json::set_or_null(j, "date_range", r.date_range);
  core::json::set_or_null(j, "relation_ids", r.relation_ids);
  // Starts as an array even with no filters, giving [] rather than null, because the reader takes
  // a list here.
  auto& filters = j["dimension_filters"] = Json::array();
  for (const DimensionFilter& f : r.dimension_filters) filters.push_back(f);
}

void to_json(Json& j, const ReportConfig& r) {
  j = Json::object();
  j["rows"] = r.rows;
  j["columns"] = r.columns;
  j["measure"] = std::string(to_string(r.measure));
  j["filter"] = r.filter;
  j["sort"] = r.sort;
  j["insights"] = r.insights;
}

// Stops at the first rule broken, so a definition with several faults reports only the earliest in
// this order: rows, filter, columns, insights.
storage::Result<void> validate_report_config(const ReportConfig& config) {
  const RowSpec& rows = config.rows;
  // Levels 1 to 5 pass, 0 and 6 are refused. The level is looked at for account groups only, since
  // other kinds do not read it.
  if (rows.type == RowSpec::Type::AccountGroup && (rows.level < 1 || rows.level > 5)) {
    return report_check_failed("error.report.invalid_account_group_level");
  }
  // Trimmed for the test only: an id of spaces counts as empty, but the stored id is left as it
  // is.
  if (rows.type == RowSpec::Type::Dimension && core::trim(rows.dimension_id).empty()) {
    return report_check_failed("error.report.empty_dimension_id");
  }
  const ReportFilter& filter = config.filter;
  if (filter.account_range &&
      (filter.account_range->first.empty() || filter.account_range->second.empty())) {
    return report_check_failed("error.report.invalid_account_range");
  }
  // Only emptiness is refused. Text that is not a date passes, and build_report_columns then
  // replaces it with a bound of the current fiscal year.
  if (filter.date_range && (filter.date_range->from.empty() || filter.date_range->to.empty())) {
    return report_check_failed("error.report.invalid_date_range");
  }
  for (const DimensionFilter& f : filter.dimension_filters) {
    // A filter needs both a dimension and at least one value; one bad entry refuses the whole
    // definition.
    if (f.dimension_id.empty() || f.value_ids.empty()) {
      return report_check_failed("error.report.invalid_dimension_filter");
    }
  }
  const ColumnSpec& columns = config.columns;
  if (columns.type == ColumnSpec::Type::Comparison ||
      columns.type == ColumnSpec::Type::PeriodComparison) {
    // A year set against itself would give two identical columns and differences of zero.
    if (columns.current_year == columns.previous_year) {
      return report_check_failed("error.report.comparison_years_equal");
    }
    // Dates compare as text, so a year must keep four digits.
    if (columns.current_year < kFirstComparisonYear ||
        columns.previous_year < kFirstComparisonYear ||
        columns.current_year > kLastComparisonYear || columns.previous_year > kLastComparisonYear) {
      return report_check_failed("error.report.invalid_comparison_year");
    }
  }
  const InsightConfig& insights = config.insights;
  // Insight settings are checked only when insights are on, so a definition with them off may hold
  // a negative threshold. A threshold of zero is accepted, a `top_n` of zero is not.
  if (insights.enabled) {
    if (insights.percent_threshold < 0)
      return report_check_failed("error.report.insight_percent_negative");
    if (insights.amount_threshold < 0)
      return report_check_failed("error.report.insight_amount_negative");
    if (insights.top_n == 0) return report_check_failed("error.report.insight_top_n_zero");
  }
  return {};
}

}  // namespace tallvane::custom_reports
