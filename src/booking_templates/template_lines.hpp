// The lines of a booking template: one record serves the save body and the
// stored text alike, so a template is stored as it was read. The stored form
// is compact JSON, every line an object with its five keys in field order,
// absent values as null.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"

namespace tallvane::booking_templates {

// One line of a booking template.
struct TemplateLine {
  std::string account_id;
  std::string description;
  std::optional<std::string> amount;
  std::string debit_credit;
  std::optional<std::string> relation_id;

  friend bool operator==(const TemplateLine&, const TemplateLine&) = default;
};

core::json::Result<TemplateLine> read_TemplateLine(core::json::Value v);
inline core::json::Result<TemplateLine> read_json(core::json::Value v,
                                                  core::json::Tag<TemplateLine>) {
  return read_TemplateLine(v);
}
void to_json(core::json::Json& j, const TemplateLine& r);

// The stored form of a template's lines.
std::string template_lines_text(const std::vector<TemplateLine>& lines);

// The lines of a stored text, or the reader's refusal.
core::json::Result<std::vector<TemplateLine>> read_template_lines(std::string_view text);

}  // namespace tallvane::booking_templates
