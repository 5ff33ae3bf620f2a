// recurrence — the run dates of a recurring booking template: from one run
// date, its interval word and its optional day of the month, the next run
// date. Used by the recurring run and by the liquidity forecast.
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/date.hpp"

namespace tallvane::journal {

// The run date after `date`. The interval word is compared exactly, case
// included: "weekly" adds 7 days (the day of the month is not used); every
// other text moves forward by months: 3 for "quarterly", 12 for "yearly", 1
// for anything else ("monthly", "", "Weekly", "daily").
// The day of the month is `recurring_day` when given (below 1 counts as 1,
// above 31 as 31), else the day of `date`; when the target month is shorter it
// becomes the month's last day (2024-01-31 monthly gives 2024-02-29, and that
// gives 2024-03-29). When the target month lies beyond the calendar's range
// the result is `date` plus 30 days.
// nullopt only when even that leaves the calendar (the last weeks of 9999).
std::optional<core::Date> next_recurrence_date(core::Date date, std::string_view interval,
                                               std::optional<std::int32_t> recurring_day);

}  // namespace tallvane::journal
