/*
 * Answers three read-only questions about one company's fiscal periods and years, each with a
 * single query. A failed query is passed on as an error, while finding nothing gives 0 or an empty
 * optional.
 */
#include "companies/period_counts.hpp"

#include <string>
#include <utility>

namespace tallvane::companies {

storage::Result<std::int64_t> count_old_open_periods(storage::Connection& conn,
                                                     std::string_view company_id,
                                                     std::int32_t from_year,
                                                     const core::Date& ended_before) {
  // The date bound is strict: with `ended_before` at 1 April, a period ending 31 March counts and
  // one ending 1 April does not.
  auto row = conn.query_one(
      "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 AND status = 'Open' "
      "AND fiscal_year >= ?2 AND end_date < ?3",
      {std::string(company_id), std::int64_t{from_year}, ended_before.to_string()});
  if (!row) return storage::fail(std::move(row.error()));
  return *row ? (*row)->int64(0) : 0;
}

storage::Result<std::int64_t> count_closed_years(storage::Connection& conn,
                                                 std::string_view company_id) {
  // Reads the year's own flag, so closed periods alone do not make a year count here.
  auto row =
      conn.query_one("SELECT COUNT(*) FROM fiscal_years WHERE company_id = ?1 AND closed = 1",
                     {std::string(company_id)});
  if (!row) return storage::fail(std::move(row.error()));
  return *row ? (*row)->int64(0) : 0;
}

storage::Result<std::optional<std::int32_t>> oldest_open_year_with_bookings(
    storage::Connection& conn, std::string_view company_id, std::int32_t up_to_year) {
  // With 2021 closed, 2022 open but without bookings and 2023 open with some, a limit of 2024
  // gives 2023. Bookings in a year that has no fiscal_years row are not found.
  auto row = conn.query_one(
      "SELECT fy.year FROM fiscal_years fy WHERE fy.company_id = ?1 AND fy.closed = 0 "
      "AND fy.year <= ?2 AND EXISTS (SELECT 1 FROM transactions t "
      "WHERE t.company_id = fy.company_id AND t.fiscal_year = fy.year) "
      "ORDER BY fy.year ASC LIMIT 1",
      {std::string(company_id), std::int64_t{up_to_year}});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row || (*row)->is_null(0)) return std::optional<std::int32_t>{};
  // The query caps the year at `up_to_year`, itself 32-bit, so the narrowing cannot overflow
  // upwards.
  return std::optional<std::int32_t>(static_cast<std::int32_t>((*row)->int64(0)));
}

}  // namespace tallvane::companies
