// custom reports — the two settings records of a custom report definition: how
// its rows are sorted (SortSpec with SortKey and SortDirection) and whether it
// adds remarks about large changes (InsightConfig). Every field has a default,
// so either record may be left out whole or in part; null is refused for every
// field. The thresholds are binary floats, the one place where a report
// setting is not an exact amount. Written as part of ReportConfig.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"

namespace tallvane::custom_reports {

enum class SortKey : std::uint8_t { Label, Total, Code };
enum class SortDirection : std::uint8_t { Asc, Desc };

std::string_view to_string(SortKey v);
std::string_view to_string(SortDirection v);

struct SortSpec {
  SortKey by = SortKey::Label;
  SortDirection direction = SortDirection::Asc;

  friend bool operator==(const SortSpec&, const SortSpec&) = default;
};

struct InsightConfig {
  bool enabled = false;
  double percent_threshold = 20.0;
  double amount_threshold = 100.0;
  std::uint32_t top_n = 5;

  friend bool operator==(const InsightConfig&, const InsightConfig&) = default;
};

// The variant's name as a string, or {"name": null}; names compared exactly.
core::json::Result<SortKey> read_json(core::json::Value v, core::json::Tag<SortKey>);
core::json::Result<SortDirection> read_json(core::json::Value v, core::json::Tag<SortDirection>);

core::json::Result<SortSpec> read_SortSpec(core::json::Value v);
core::json::Result<InsightConfig> read_InsightConfig(core::json::Value v);

inline core::json::Result<SortSpec> read_json(core::json::Value v, core::json::Tag<SortSpec>) {
  return read_SortSpec(v);
}
inline core::json::Result<InsightConfig> read_json(core::json::Value v,
                                                   core::json::Tag<InsightConfig>) {
  return read_InsightConfig(v);
}

// `by`, `direction`; `enabled`, `percent_threshold`, `amount_threshold`,
// `top_n` (a threshold that is not finite as null).
void to_json(core::json::Json& j, const SortSpec& r);
void to_json(core::json::Json& j, const InsightConfig& r);

}  // namespace tallvane::custom_reports
