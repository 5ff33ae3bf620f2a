// The bookings the server builds from a few fields: a simple purchase or sale
// of a batch (net, VAT and counter line from one amount that includes VAT),
// and the booking options of those roads.
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "journal/booking_service.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::journal {

// One simple purchase or sale of a batch, as entered.
struct BatchRow {
  std::string date;
  std::string journal_id;
  std::string description;
  std::string expense_account_id;
  std::string counter_account_id;
  std::string amount;
  std::optional<std::uint8_t> vat_rate;
  std::optional<std::string> vat_account_id;
  std::optional<std::string> kind;  // "purchase" (none), "sales" or "verkoop"
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;
};

// A date "%Y-%m-%d", or the text of its fault.
std::expected<core::Date, std::string> parse_entry_date(std::string_view text);

// One booking line dated `date`.
storage::TransactionLine entry_line(std::int64_t nr, std::string account, core::Decimal amount,
                                    storage::DebitCredit side, std::string description,
                                    core::Date date);

// The booking of one batch row, or the text of its first fault.
std::expected<storage::Transaction, std::string> batch_row_to_transaction(
    std::string_view company_id, const BatchRow& row);

// The server builds these bookings from a few fields: the year and period
// come from the date, no currency is converted, no duplicate test and no
// checks; the approval rules apply and a failed pass holds the booking.
BookingOptions batch_booking_options(std::optional<std::string> requester);

}  // namespace tallvane::journal
