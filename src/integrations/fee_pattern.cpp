/*
 * Converts a fee pattern to its name and back.
 */
#include "integrations/fee_pattern.hpp"

#include <utility>

namespace tallvane::integrations {

std::string_view to_string(FeePattern pattern) {
  return pattern == FeePattern::Separate ? "separate" : "in_booking";
}

core::json::Result<FeePattern> read_json(core::json::Value v, core::json::Tag<FeePattern>) {
  // The index found becomes the enum value, so this list must follow the enum's order: "separate"
  // is 1, FeePattern::Separate.
  auto index = core::json::read_variant(v, {"in_booking", "separate"});
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<FeePattern>(*index);
}

}  // namespace tallvane::integrations
