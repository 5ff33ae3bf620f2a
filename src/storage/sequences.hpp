// Per-company number sequences (`sequences`): one counter per company and name
// holding the last number handed out; "transaction_id" numbers bookings from 1.
// A draw is one upsert statement, so concurrent draws never repeat a number; in
// a write transaction the number goes back with a rollback.
// Thread-safety: as the Connection passed in.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::storage {

inline constexpr std::string_view kTransactionSequence = "transaction_id";

// The next value of sequence `name` of the company: 1 on the first draw, then
// one more each time.
Result<std::int64_t> draw_sequence_value(Connection& conn, std::string_view company_id,
                                         std::string_view name);

// The next booking number of the company.
Result<std::int64_t> next_sequence_value(Connection& conn, std::string_view company_id);

}  // namespace tallvane::storage
