// Foreign-currency revaluation against the books: reads a company's open
// foreign-currency item lines with the lines of its earlier revaluations and
// the rate of each of their currencies on the day, computes the items
// (revaluation.hpp), and posts them as one booking in the base currency. The posting goes straight
// to the storage layer (validation, the closed-period test, the insert): no approval rule,
// duplicate warning or booking check runs on it, and its journal and accounts are the company's
// settings as they stand. The lines it books on the items are recorded in `revaluation_lines`, so
// the next revaluation of the item starts from the value this one left. Thread-safety: stateless
// functions over the caller's connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes/currency/revaluation.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "storage/db.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::api::routes::currency {

// The items of `company_id` for fiscal period `period` of `year` valued on
// `as_of` (compared with the rate dates as text). Only posted bookings
// count, of any earlier year and of this year up to the period. Validation
// "error.invalid_period|period=N" for a period outside 1 to 12, before
// anything is read. Runs on the caller's connection and transaction, if any.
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
};

// In one BEGIN IMMEDIATE transaction on `conn` (which must not be inside
// one): computes the items, and when there are any, books them and records
// their item lines, so two revaluations of one period at once cannot both
// book. nullopt when there is nothing to book; nothing is then written.
// PeriodClosed when the period is stored as Closed; validate_transaction's
// errors (a blank gain account, say) as they are.
storage::Result<std::optional<RevaluationPosted>> post_revaluation(storage::Connection& conn,
                                                                   std::string_view company_id,
                                                                   std::int32_t year,
                                                                   std::uint8_t period,
                                                                   const core::Date& as_of);

}  // namespace tallvane::api::routes::currency
