// api records — the calendar date that the year-end close, the XAF export
// and the accountant bundle build from a year, a month and a day, or the
// coded validation error "error.invalid_date|year=..&month=..&day=.." that the
// error answer turns into 400 with those three parameters; and the date a
// client writes in a query parameter, whose text must read as "YYYY-MM-DD".
// Thread-safety: stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/date.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api::records {

storage::Result<core::Date> date_from_ymd(std::int32_t year, std::uint32_t month,
                                          std::uint32_t day);

// The date in query parameter `field`. Text that does not read as a calendar
// date is the coded validation error "error.invalid_date|field={field}" (400),
// never replaced by a default; an absent parameter stays absent.
storage::Result<core::Date> query_date(std::string_view field, std::string_view text);
storage::Result<std::optional<core::Date>> optional_query_date(
    std::string_view field, const std::optional<std::string>& text);

}  // namespace tallvane::api::records
