// Converting an amount between two currencies at the stored rate valid on a
// day: the direct pair, else the inverse pair; no route through a third
// currency. Nothing is written.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <string_view>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::currency {

struct Conversion {
  core::Decimal amount;
  core::Decimal rate;
  core::Decimal converted;
};

// `amount` (decimal text) in `from` as `to` on `date`: a direct rate as
// stored with the exact product; an inverse rate, and its product, rounded
// half-even to 6 decimals; the same currency at rate 1. Validation
// "Invalid amount: ..." for an amount that does not read; not found when
// neither pair has a usable rate on or before the day; a product beyond the
// decimal range is "error.currency.amount_out_of_range|amount=A".
storage::Result<Conversion> convert_amount(storage::Connection& conn, std::string_view amount,
                                           std::string_view from, std::string_view to,
                                           std::string_view date);

}  // namespace tallvane::currency
