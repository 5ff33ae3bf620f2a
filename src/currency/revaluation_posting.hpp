// Foreign-currency revaluation against the books: reads a company's open
// foreign-currency item lines with the lines of its earlier revaluations and
// the rate of each of their currencies on the day, computes the items
// (revaluation.hpp), and posts them as one booking in the base currency through the booking
// service, as any booking: its journal and accounts (the company's settings) must be in the
// chart, its date in its period, the period open, and the approval rules may hold it. The lines
// it books on the items are recorded in `revaluation_lines` in the booking's own transaction,
// so the next revaluation of the item starts from the value this one left.
//
// Revaluations go forward: once a period is revalued, an earlier one is refused until the later
// revaluations are reversed, since its booking would be valued against books that no longer
// hold (April valued at 0.95, then March at 0.90 booked against the invoice's own value, leaves
// the item at neither rate). A revaluation waiting for an approver holds back the next one,
// which would otherwise book the same change again.
//
// Thread-safety: stateless functions over the caller's connection or the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "currency/revaluation.hpp"
#include "storage/db.hpp"
#include "storage/records/paging.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::currency {

// Whether period `period` of `year` may be revalued now: refused with
// "error.currency.revaluation_pending|transaction_id=N" while a revaluation
// waits for an approver, and with
// "error.currency.revalued_later|fiscal_year=Y&period=P" when a later period's
// revaluation still counts (posted and not reversed).
storage::Result<void> check_revaluation_run(storage::Connection& conn, std::string_view company_id,
                                            std::int32_t year, std::uint8_t period);

// The items of `company_id` for fiscal period `period` of `year` valued on
// `as_of` (compared with the rate dates as text). Only posted bookings
// count, of any earlier year and of this year up to the period. Validation
// "error.invalid_period|period=N" for a period outside 1 to 12, before
// anything is read; then check_revaluation_run's refusals. Runs on the
// caller's connection and transaction, if any.
storage::Result<std::vector<RevaluationItem>> revalue_open_items(storage::Connection& conn,
                                                                 std::string_view company_id,
                                                                 std::int32_t year,
                                                                 std::uint8_t period,
                                                                 std::string_view as_of);

// The accounts and journal a revaluation books on (settings `fx_gain_account`,
// `fx_loss_account`, `fx_journal_id`) and the base currency it books in.
struct RevaluationBooks {
  std::string gain_account;
  std::string loss_account;
  std::string journal_id;
  std::string base_currency;
};

// The booking of `items`: two lines per item, in item order, the item's
// account against the gain account (delta above 0) or the loss account.
storage::Transaction build_revaluation_booking(std::string_view company_id, std::int32_t year,
                                               std::uint8_t period, const core::Date& as_of,
                                               const std::vector<RevaluationItem>& items,
                                               const RevaluationBooks& books);

struct RevaluationPosted {
  std::int64_t transaction_id = 0;
  std::size_t count = 0;
  core::Decimal total_gain;  // sum of the positive deltas
  core::Decimal total_loss;  // sum of the absolute other deltas
  // The approval requests written; hard_locked when a rule holds the booking.
  std::optional<storage::CreateResult> approval;
};

// Computes the items and, when there are any, books them through the booking
// service (journal::book_transaction) as `requester`; in the booking's
// transaction it computes them again and marks their item lines, so two
// revaluations of one period at once cannot both book. Items that changed
// in between are read and booked afresh, a few times, then
// "error.currency.revaluation_changed_meanwhile". nullopt when there is
// nothing to book; nothing is then written. The service's refusals as they
// are (a closed period, an unknown journal or account, a date outside the
// period, a failed approval step). The caller must hold no pooled connection.
storage::Result<std::optional<RevaluationPosted>> post_revaluation(
    storage::Pool& pool, std::string_view company_id, std::int32_t year, std::uint8_t period,
    const core::Date& as_of, std::optional<std::string> requester);

// The day a revaluation of period `period` of `year` values at: `as_of` when
// given (as it is), else the last day of the period in the company's fiscal
// calendar (setting `fiscal_year_start_month`). Validation
// "error.invalid_period|period=N" for a period outside 1 to 12 and
// "error.invalid_year|year=Y" for a year without that period.
storage::Result<std::string> revaluation_as_of(storage::Connection& conn,
                                               std::string_view company_id, std::int32_t year,
                                               std::uint8_t period,
                                               const std::optional<std::string>& as_of);

// What a revaluation would book, read in one snapshot (lines and rates as of
// one moment): the day, the items and the sum of their deltas ("error.currency.
// amount_out_of_range" beyond the decimal range).
struct RevaluationPreview {
  std::string as_of;
  std::vector<RevaluationItem> items;
  core::Decimal total_delta;
};
storage::Result<RevaluationPreview> preview_revaluation(storage::Connection& conn,
                                                        std::string_view company_id,
                                                        std::int32_t year, std::uint8_t period,
                                                        const std::optional<std::string>& as_of);

// post_revaluation on the day of revaluation_as_of, which dates the booking
// and must therefore be a date in the form %Y-%m-%d ("Invalid as_of: ...").
// The caller must hold no pooled connection.
storage::Result<std::optional<RevaluationPosted>> post_period_revaluation(
    storage::Pool& pool, std::string_view company_id, std::int32_t year, std::uint8_t period,
    const std::optional<std::string>& as_of, std::optional<std::string> requester);

}  // namespace tallvane::currency
