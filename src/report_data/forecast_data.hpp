// forecast data — what the liquidity forecast reads: the liquid lines up to a
// day, the open invoice items and the recurring templates, in one snapshot.
// The loaders fail with Storage on a database failure and on a row whose
// columns are not of the types the statement promises (a blob for a text).
// Thread-safety: uses the connection it is given, one thread at a time.
#pragma once

#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "reports/liquidity_forecast.hpp"
#include "storage/db.hpp"

namespace tallvane::report_data {

// Adds to `tally` the posted lines with an invoice reference on accounts
// beginning with 13 or 16, outside the opening period and opening journals,
// grouped by reference (each reference's items placed before the next one's).
storage::Result<void> add_open_item_lines(storage::Connection& conn, std::string_view company_id,
                                          tallvane::reports::LiquidityForecastTally& tally);

// Recurring templates that have a next run date.
storage::Result<std::vector<tallvane::reports::RecurringTemplate>> load_recurring_templates(
    storage::Connection& conn, std::string_view company_id);

// Adds to `tally` the liquid lines dated up to `today` and the open items,
// and gives the recurring templates, read in one read transaction: a run
// booked meanwhile is seen by all three reads or by none, so it is either in
// the balance or still among the coming runs.
storage::Result<std::vector<tallvane::reports::RecurringTemplate>> add_forecast_inputs(
    storage::Connection& conn, std::string_view company_id, const core::Date& today,
    tallvane::reports::LiquidityForecastTally& tally);

}  // namespace tallvane::report_data
