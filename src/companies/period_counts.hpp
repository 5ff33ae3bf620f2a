// What the dashboard's to-do list asks of a company's fiscal periods and
// years: open periods that ended long ago, whether a year was ever closed,
// and the oldest open year that has bookings. (The count of closed periods
// is storage::count_closed_periods.)
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/date.hpp"
#include "storage/db.hpp"

namespace tallvane::companies {

// Open periods of fiscal year `from_year` or later whose end date lies before
// `ended_before`.
storage::Result<std::int64_t> count_old_open_periods(storage::Connection& conn,
                                                     std::string_view company_id,
                                                     std::int32_t from_year,
                                                     const core::Date& ended_before);

// Fiscal years marked closed.
storage::Result<std::int64_t> count_closed_years(storage::Connection& conn,
                                                 std::string_view company_id);

// The oldest fiscal year up to `up_to_year` that is not closed and has at
// least one booking; none when there is no such year.
storage::Result<std::optional<std::int32_t>> oldest_open_year_with_bookings(
    storage::Connection& conn, std::string_view company_id, std::int32_t up_to_year);

}  // namespace tallvane::companies
