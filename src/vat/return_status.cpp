#include "vat/return_status.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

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

namespace {

bool return_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t return_month_last_day(std::int64_t year, std::int64_t month) {
  static constexpr std::array<std::int64_t, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                         31, 31, 30, 31, 30, 31};
  if (month == 2 && return_leap_year(year)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

std::string return_day_text(std::int64_t year, std::int64_t month, std::int64_t day) {
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// The stored days, else (a row written without them) those its key names;
// none for a mark kept from before whose number its type cannot have: it
// names no days and guards nothing.
std::optional<ReturnPeriodDays> return_stored_days(const storage::Row& row,
                                                   const ReturnPeriod& period) {
  auto first = row.text("period_start");
  auto last = row.text("period_end");
  if (first && last) return ReturnPeriodDays{*first, *last};
  if (check_return_period(period.period_type, period.period_number)) return std::nullopt;
  return return_period_days(period);
}

}  // namespace

ReturnPeriodDays return_period_days(const ReturnPeriod& period) {
  std::int64_t first_month = 1;
  std::int64_t last_month = 12;
  if (period.period_type == "month") {
    first_month = last_month = std::clamp<std::int64_t>(period.period_number, 1, 12);
  } else if (period.period_type == "quarter") {
    const std::int64_t q = std::clamp<std::int64_t>(period.period_number, 1, 4);
    first_month = 3 * q - 2;
    last_month = 3 * q;
  }
  return ReturnPeriodDays{
      return_day_text(period.year, first_month, 1),
      return_day_text(period.year, last_month, return_month_last_day(period.year, last_month))};
}

storage::Result<std::vector<FiledReturn>> list_filed_returns(storage::Connection& conn,
                                                             std::string_view company_id,
                                                             std::int32_t year) {
  auto rows = conn.query(
      "SELECT period_type, period_number, period_start, period_end, filed_at, filed_by, "
      "reference FROM vat_return_status "
      "WHERE company_id = ?1 AND fiscal_year = ?2 ORDER BY period_type, period_number",
      {std::string(company_id), std::int64_t{year}});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<FiledReturn> filed;
  filed.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    const ReturnPeriod period{year, row.str("period_type"), row.int64("period_number")};
    auto days = return_stored_days(row, period);
    filed.push_back(FiledReturn{period.period_type, period.period_number,
                                days ? std::optional(days->first_day) : std::nullopt,
                                days ? std::optional(days->last_day) : std::nullopt,
                                row.str("filed_at"), row.text("filed_by"), row.text("reference")});
  }
  return filed;
}

storage::Result<std::vector<FiledPeriod>> list_filed_periods(storage::Connection& conn,
                                                             std::string_view company_id) {
  auto rows = conn.query(
      "SELECT fiscal_year, period_type, period_number, period_start, period_end "
      "FROM vat_return_status WHERE company_id = ?1 ORDER BY period_start, period_type",
      {std::string(company_id)});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<FiledPeriod> filed;
  filed.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    const ReturnPeriod period{static_cast<std::int32_t>(row.int64("fiscal_year")),
                              row.str("period_type"), row.int64("period_number")};
    auto days = return_stored_days(row, period);
    if (!days) continue;
    filed.push_back(
        FiledPeriod{period.year, period.period_type, period.period_number, std::move(*days)});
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

storage::Result<FiledCounts> count_filed_within(storage::Connection& conn,
                                                std::string_view company_id,
                                                std::string_view first_day,
                                                std::string_view last_day) {
  auto filed = list_filed_periods(conn, company_id);
  if (!filed) return storage::fail(std::move(filed.error()));
  FiledCounts counts;
  for (const FiledPeriod& f : *filed) {
    if (f.days.first_day < first_day || f.days.last_day > last_day) continue;
    if (f.period_type == "quarter") ++counts.quarters;
    if (f.period_type == "month") ++counts.months;
  }
  return counts;
}

storage::Result<void> mark_return_filed(storage::Connection& conn, std::string_view company_id,
                                        const ReturnPeriod& period,
                                        const std::optional<std::string>& user,
                                        const std::optional<std::string>& reference) {
  const ReturnPeriodDays days = return_period_days(period);
  auto r = conn.execute(
      "INSERT OR REPLACE INTO vat_return_status (company_id, fiscal_year, period_type, "
      "period_number, period_start, period_end, filed_at, filed_by, reference) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'), ?7, ?8)",
      {std::string(company_id), std::int64_t{period.year}, period.period_type,
       period.period_number, days.first_day, days.last_day,
       storage::columns::optional_value(user), storage::columns::optional_value(reference)});
  if (!r) return storage::fail(std::move(r.error()));
  return {};
}

storage::Result<void> unmark_return_filed(storage::Connection& conn, std::string_view company_id,
                                          const ReturnPeriod& period) {
  auto deleted = conn.execute(
      "DELETE FROM vat_return_status WHERE company_id = ?1 AND fiscal_year = ?2 AND "
      "period_type = ?3 AND period_number = ?4",
      {std::string(company_id), std::int64_t{period.year}, period.period_type,
       period.period_number});
  if (!deleted) return storage::fail(std::move(deleted.error()));
  if (*deleted == 0) {
    return storage::fail(storage::DomainError::not_found(
        "VatReturnStatus", std::to_string(period.year) + "/" + period.period_type + "/" +
                               std::to_string(period.period_number)));
  }
  return {};
}

}  // namespace tallvane::vat
