/*
 * Derives the margin and its VAT from two prices and keeps a stored row of such figures per
 * calendar month. Prices flow from margin_goods through exact sums into compute_margin_vat, and
 * from there as text into margin_period_totals. Those rows are a derived copy of the register:
 * recompute_margin_period_totals overwrites one month without comparing, while
 * margin_period_totals compares first and writes where a row is missing or differs. A read
 * therefore also catches up with changes to goods that did not recompute their month.
 */
#include "margin/margin_vat.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/date.hpp"
#include "core/decimal_sum.hpp"

namespace tallvane::margin {

namespace {

using storage::DomainError;
using storage::fail;

DomainError margin_amount_overflow() {
  return DomainError::validation("error.margin.amount_overflow");
}

// The exact sum of one price column over the goods a statement selects.
storage::Result<core::Decimal> margin_month_price_sum(storage::Connection& conn,
                                                      std::string_view sql,
                                                      const std::vector<storage::Value>& params) {
  // The prices are fetched as text and added here as decimals, not summed in SQL, so no cent
  // depends on how the database adds numbers.
  auto rows = conn.query(sql, params);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::string> texts;
  texts.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    // A row without a price adds nothing to the sum; with no rows left the list is simply empty.
    if (auto text = row.text(0)) texts.push_back(std::move(*text));
  }
  auto sum = core::sum_decimal_texts(std::move(texts));
  if (!sum) return fail(margin_amount_overflow());
  return *sum;
}

}  // namespace

std::optional<MarginVat> compute_margin_vat(const core::Decimal& purchase_price,
                                            const core::Decimal& sale_price) {
  auto margin = core::exact_sub(sale_price, purchase_price);
  if (!margin) return std::nullopt;
  // A zero or negative margin ends here with VAT 0, but the margin itself is kept: bought for 150
  // and sold for 100 gives margin -50 and VAT 0.
  if (!margin->is_positive()) return MarginVat{*margin, core::Decimal::from_int(0)};
  // 1.21 as the exact decimal 121 with scale 2.
  static const core::Decimal gross_factor = core::Decimal::parse("1.21").value();
  auto quotient = margin->checked_div(gross_factor);
  if (!quotient) return std::nullopt;
  const core::Decimal net = quotient->round_dp(2);
  // VAT is what remains after the rounded net, not a separately rounded 21%, so net and VAT add up
  // to the margin again. Bought for 100 and sold for 150: margin 50, 50 / 1.21 = 41.3223..., net
  // 41.32, VAT 8.68.
  auto vat = core::exact_sub(*margin, net);
  if (!vat) return std::nullopt;
  return MarginVat{*margin, vat->round_dp(2)};
}

namespace {

// One calendar month's figures as stored, computed from the goods register.
struct MonthTotals {
  std::int32_t month = 0;
  std::string total_purchases;
  std::string total_sales;
  std::string margin;
  std::string vat_on_margin;
};

// nullopt for a month or year that makes no date.
storage::Result<std::optional<MonthTotals>> compute_month_totals(storage::Connection& conn,
                                                                 std::string_view company_id,
                                                                 std::int32_t year,
                                                                 std::int32_t month) {
  // The range test must come before the cast below, which would turn a negative month into a huge
  // unsigned number.
  if (month < 1 || month > 12) return std::nullopt;
  auto first = core::Date::from_ymd(year, static_cast<std::uint32_t>(month), 1);
  if (!first) return std::nullopt;
  // Both queries share these values: ?1 is the company, ?2 and ?3 the first and last day of the
  // month, both included. For February 2024 that is the 1st to the 29th.
  const std::vector<storage::Value> params{std::string(company_id), first->to_string(),
                                           first->last_of_month().to_string()};
  auto purchases =
      margin_month_price_sum(conn,
                             "SELECT purchase_price FROM margin_goods WHERE company_id = ?1 "
                             "AND purchase_date >= ?2 AND purchase_date <= ?3",
                             params);
  if (!purchases) return fail(std::move(purchases.error()));
  auto sales = margin_month_price_sum(
      conn,
      "SELECT sale_price FROM margin_goods WHERE company_id = ?1 AND status = 'sold' "
      "AND sale_date >= ?2 AND sale_date <= ?3",
      params);
  if (!sales) return fail(std::move(sales.error()));
  // The two sums cover different goods: what was bought in the month and what was sold in it. A
  // month with 500 bought and 300 sold has margin -200 and so VAT 0, even if the goods sold made a
  // profit.
  auto figures = compute_margin_vat(*purchases, *sales);
  if (!figures) return fail(margin_amount_overflow());
  return MonthTotals{month, purchases->to_string(), sales->to_string(), figures->margin.to_string(),
                     figures->vat_on_margin.to_string()};
}

storage::Result<void> store_month_totals(storage::Connection& conn, std::string_view company_id,
                                         std::int32_t year, const MonthTotals& totals) {
  // One statement inserts the month or overwrites it, so callers need not know whether a row
  // exists. The conflict clause relies on company, year and period being unique together.
  auto upserted = conn.execute(
      "INSERT INTO margin_period_totals (company_id, fiscal_year, period_number, "
      "total_purchases, total_sales, margin, vat_on_margin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(company_id, fiscal_year, period_number) DO UPDATE SET "
      "total_purchases = excluded.total_purchases, total_sales = excluded.total_sales, "
      "margin = excluded.margin, vat_on_margin = excluded.vat_on_margin",
      {std::string(company_id), std::int64_t{year}, std::int64_t{totals.month},
       totals.total_purchases, totals.total_sales, totals.margin, totals.vat_on_margin});
  if (!upserted) return fail(std::move(upserted.error()));
  return {};
}

storage::Result<std::vector<PeriodTotalRow>> stored_period_totals(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  std::int32_t year) {
  auto rows = conn.query(
      "SELECT fiscal_year, period_number, total_purchases, total_sales, margin, vat_on_margin "
      "FROM margin_period_totals WHERE company_id = ?1 AND fiscal_year = ?2 "
      "ORDER BY period_number",
      {std::string(company_id), std::int64_t{year}});
  if (!rows) return fail(std::move(rows.error()));
  std::vector<PeriodTotalRow> out;
  out.reserve(rows->size());
  for (const storage::Row& r : *rows) {
    out.push_back(PeriodTotalRow{static_cast<std::int32_t>(r.int64(0)),
                                 static_cast<std::int32_t>(r.int64(1)), r.str(2), r.str(3),
                                 r.str(4), r.str(5)});
  }
  return out;
}

// The figures are compared as text, not as numbers: a stored "10.0" against a computed "10.00"
// counts as out of date and is rewritten in the computed form.
bool month_row_current(const PeriodTotalRow& stored, const MonthTotals& totals) {
  return stored.total_purchases == totals.total_purchases &&
         stored.total_sales == totals.total_sales && stored.margin == totals.margin &&
         stored.vat_on_margin == totals.vat_on_margin;
}

}  // namespace

storage::Result<void> recompute_margin_period_totals(storage::Connection& conn,
                                                     std::string_view company_id, std::int32_t year,
                                                     std::int32_t month) {
  auto totals = compute_month_totals(conn, company_id, year, month);
  if (!totals) return fail(std::move(totals.error()));
  // No date means no totals, which is a success with nothing to store, not an error.
  if (!*totals) return {};
  return store_month_totals(conn, company_id, year, **totals);
}

storage::Result<std::vector<PeriodTotalRow>> margin_period_totals(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  std::int32_t year) {
  std::vector<MonthTotals> months;
  months.reserve(12);
  // The months are computed in a loop of their own, ahead of the first write; joining it with the
  // loop below would let a failing later month leave earlier ones already rewritten.
  for (std::int32_t month = 1; month <= 12; ++month) {
    auto totals = compute_month_totals(conn, company_id, year, month);
    if (!totals) return fail(std::move(totals.error()));
    if (*totals) months.push_back(std::move(**totals));
  }
  auto stored = stored_period_totals(conn, company_id, year);
  if (!stored) return stored;
  // A read writes only the months whose stored row is missing or out of
  // date: a read of current totals takes no write turn.
  bool wrote = false;
  for (const MonthTotals& totals : months) {
    const auto row = std::find_if(stored->begin(), stored->end(), [&](const PeriodTotalRow& r) {
      return r.period_number == totals.month;
    });
    if (row != stored->end() && month_row_current(*row, totals)) continue;
    if (auto done = store_month_totals(conn, company_id, year, totals); !done) {
      return fail(std::move(done.error()));
    }
    wrote = true;
  }
  if (!wrote) return stored;
  // The rows read earlier lack what was just written, so they are read again; this also puts newly
  // inserted months in their place by period number.
  return stored_period_totals(conn, company_id, year);
}

}  // namespace tallvane::margin
