/*
 * Tests whether a field's text parses as a decimal, dropping the parsed value; a failure becomes a
 * validation error quoting field and text.
 */
#include "fixed_assets/decimal_field.hpp"

#include <fmt/format.h>

#include "core/decimal.hpp"

namespace tallvane::fixed_assets {

storage::Result<void> parse_decimal_field(std::string_view text, std::string_view field) {
  if (core::Decimal::parse(text)) return {};
  return std::unexpected(
      storage::DomainError::validation(fmt::format("Invalid decimal for '{}': {}", field, text)));
}

}  // namespace tallvane::fixed_assets
