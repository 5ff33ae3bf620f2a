// Giving a bank line back to the queue when the booking made from it leaves
// the books: deleted (a rejected booking too: until it is deleted it may still
// be changed and approved, and its line must not be booked twice). Called
// inside the caller's own write transaction, so the line is never booked to a
// booking that is gone, nor unbooked while the booking stays.
// Thread-safety: stateless; the Connection as the caller's.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::api::routes::bank {

// Sets the company's staging lines booked by `transaction_id` back to
// 'unbooked' (no booking number, no booking time); returns how many.
storage::Result<std::int64_t> release_staging_lines_of(storage::Connection& conn,
                                                       std::string_view company_id,
                                                       std::int64_t transaction_id);

}  // namespace tallvane::api::routes::bank
