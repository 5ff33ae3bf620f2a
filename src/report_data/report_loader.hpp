// report loader — reads what the financial statements need from the database:
// the company's ledger accounts (every one, in account order) and the totals
// of their posted lines in a fiscal year, optionally narrowed to a date range,
// and the lines on the liquid accounts that the liquidity reports count.
// Each line counts at its base-currency amount when it has one.
// Thread-safety: uses the connection it is given, one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "reports/account_totals.hpp"
#include "reports/liquid_balance.hpp"
#include "reports/open_relations.hpp"
#include "storage/db.hpp"

namespace tallvane::report_data {

struct LineSelection {
  std::int32_t fiscal_year = 0;
  // Booking dates, both ends included; none leaves that end open.
  std::optional<core::Date> from;
  std::optional<core::Date> to;
  // "Balance" or "ProfitLoss"; none for all accounts.
  std::optional<std::string> account_type;
  // Also the lines of earlier years, per account by the rule of
  // reports/liquid_balance.hpp (its latest opening year on), so that
  // balance-sheet accounts carry their earlier balances. The line of an
  // earlier year's closing booking on the result account (settings
  // `result_account` and `memo_journal`, as the close reads them) is not
  // carried: it stands for that year's profit and loss, which is not carried
  // either, and the year's opening leaves it out for the same reason.
  bool carry_earlier_years = false;
};

// A stored amount or side that does not read is a Storage error, never
// counted as zero.
storage::Result<std::vector<tallvane::reports::AccountTotals>> load_account_totals(
    storage::Connection& conn, std::string_view company_id, const LineSelection& selection);

// Both columns of a two-year statement from one pass over the lines: for
// `fiscal_year` and the year before, every account's carried year-end
// balance (as load_account_totals with carry_earlier_years) and its own
// movements of that year (as without it). Every account of the chart, no
// dates.
struct YearPairTotals {
  std::vector<tallvane::reports::AccountTotals> balances;
  std::vector<tallvane::reports::AccountTotals> movements;
  std::vector<tallvane::reports::AccountTotals> previous_balances;
  std::vector<tallvane::reports::AccountTotals> previous_movements;
};
storage::Result<YearPairTotals> load_year_pair_totals(storage::Connection& conn,
                                                      std::string_view company_id,
                                                      std::int32_t fiscal_year);

// For each of `fiscal_years` (in ascending order, once each), from one pass over the
// lines of those years and the ones before: every chart account's carried
// year-end balance (as load_account_totals with carry_earlier_years) and
// every account's own movements of that year (as without it), the
// movements also of `movement_only_accounts` outside the chart, after the
// chart's accounts.
struct YearTotals {
  std::int32_t fiscal_year = 0;
  std::vector<tallvane::reports::AccountTotals> balances;
  std::vector<tallvane::reports::AccountTotals> movements;
};
storage::Result<std::vector<YearTotals>> load_years_totals(
    storage::Connection& conn, std::string_view company_id,
    const std::vector<std::int32_t>& fiscal_years,
    const std::vector<std::string>& movement_only_accounts);

// Adds to `tally` the posted lines of `fiscal_year` and earlier years that
// carry a relation, on the accounts whose number matches the SQL LIKE
// `account_pattern`, at their base amounts, each with its year and whether
// it is an opening line, in no defined order. An amount that does not read
// counts as zero.
storage::Result<void> add_relation_lines(storage::Connection& conn, std::string_view company_id,
                                         std::int32_t fiscal_year,
                                         std::string_view account_pattern,
                                         tallvane::reports::OpenRelationsTally& tally);

// The relation lines of the debtors (setting `debtor_account_pattern`,
// "130%") or the creditors (`creditor_account_pattern`, "160%").
storage::Result<void> add_open_relation_lines(storage::Connection& conn,
                                              std::string_view company_id,
                                              std::int32_t fiscal_year,
                                              tallvane::reports::OpenSide side,
                                              tallvane::reports::OpenRelationsTally& tally);

// Which posted liquid lines to read: those of the years before `before_year`
// and of its opening period, and/or those dated up to `up_to`.
struct LiquidSelection {
  std::optional<std::int32_t> before_year;
  std::optional<core::Date> up_to;
};

// The posted lines on accounts beginning with 10 or 11, of every fiscal year
// the selection lets through, each marked as opening when it lies in period 0
// or in a journal of type Opening.
storage::Result<std::vector<tallvane::reports::LiquidLine>> load_liquid_lines(
    storage::Connection& conn, std::string_view company_id, const LiquidSelection& selection);
// The same lines handed to `fn` one at a time as they are read.
storage::Result<void> for_each_liquid_line(
    storage::Connection& conn, std::string_view company_id, const LiquidSelection& selection,
    const std::function<void(tallvane::reports::LiquidLine&&)>& fn);

// Strict column reads for the loaders: a column of another type than the
// statement promises (a blob for a text) is a Storage error naming the column.
storage::Result<std::string> text_column(const storage::Row& row, std::size_t i);
storage::Result<std::optional<std::string>> optional_text_column(const storage::Row& row,
                                                                 std::size_t i);
storage::Result<std::optional<std::int32_t>> optional_int32_column(const storage::Row& row,
                                                                   std::size_t i);

}  // namespace tallvane::report_data
