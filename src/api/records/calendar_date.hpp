// api records — the calendar date that the year-end close, the XAF export
// and the accountant bundle build from a year, a month and a day, or the
// coded validation error "error.invalid_date|year=..&month=..&day=.." that the
// error answer turns into 400 with those three parameters.
// Thread-safety: stateless.
#pragma once

#include <cstdint>

#include "core/date.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api::records {

storage::Result<core::Date> date_from_ymd(std::int32_t year, std::uint32_t month,
                                          std::uint32_t day);

}  // namespace tallvane::api::records
