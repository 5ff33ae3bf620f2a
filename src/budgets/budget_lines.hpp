// budget lines — the planned amount of one account in one month of one fiscal
// year (table `budgets`). Amounts are stored as the client sent them once the
// text reads as a decimal; the computing readers parse them again. Neither
// the year nor the account has to exist in the books.
// Thread-safety: stateless; each call works on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::budgets {

struct BudgetLine {
  std::string account_id;
  std::int64_t month = 0;
  std::string amount;
  std::optional<std::string> note;
};

// One cell of a grid save: a blank amount deletes the line, a month outside
// 1..12 is skipped.
struct BudgetCell {
  std::string account_id;
  std::uint8_t month = 0;
  std::string amount;
  std::optional<std::string> note;
};

// The year's lines ordered by account id (text order), then month.
storage::Result<std::vector<BudgetLine>> list_budget_lines(storage::Connection& conn,
                                                           std::string_view company,
                                                           std::int32_t year);

// A budget amount within the bound of a booked amount (15 digits before the
// point, 8 after), else "error.budget.amount_out_of_range|account_id=..&
// month=..&max_integer_digits=15&max_fraction_digits=8". Within it a year's
// sums always fit the decimal type.
storage::Result<void> check_budget_amount_bound(const core::Decimal& amount,
                                                std::string_view account_id, std::int64_t month);

// Saves one line (insert or replace its amount and note). Refuses a month
// outside 1..12 (`error.invalid_month`), an amount that does not read as a
// decimal exactly as sent ("invalid amount: <reason>") and one beyond the
// bound (check_budget_amount_bound).
storage::Result<void> save_budget_line(storage::Connection& conn, std::string_view company,
                                       std::int32_t year, const BudgetCell& cell);

// Saves a whole grid in one transaction: every cell or none (the refusals of
// save_budget_line). Returns the
// number of lines written (deletions and skipped cells not counted).
storage::Result<std::int64_t> save_budget_grid(storage::Connection& conn, std::string_view company,
                                               std::int32_t year,
                                               const std::vector<BudgetCell>& cells);

// Deletes one line; deleting a line that is not there is no error.
storage::Result<void> delete_budget_line(storage::Connection& conn, std::string_view company,
                                         std::int32_t year, std::string_view account_id,
                                         std::uint8_t month);

// The result of a copy between years.
struct BudgetCopyResult {
  std::int64_t source_count = 0;
  std::int64_t copied = 0;
  std::string multiplier;  // as used, decimal text ("1" when none was given)
};

// Copies the source year's lines into the target year, each amount times the
// multiplier (absent or blank: 1) rounded half-even to 2 decimals, or to the
// source amount's own decimals when it has more (at most 8, the bound's), so
// every amount a save accepted copies unchanged at multiplier 1; with
// `overwrite` the target year is emptied first, else existing target lines
// stay. One transaction: all or nothing; a product beyond the bound refuses
// the copy ("error.budget.amount_out_of_range").
storage::Result<BudgetCopyResult> copy_budget_year(
    storage::Connection& conn, std::string_view company, std::int32_t source_year,
    std::int32_t target_year, const std::optional<std::string>& multiplier, bool overwrite);

}  // namespace tallvane::budgets
