// Counts and markers over a company's stored bookings that the dashboard's
// to-do list asks for: open review questions, the first booking after a
// day, and the date of the last bank booking.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::journal {

// The company's booking lines, counted along its key without reading a row:
// what a read over all of them will have to hold grows with it.
storage::Result<std::int64_t> count_company_lines(storage::Connection& conn,
                                                  std::string_view company_id);

// Every company's booking lines at once, along the same key (one pass; a
// company without lines is not named).
storage::Result<std::vector<std::pair<std::string, std::int64_t>>> count_lines_by_company(
    storage::Connection& conn);

// Bookings whose review status is 'question'.
storage::Result<std::int64_t> count_open_questions(storage::Connection& conn,
                                                   std::string_view company_id);

// The earliest date of a booking dated after `after` and on or before
// `up_to` ("%Y-%m-%d"; "" as `after` for the company's first), as stored,
// opening and closing entries (periods 0 and beyond 12) left out; none when
// no booking lies between.
storage::Result<std::optional<std::string>> first_booking_date_after(storage::Connection& conn,
                                                                     std::string_view company_id,
                                                                     std::string_view after,
                                                                     std::string_view up_to);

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
