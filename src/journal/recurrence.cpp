#include "journal/recurrence.hpp"

#include <algorithm>

namespace tallvane::journal {

std::optional<core::Date> next_recurrence_date(core::Date date, std::string_view interval,
                                               std::optional<std::int32_t> recurring_day) {
  if (interval == "weekly") return date.add_days(7);

  const std::int32_t months = interval == "quarterly" ? 3 : interval == "yearly" ? 12 : 1;
  const std::int32_t index = static_cast<std::int32_t>(date.month()) - 1 + months;
  const std::int32_t year = date.year() + index / 12;
  const auto month = static_cast<std::uint32_t>(index % 12 + 1);

  const std::int32_t wanted =
      std::clamp(recurring_day.value_or(static_cast<std::int32_t>(date.day())), 1, 31);
  // A shorter month takes its last day.
  const std::uint32_t day =
      std::min(static_cast<std::uint32_t>(wanted), core::days_in_month(year, month));
  // Only a target year beyond the calendar has no valid day.
  if (auto next = core::Date::from_ymd(year, month, day)) return next;
  return date.add_days(30);
}

}  // namespace tallvane::journal
