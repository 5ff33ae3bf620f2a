/*
 * Draws the next number of a company's named counter, with the booking counter as a fixed-name
 * wrapper around the general draw.
 */
#include "storage/sequences.hpp"

namespace tallvane::storage {

// For a new company and name the insert stores and returns 1; the next draw conflicts with that
// row, raises it to 2 and returns 2.
Result<std::int64_t> draw_sequence_value(Connection& conn, std::string_view company_id,
                                         std::string_view name) {
  // Every row is read so the statement runs to its end before it is reset.
  auto rows = conn.query(R"sql(
    INSERT INTO sequences (company_id, name, value) VALUES (?1, ?2, 1)
    ON CONFLICT (company_id, name) DO UPDATE SET value = value + 1
    RETURNING value
  )sql",
                         {std::string(company_id), std::string(name)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(DomainError::storage("sequence draw returned no value"));
  auto value = rows->front().integer(0);
  if (!value) return fail(DomainError::storage("sequence draw returned no value"));
  return *value;
}

Result<std::int64_t> next_sequence_value(Connection& conn, std::string_view company_id) {
  return draw_sequence_value(conn, company_id, kTransactionSequence);
}

}  // namespace tallvane::storage
