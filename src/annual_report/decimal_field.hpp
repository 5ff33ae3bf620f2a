// The check of a decimal text in a request field (amounts and percentages
// travel as strings): the caller keeps the text as given when it reads.
// Thread-safety: stateless.
#pragma once

#include <string_view>

#include "storage/db.hpp"

namespace tallvane::annual_report {

// Success when `text` reads as an exact decimal number (nothing around it);
// else Validation "Invalid decimal for '<field>': <text as sent>".
storage::Result<void> parse_decimal_field(std::string_view text, std::string_view field);

}  // namespace tallvane::annual_report
