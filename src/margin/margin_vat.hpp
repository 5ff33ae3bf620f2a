// The margin-scheme VAT rule and the month totals built on it. A dealer in
// second-hand goods owes VAT only on a positive margin, which is taken to
// include 21% VAT: net = margin / 1.21 and VAT = margin - net, both rounded to
// cents half to even. The month totals are calendar months, whatever the
// company's fiscal year: every good bought in the month (any status) and
// every good sold in it, with the VAT computed once on the month's margin.
// Every caller that computes a margin or writes a month's totals (the sale,
// the period-totals read for a month out of date, the bulk edit) uses these,
// so the figures agree.
// Thread-safety: stateless; the Connection as the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::margin {

struct MarginVat {
  core::Decimal margin;         // sale minus purchase, exact
  core::Decimal vat_on_margin;  // 0 when the margin is not positive
};

// The margin and its VAT for a purchase and a sale price; nullopt only when
// the margin leaves the decimal range.
std::optional<MarginVat> compute_margin_vat(const core::Decimal& purchase_price,
                                            const core::Decimal& sale_price);

// Rewrites the totals row of calendar month `month` of `year` from the goods
// register. A month or year that makes no date writes nothing. A failing
// goods read writes nothing and is the failure; totals leaving the decimal
// range are the validation error "error.margin.amount_overflow".
storage::Result<void> recompute_margin_period_totals(storage::Connection& conn,
                                                     std::string_view company_id, std::int32_t year,
                                                     std::int32_t month);

struct PeriodTotalRow {
  std::int32_t fiscal_year = 0;
  std::int32_t period_number = 0;
  std::string total_purchases;
  std::string total_sales;
  std::string margin;
  std::string vat_on_margin;
};

// Computes months 1 to 12 of `year` from the register and answers the stored
// rows of the year by month, writing first only the months whose stored row
// is missing or differs (a read of current totals writes nothing); the first
// month that cannot be computed is the failure, with nothing written.
storage::Result<std::vector<PeriodTotalRow>> margin_period_totals(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  std::int32_t year);

}  // namespace tallvane::margin
