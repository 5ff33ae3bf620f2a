// Transaction (boeking) with its TransactionLine list: records, JSON forms and
// row readers. A booking's amounts are exact decimals in the booking currency;
// `base_amount` is the base-currency amount fixed at posting (readers use
// `amount` when it is absent).
// Thread-safety: plain values; the functions are stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json_reader.hpp"
#include "storage/db.hpp"
#include "storage/records/enums.hpp"

namespace tallvane::storage {

struct TransactionLine {
  std::int64_t line_nr = 0;
  std::string account_id;
  std::optional<std::string> doc_ref;
  core::Date effective_date;
  std::string description;
  core::Decimal amount;  // never negative
  DebitCredit debit_credit = DebitCredit::Debit;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;
  std::optional<core::Decimal> base_amount;

  friend bool operator==(const TransactionLine&, const TransactionLine&) = default;
};

struct Transaction {
  std::string company_id;
  std::int64_t id = 0;  // booking number, unique per company; 0 before it is stored
  std::string journal_id;
  std::string description;
  std::uint8_t period_number = 0;
  std::int32_t fiscal_year = 0;
  core::Date date;
  std::vector<TransactionLine> lines;   // in line-number order when read
  std::optional<std::string> currency;  // absent: the company's base currency
  std::optional<core::Decimal> exchange_rate;
  std::optional<std::int64_t> reverses_id;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// A line has 9 members, 10 with `base_amount`; `doc_ref`, `relation_id` and
// `invoice_ref` are null when absent. A booking has 8 members plus
// `currency`, `exchange_rate` and `reverses_id` when present.
void to_json(nlohmann::ordered_json& j, const TransactionLine& r);
void to_json(nlohmann::ordered_json& j, const Transaction& r);
core::json::Result<TransactionLine> read_json(core::json::Value v,
                                              core::json::Tag<TransactionLine>);
core::json::Result<Transaction> read_json(core::json::Value v, core::json::Tag<Transaction>);

// A date member "%Y-%m-%d"; how the records read their dates from JSON.
core::json::Result<core::Date> read_date_json(core::json::Value v);

// A `transactions` row; `lines` stays empty. A date that does not read is the
// Storage error "Invalid date in DB: {}". currency "" reads as absent, any
// other text as stored (settle_stored_currency finishes it once the lines are
// read); an exchange_rate text that does not read is absent.
Result<Transaction> transaction_from_row(const Row& row);
// Bookings without a currency were once stored as "EUR" in every company,
// whatever its base currency: a booking stored as "EUR" with neither an
// exchange rate nor a base amount on a line is one of those and reads as in
// the base currency (no currency). Any other "EUR" booking is in euros.
// Every reader of whole bookings calls it after the lines are attached.
void settle_stored_currency(Transaction& t);
// A `transaction_lines` row: "Invalid amount in DB: {}", "Invalid debit_credit:
// {}", "Invalid date in DB: {}". A stored base_amount that does not read is
// "Invalid base_amount in DB: {}" rather than a silent fall-back to `amount`:
// for a foreign-currency line that would book the wrong value.
Result<TransactionLine> transaction_line_from_row(const Row& row);

}  // namespace tallvane::storage
