// Counts and markers over a company's stored bookings that the dashboard's
// to-do list asks for: open review questions, the bookings of a run of
// periods, and the date of the last bank booking.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::journal {

// The company's booking lines, counted along its key without reading a row:
// what a read over all of them will have to hold grows with it.
storage::Result<std::int64_t> count_company_lines(storage::Connection& conn,
                                                  std::string_view company_id);

// Bookings whose review status is 'question'.
storage::Result<std::int64_t> count_open_questions(storage::Connection& conn,
                                                   std::string_view company_id);

// Bookings dated `first_day` to `last_day` ("%Y-%m-%d"), opening and closing
// entries (periods 0 and beyond 12) left out.
storage::Result<std::int64_t> count_bookings_dated(storage::Connection& conn,
                                                   std::string_view company_id,
                                                   std::string_view first_day,
                                                   std::string_view last_day);

// The latest date of a booking in a journal of type Bank, as stored; none
// when the company has no bank booking.
storage::Result<std::optional<std::string>> last_bank_booking_date(storage::Connection& conn,
                                                                   std::string_view company_id);

// The opening bookings of fiscal year `year`: those of period 0 and those in
// a journal of type Opening, in number order.
storage::Result<std::vector<std::int64_t>> opening_booking_ids(storage::Connection& conn,
                                                               std::string_view company_id,
                                                               std::int32_t year);

}  // namespace tallvane::journal
