/*
 * Turns the stored assets of a company into depreciation lines for one fiscal year and sums them.
 * Each row's text is parsed with the register's checks, handed to compute_fiscal_year_depreciation
 * and added to three running totals. The first row that fails ends the whole calculation with its
 * error.
 */
#include "fixed_assets/schedule.hpp"

#include <utility>

#include "fixed_assets/register.hpp"

namespace tallvane::fixed_assets {

namespace {

// Adds in place and leaves `total` untouched when the sum does not fit, which it reports as false.
bool schedule_add(core::Decimal& total, const core::Decimal& amount) {
  const auto sum = total.checked_add(amount);
  if (!sum) return false;
  total = *sum;
  return true;
}

}  // namespace

storage::Result<DepreciationSchedule> calculate_depreciation_schedule(storage::Connection& conn,
                                                                      std::string_view company_id,
                                                                      std::int32_t year) {
  auto rows = conn.query(
      "SELECT id, description, category, purchase_date, purchase_price, depreciation_method, "
      "depreciation_years, disposed_date, residual_value FROM fixed_assets WHERE company_id = ?1 "
      "ORDER BY purchase_date, description",
      {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Read once, so all assets are computed on the same fiscal calendar.
  const std::uint32_t start_month = fiscal_start_month_of(conn, company_id);
  DepreciationSchedule schedule;
  schedule.lines.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    DepreciationLine line;
    line.asset_id = row.str(0);
    line.description = row.str(1);
    line.category = row.text(2);
    line.purchase_date = row.str(3);
    auto purchased = parse_iso_date(line.purchase_date);
    if (!purchased) return std::unexpected(std::move(purchased.error()));
    std::optional<core::Date> disposed;
    // NULL and empty text both mean not disposed of; only other text has to parse as a date.
    if (const auto text = row.text(7); text && !text->empty()) {
      auto date = parse_iso_date(*text);
      if (!date) return std::unexpected(std::move(date.error()));
      disposed = *date;
    }
    // The asset id is already set on the line, so an unreadable amount can be reported with the
    // asset it belongs to.
    auto price = stored_asset_amount(line.asset_id, "purchase_price", row.str(4));
    if (!price) return std::unexpected(std::move(price.error()));
    auto residual = stored_asset_amount(line.asset_id, "residual_value", row.str(8));
    if (!residual) return std::unexpected(std::move(residual.error()));
    line.purchase_price = *price;
    line.residual_value = *residual;
    line.depreciation_method = row.str(5);
    line.depreciation_years = row.int64(6);
    auto computed = compute_fiscal_year_depreciation(line.purchase_price, line.residual_value,
                                                     *purchased, disposed, line.depreciation_method,
                                                     line.depreciation_years, start_month, year);
    if (!computed) return std::unexpected(std::move(computed.error()));
    line.depreciation = *computed;
    // The || chain stops at the first overflow. Totals may then be half updated, which does no
    // harm because the schedule is dropped with the error.
    if (!schedule_add(schedule.total_depreciation, computed->depreciation_this_year) ||
        !schedule_add(schedule.total_accumulated, computed->accumulated_depreciation) ||
        !schedule_add(schedule.total_book_value, computed->book_value_end_of_year)) {
      return storage::fail(storage::DomainError::validation("error.amount_overflow"));
    }
    // The line is moved from here, so anything that reads it must come earlier.
    schedule.lines.push_back(std::move(line));
  }
  return schedule;
}

}  // namespace tallvane::fixed_assets
