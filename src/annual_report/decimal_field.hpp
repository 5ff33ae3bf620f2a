// The check of a decimal text in a request field lives with the fixed-asset
// register, which this component builds on; the report's own fields use it
// under this name.
#pragma once

#include "fixed_assets/decimal_field.hpp"

namespace tallvane::annual_report {

using fixed_assets::parse_decimal_field;

}  // namespace tallvane::annual_report
