/*
 * Reads the sort and insight settings of a report from JSON and writes them back. The readers bind
 * each field to a default and then let the record reader fill the record. Choices travel as names,
 * so the lists used for reading and the `to_string` functions must agree for a written setting to
 * be read back.
 */
#include "custom_reports/report_settings.hpp"

#include <cmath>

namespace tallvane::custom_reports {

using core::json::Json;
using core::json::RecordReader;
using core::json::Result;
using core::json::Tag;
using core::json::Value;

namespace {

// The position of the matched name becomes the enum value, so `names` must follow the numeric
// order of the enum: "total" at index 1 needs `SortKey::Total` to be 1.
template <class E>
Result<E> read_report_setting_choice(Value v, std::initializer_list<std::string_view> names) {
  auto index = core::json::read_variant(v, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// JSON has no number for NaN or infinity, so these become null.
void set_report_threshold(Json& j, std::string_view key, double value) {
  if (std::isfinite(value)) {
    j[std::string(key)] = value;
  } else {
    j[std::string(key)] = nullptr;
  }
}

}  // namespace

std::string_view to_string(SortKey v) {
  switch (v) {
    case SortKey::Total:
      return "total";
    case SortKey::Code:
      return "code";
    case SortKey::Label:
      // Leaves the switch for the shared return below, which also answers a value outside the
      // enum.
      break;
  }
  return "label";
}

std::string_view to_string(SortDirection v) { return v == SortDirection::Desc ? "desc" : "asc"; }

Result<SortKey> read_json(Value v, Tag<SortKey>) {
  return read_report_setting_choice<SortKey>(v, {"label", "total", "code"});
}

Result<SortDirection> read_json(Value v, Tag<SortDirection>) {
  return read_report_setting_choice<SortDirection>(v, {"asc", "desc"});
}

Result<SortSpec> read_SortSpec(Value v) {
  SortSpec r;
  RecordReader reader("SortSpec");
  reader.with_default("by", r.by, SortKey::Label);
  reader.with_default("direction", r.direction, SortDirection::Asc);
  return reader.read(v, r);
}

Result<InsightConfig> read_InsightConfig(Value v) {
  InsightConfig r;
  RecordReader reader("InsightConfig");
  reader.with_default("enabled", r.enabled, false);
  // The percentage is in whole points, the scale `percent_change` produces: 20.0 means 20%, not a
  // fraction.
  reader.with_default("percent_threshold", r.percent_threshold, 20.0);
  reader.with_default("amount_threshold", r.amount_threshold, 100.0);
  reader.with_default("top_n", r.top_n, std::uint32_t{5});
  return reader.read(v, r);
}

void to_json(Json& j, const SortSpec& r) {
  j = Json::object();
  j["by"] = std::string(to_string(r.by));
  j["direction"] = std::string(to_string(r.direction));
}

void to_json(Json& j, const InsightConfig& r) {
  j = Json::object();
  j["enabled"] = r.enabled;
  set_report_threshold(j, "percent_threshold", r.percent_threshold);
  set_report_threshold(j, "amount_threshold", r.amount_threshold);
  j["top_n"] = r.top_n;
}

}  // namespace tallvane::custom_reports
