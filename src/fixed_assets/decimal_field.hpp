// The check of a decimal text in a request field (amounts and percentages
// travel as strings): the caller keeps the text as given when it reads.
// Thread-safety: stateless.
#pragma once

#include <string_view>

#include "storage/domain_error.hpp"

namespace tallvane::fixed_assets {

// Success when `text` reads as an exact decimal number (nothing around it);
// else Validation "Invalid decimal for '<field>': <text as sent>".
storage::Result<void> parse_decimal_field(std::string_view text, std::string_view field);

}  // namespace tallvane::fixed_assets
