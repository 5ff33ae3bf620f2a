/*
 * Answers small questions about stored bookings with one SQL statement each. Single counts go
 * through booking_count_query and single dates through booking_date_query, while the two list
 * functions read their rows themselves. Database errors are passed on to the caller, so a zero, an
 * empty list or no date means that nothing matched.
 */
#include "journal/booking_counts.hpp"

#include <utility>
#include <vector>

namespace tallvane::journal {

namespace {

// Two layers are unwrapped: the outer result holds a database error, the inner optional tells
// whether there was a row. No row counts as 0.
storage::Result<std::int64_t> booking_count_query(storage::Connection& conn, std::string_view sql,
                                                  const std::vector<storage::Value>& params) {
  auto row = conn.query_one(sql, params);
  if (!row) return storage::fail(std::move(row.error()));
  return *row ? (*row)->int64(0) : 0;
}

// The one date a MIN or MAX query gives, as stored; none for no row or NULL.
storage::Result<std::optional<std::string>> booking_date_query(
    storage::Connection& conn, std::string_view sql, const std::vector<storage::Value>& params) {
  auto row = conn.query_one(sql, params);
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  // MIN and MAX over no bookings still give one row, holding NULL, so this is the usual way to
  // "none".
  return (*row)->text(0);
}

}  // namespace

storage::Result<std::int64_t> count_company_lines(storage::Connection& conn,
                                                  std::string_view company_id) {
  return booking_count_query(conn, "SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1",
                             {std::string(company_id)});
}

storage::Result<std::vector<std::pair<std::string, std::int64_t>>> count_lines_by_company(
    storage::Connection& conn) {
  // The query sets no order, so callers must not rely on the sequence of the companies.
  auto rows =
      conn.query("SELECT company_id, COUNT(*) FROM transaction_lines GROUP BY company_id", {});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<std::pair<std::string, std::int64_t>> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) out.emplace_back(row.text(0).value_or(""), row.int64(1));
  return out;
}

storage::Result<std::int64_t> count_open_questions(storage::Connection& conn,
                                                   std::string_view company_id) {
  return booking_count_query(
      conn,
      "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND review_status = 'question'",
      {std::string(company_id)});
}

storage::Result<std::optional<std::string>> first_booking_date_after(storage::Connection& conn,
                                                                     std::string_view company_id,
                                                                     std::string_view after,
                                                                     std::string_view up_to) {
  // Dates compare as text, which follows the calendar for "%Y-%m-%d", and "" sorts before every
  // date. With `after` 2024-01-31 and `up_to` 2024-03-31, bookings of 2024-01-31 and 2024-02-05
  // give 2024-02-05. A NULL period fails the BETWEEN and is left out too.
  return booking_date_query(
      conn,
      "SELECT MIN(date) FROM transactions WHERE company_id = ?1 AND date > ?2 AND date <= ?3 "
      "AND period_number BETWEEN 1 AND 12",
      {std::string(company_id), std::string(after), std::string(up_to)});
}

storage::Result<std::optional<std::string>> last_bank_booking_date(storage::Connection& conn,
                                                                   std::string_view company_id) {
  // The inner join drops bookings whose journal is not found within the same company.
  return booking_date_query(
      conn,
      "SELECT MAX(t.date) FROM transactions t JOIN journals j ON j.company_id = t.company_id "
      "AND j.id = t.journal_id WHERE t.company_id = ?1 AND j.journal_type = 'Bank'",
      {std::string(company_id)});
}

storage::Result<std::vector<std::int64_t>> opening_booking_ids(storage::Connection& conn,
                                                               std::string_view company_id,
                                                               std::int32_t year) {
  // The LEFT JOIN keeps a period 0 booking even when its journal is not found; an inner join would
  // lose it. A booking that meets both conditions is still listed once, since they are joined by
  // OR in one query.
  auto rows = conn.query(
      "SELECT t.id FROM transactions t LEFT JOIN journals j ON j.company_id = t.company_id "
      "AND j.id = t.journal_id WHERE t.company_id = ?1 AND t.fiscal_year = ?2 "
      "AND (t.period_number = 0 OR j.journal_type = 'Opening') ORDER BY t.id",
      {std::string(company_id), std::int64_t{year}});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<std::int64_t> ids;
  ids.reserve(rows->size());
  for (const storage::Row& row : *rows) ids.push_back(row.int64(0));
  return ids;
}

}  // namespace tallvane::journal
