#include "vat/return_status.hpp"

#include <utility>

#include "storage/records/columns.hpp"

namespace tallvane::vat {

std::optional<storage::DomainError> check_return_period(std::string_view type,
                                                        std::int64_t number) {
  std::int64_t last = 0;
  if (type == "month") {
    last = 12;
  } else if (type == "quarter") {
    last = 4;
  } else if (type == "year") {
    last = 1;
  } else {
    return storage::DomainError::validation("error.invalid_period_type");
  }
  // A filed mark for a period that cannot exist would count in the checks
  // that read these rows.
  if (number < 1 || number > last) {
    return storage::DomainError::validation("error.invalid_period_number");
  }
  return std::nullopt;
}

storage::Result<std::vector<FiledReturn>> list_filed_returns(storage::Connection& conn,
                                                             std::string_view company_id,
                                                             std::int32_t fiscal_year) {
  auto rows = conn.query(
      "SELECT period_type, period_number, filed_at, filed_by, reference FROM vat_return_status "
      "WHERE company_id = ?1 AND fiscal_year = ?2 ORDER BY period_type, period_number",
      {std::string(company_id), std::int64_t{fiscal_year}});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<FiledReturn> filed;
  filed.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    filed.push_back(FiledReturn{row.str("period_type"), row.int64("period_number"),
                                row.str("filed_at"), row.text("filed_by"), row.text("reference")});
  }
  return filed;
}

storage::Result<std::vector<std::pair<std::int32_t, std::int64_t>>> list_filed_quarters(
    storage::Connection& conn, std::string_view company_id) {
  auto rows = conn.query(
      "SELECT fiscal_year, period_number FROM vat_return_status "
      "WHERE company_id = ?1 AND period_type = 'quarter' ORDER BY fiscal_year, period_number",
      {std::string(company_id)});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<std::pair<std::int32_t, std::int64_t>> quarters;
  quarters.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    quarters.emplace_back(static_cast<std::int32_t>(row.int64(0)), row.int64(1));
  }
  return quarters;
}

storage::Result<void> mark_return_filed(storage::Connection& conn, std::string_view company_id,
                                        const ReturnPeriod& period,
                                        const std::optional<std::string>& user,
                                        const std::optional<std::string>& reference) {
  auto r = conn.execute(
      "INSERT OR REPLACE INTO vat_return_status (company_id, fiscal_year, period_type, "
      "period_number, filed_at, filed_by, reference) VALUES (?1, ?2, ?3, ?4, "
      "datetime('now'), ?5, ?6)",
      {std::string(company_id), std::int64_t{period.fiscal_year}, period.period_type,
       period.period_number, storage::columns::optional_value(user),
       storage::columns::optional_value(reference)});
  if (!r) return storage::fail(std::move(r.error()));
  return {};
}

storage::Result<void> unmark_return_filed(storage::Connection& conn, std::string_view company_id,
                                          const ReturnPeriod& period) {
  auto deleted = conn.execute(
      "DELETE FROM vat_return_status WHERE company_id = ?1 AND fiscal_year = ?2 AND "
      "period_type = ?3 AND period_number = ?4",
      {std::string(company_id), std::int64_t{period.fiscal_year}, period.period_type,
       period.period_number});
  if (!deleted) return storage::fail(std::move(deleted.error()));
  if (*deleted == 0) {
    return storage::fail(storage::DomainError::not_found(
        "VatReturnStatus", std::to_string(period.fiscal_year) + "/" + period.period_type + "/" +
                               std::to_string(period.period_number)));
  }
  return {};
}

}  // namespace tallvane::vat
