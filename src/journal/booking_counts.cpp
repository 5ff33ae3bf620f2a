#include "journal/booking_counts.hpp"

#include <utility>
#include <vector>

namespace tallvane::journal {

namespace {

storage::Result<std::int64_t> booking_count_query(storage::Connection& conn, std::string_view sql,
                                                  const std::vector<storage::Value>& params) {
  auto row = conn.query_one(sql, params);
  if (!row) return storage::fail(std::move(row.error()));
  return *row ? (*row)->int64(0) : 0;
}

}  // namespace

storage::Result<std::int64_t> count_open_questions(storage::Connection& conn,
                                                   std::string_view company_id) {
  return booking_count_query(
      conn,
      "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND review_status = 'question'",
      {std::string(company_id)});
}

storage::Result<std::int64_t> count_bookings_in_periods(storage::Connection& conn,
                                                        std::string_view company_id,
                                                        std::int32_t year,
                                                        std::int64_t first_period,
                                                        std::int64_t last_period) {
  return booking_count_query(
      conn,
      "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2 "
      "AND period_number BETWEEN ?3 AND ?4",
      {std::string(company_id), std::int64_t{year}, first_period, last_period});
}

storage::Result<std::optional<std::string>> last_bank_booking_date(storage::Connection& conn,
                                                                   std::string_view company_id) {
  auto row = conn.query_one(
      "SELECT MAX(t.date) FROM transactions t JOIN journals j ON j.company_id = t.company_id "
      "AND j.id = t.journal_id WHERE t.company_id = ?1 AND j.journal_type = 'Bank'",
      {std::string(company_id)});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  return (*row)->text(0);
}

}  // namespace tallvane::journal
