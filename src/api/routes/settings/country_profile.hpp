// Country profiles: which tax-return module, audit-file format, chart-of-
// accounts numbering preset, legal forms, currency and locale belong to a
// company's country (`country_code`). A fixed catalogue in code: the
// Netherlands is in production; Belgium, Germany, France, the United Kingdom
// and the United States are planned; any other code gets a generic profile.
// Information for the front-end only; nothing in the server switches on it.
// Thread-safety: stateless.
#pragma once

#include <string_view>

#include "core/json_write.hpp"

namespace tallvane::api::routes::settings {

// The profile of a stored code (trimmed, upper-cased; "UK" counts as "GB");
// never fails.
core::json::Json build_country_profile(std::string_view code);

// The six offered countries with their state, always in the same order.
core::json::Json available_countries();

}  // namespace tallvane::api::routes::settings
