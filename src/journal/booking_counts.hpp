// Counts and markers over a company's stored bookings that the dashboard's
// to-do list asks for: open review questions, the bookings of a run of
// periods, and the date of the last bank booking.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::journal {

// Bookings whose review status is 'question'.
storage::Result<std::int64_t> count_open_questions(storage::Connection& conn,
                                                   std::string_view company_id);

// Bookings of fiscal year `year` in periods `first_period` to `last_period`.
storage::Result<std::int64_t> count_bookings_in_periods(storage::Connection& conn,
                                                        std::string_view company_id,
                                                        std::int32_t year,
                                                        std::int64_t first_period,
                                                        std::int64_t last_period);

// The latest date of a booking in a journal of type Bank, as stored; none
// when the company has no bank booking.
storage::Result<std::optional<std::string>> last_bank_booking_date(storage::Connection& conn,
                                                                   std::string_view company_id);

}  // namespace tallvane::journal
