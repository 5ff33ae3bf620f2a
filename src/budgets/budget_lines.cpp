/*
 * Reads, saves, deletes and copies rows of the `budgets` table. The single save and the grid save
 * run the same amount check and then the same upsert, while the year copy computes its own amounts
 * and puts them through check_budget_amount_bound before inserting. The grid save and the year
 * copy open an immediate transaction, work row by row and commit as their last step, so an early
 * return leaves nothing committed.
 */
#include "budgets/budget_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "storage/validation.hpp"

namespace tallvane::budgets {

namespace {

// The ON CONFLICT target needs a unique index or key over these four columns, or SQLite rejects
// the statement. `excluded` is the row that was about to be inserted, so saving without a note
// clears a note stored earlier.
constexpr std::string_view kUpsertBudgetLineSql =
    "INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount, note, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now')) "
    "ON CONFLICT (company_id, fiscal_year, account_id, month) DO UPDATE SET "
    "amount = excluded.amount, note = excluded.note, updated_at = datetime('now')";
constexpr std::string_view kDeleteBudgetLineSql =
    "DELETE FROM budgets WHERE company_id = ?1 AND fiscal_year = ?2 AND account_id = ?3 "
    "AND month = ?4";

storage::Value budget_note_value(const std::optional<std::string>& note) {
  return note ? storage::Value(*note) : storage::Value(storage::Null{});
}

// The amount must read exactly as sent: no trimming, so " 12" is refused. It
// keeps the bound of a booked amount, so the sums of a year's budget (the
// variance, the alerts, a copy) always fit the decimal type.
storage::Result<void> check_budget_amount_text(const BudgetCell& cell) {
  auto parsed = core::Decimal::parse(cell.amount);
  if (!parsed) {
    return storage::fail(storage::DomainError::validation("invalid amount: " + parsed.error()));
  }
  return check_budget_amount_bound(*parsed, cell.account_id, cell.month);
}

// Checks neither month nor amount, so a caller must have done both first.
storage::Result<void> write_budget_line(storage::Connection& conn, std::string_view company,
                                        std::int32_t year, const BudgetCell& cell) {
  auto done = conn.execute(kUpsertBudgetLineSql,
                           {std::string(company), std::int64_t{year}, cell.account_id,
                            std::int64_t{cell.month}, cell.amount, budget_note_value(cell.note)});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The decimals a copied amount keeps: 2, or the source amount's own up to the
// bound's 8, so an amount a save accepted is copied at multiplier 1 as it is.
std::uint32_t copied_budget_decimals(const core::Decimal& source) {
  // A source scale of 0 gives 2, 3 gives 3 and 10 gives 8.
  return std::clamp(source.scale(), std::uint32_t{2}, storage::kAmountMaxFractionDigits);
}

// Empty text counts as blank too, since the search then finds nothing.
bool is_blank_budget_amount(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

storage::Result<void> check_budget_amount_bound(const core::Decimal& amount,
                                                std::string_view account_id, std::int64_t month) {
  if (storage::check_amount_bound(amount, 0)) return {};
  return storage::fail(storage::DomainError::validation(fmt::format(
      "error.budget.amount_out_of_range|account_id={}&month={}&max_integer_digits={}&max_fraction_"
      "digits={}",
      account_id, month, storage::kAmountMaxIntegerDigits, storage::kAmountMaxFractionDigits)));
}

storage::Result<std::vector<BudgetLine>> list_budget_lines(storage::Connection& conn,
                                                           std::string_view company,
                                                           std::int32_t year) {
  auto rows = conn.query(
      "SELECT account_id, month, amount, note FROM budgets WHERE company_id = ?1 AND "
      "fiscal_year = ?2 ORDER BY account_id, month",
      {std::string(company), std::int64_t{year}});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<BudgetLine> lines;
  lines.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    // The amount is handed on as stored, without parsing, so a text that does not read as a
    // decimal cannot fail the listing.
    lines.push_back(BudgetLine{row.str(0), row.int64(1), row.str(2), row.text(3)});
  }
  return lines;
}

storage::Result<void> save_budget_line(storage::Connection& conn, std::string_view company,
                                       std::int32_t year, const BudgetCell& cell) {
  if (cell.month < 1 || cell.month > 12) {
    return storage::fail(storage::DomainError::validation("error.invalid_month|month=" +
                                                          std::to_string(cell.month)));
  }
  // A blank amount has no special meaning here: it goes to the parser like other text and does not
  // delete the line as it does in a grid.
  if (auto ok = check_budget_amount_text(cell); !ok) return ok;
  return write_budget_line(conn, company, year, cell);
}

storage::Result<std::int64_t> save_budget_grid(storage::Connection& conn, std::string_view company,
                                               std::int32_t year,
                                               const std::vector<BudgetCell>& cells) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::int64_t written = 0;
  // Cells apply in list order, so the last of two cells for the same account and month wins: "100"
  // followed by "" leaves no row, yet the returned count is 1.
  for (const BudgetCell& cell : cells) {
    // Tested before the amount is looked at, so an unreadable amount in month 13 does not refuse
    // the grid, and a blank one deletes nothing.
    if (cell.month < 1 || cell.month > 12) continue;
    if (is_blank_budget_amount(cell.amount)) {
      auto gone = conn.execute(kDeleteBudgetLineSql, {std::string(company), std::int64_t{year},
                                                      cell.account_id, std::int64_t{cell.month}});
      if (!gone) return std::unexpected(std::move(gone.error()));
      continue;
    }
    if (auto ok = check_budget_amount_text(cell); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = write_budget_line(conn, company, year, cell); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    ++written;
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(std::move(ok.error()));
  return written;
}

storage::Result<void> delete_budget_line(storage::Connection& conn, std::string_view company,
                                         std::int32_t year, std::string_view account_id,
                                         std::uint8_t month) {
  // The month is not range-checked and the number of deleted rows is dropped, so the caller cannot
  // tell whether a line existed.
  auto gone = conn.execute(kDeleteBudgetLineSql, {std::string(company), std::int64_t{year},
                                                  std::string(account_id), std::int64_t{month}});
  if (!gone) return std::unexpected(std::move(gone.error()));
  return {};
}

storage::Result<BudgetCopyResult> copy_budget_year(
    storage::Connection& conn, std::string_view company, std::int32_t source_year,
    std::int32_t target_year, const std::optional<std::string>& multiplier, bool overwrite) {
  // With `overwrite`, equal years would empty the very lines that are to be copied.
  if (source_year == target_year) {
    return storage::fail(
        storage::DomainError::validation("source_year and target_year must differ"));
  }
  core::Decimal factor = core::Decimal::from_int(1);
  // Parsed before the transaction opens, so a bad multiplier never takes the write lock. Text that
  // is not blank goes to the parser with its spaces.
  if (multiplier && !is_blank_budget_amount(*multiplier)) {
    auto parsed = core::Decimal::parse(*multiplier);
    if (!parsed) {
      return storage::fail(
          storage::DomainError::validation("invalid multiplier: " + parsed.error()));
    }
    factor = *parsed;
  }
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const std::string company_text(company);
  // Clearing does not depend on the source having lines: an empty source year with `overwrite`
  // leaves the target year empty and both counts at 0.
  if (overwrite) {
    auto cleared = conn.execute("DELETE FROM budgets WHERE company_id = ?1 AND fiscal_year = ?2",
                                {company_text, std::int64_t{target_year}});
    if (!cleared) return std::unexpected(std::move(cleared.error()));
  }
  auto rows = conn.query(
      "SELECT account_id, month, amount, note FROM budgets WHERE company_id = ?1 AND "
      "fiscal_year = ?2",
      {company_text, std::int64_t{source_year}});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // OR IGNORE skips a line whose key the target year already holds, which is what keeps existing
  // lines when `overwrite` is off.
  const std::string_view insert_sql =
      overwrite ? "INSERT OR REPLACE INTO budgets (company_id, fiscal_year, account_id, month, "
                  "amount, note, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))"
                : "INSERT OR IGNORE INTO budgets (company_id, fiscal_year, account_id, month, "
                  "amount, note, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))";
  BudgetCopyResult result;
  // Counts the rows read, not those written: 10 source lines with 3 already in the target give
  // source_count 10 and copied 7.
  result.source_count = static_cast<std::int64_t>(rows->size());
  result.multiplier = factor.to_string();
  for (const storage::Row& row : *rows) {
    // An amount that does not parse is copied as zero.
    const core::Decimal amount = core::Decimal::parse(row.str(2)).value_or(core::Decimal{});
    // A product beyond the decimal range would be stored as a wrong number:
    // refuse the copy whole instead.
    auto product = amount.checked_mul(factor);
    if (!product) {
      return storage::fail(storage::DomainError::validation(
          "error.budget.amount_out_of_range|account_id=" + row.str(0) +
          "&month=" + std::to_string(row.int64(1))));
    }
    // The scale comes from the source amount, not the product: 33.33 times 1.05 is 34.9965 and
    // becomes 35.00; 0.05 times 0.5 is 0.025 and becomes 0.02, the even neighbour. The bound is
    // checked after rounding, because a raw product can carry more decimals than the bound allows.
    const core::Decimal copied = product->round_dp(copied_budget_decimals(amount));
    if (auto ok = check_budget_amount_bound(copied, row.str(0), row.int64(1)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    auto changed = conn.execute(insert_sql, {company_text, std::int64_t{target_year}, row.str(0),
                                             row.int64(1), copied.to_string(),
                                             row.is_null(3) ? storage::Value(storage::Null{})
                                                            : storage::Value(row.str(3))});
    if (!changed) return std::unexpected(std::move(changed.error()));
    // An ignored insert reports 0 changed rows.
    if (*changed > 0) ++result.copied;
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(std::move(ok.error()));
  return result;
}

}  // namespace tallvane::budgets
