// year-end close — ends one fiscal year of a company: books the year's result
// from the result account to the capital account, closes the year's periods,
// makes sure of the next year's periods and books the next year's opening
// balance. It is a storage::LongWrite: one short transaction closes the
// periods (so the year's bookings stand still) and makes the next year's,
// the year's lines are then read without holding the write turn, and the
// last short transaction stores both bookings. Meanwhile the year shows
// closed without them; a second close (or another long write) of the
// company is waited for up to 10 s, then refused as long_write_running (a second close of
// the year finds the first's bookings), and a failure, or the sweep after a stop,
// reopens the periods and leaves nothing behind. A rerun recognises
// the bookings of an earlier close and reuses them. Dates follow the company's
// fiscal_year_start_month; the opening booking is stored only when it
// balances; one that does not is refused alone and the close goes through.
// Thread-safety: stateless; REQUIRES the caller's connection to hold no transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::companies {

struct CloseYearOptions {
  std::optional<std::string> result_account_id;   // none: setting result_account
  std::optional<std::string> capital_account_id;  // none: setting capital_account
  bool skip_opening_balance = false;
};

struct CloseYearOutcome {
  bool reused_memo = false;
  bool reused_opening = false;
  core::Decimal net_result;
  std::int64_t result_booking_id = 0;
  bool opening_balance_generated = false;
  // Why the opening booking was not booked: its debit and credit differ.
  std::optional<storage::DomainError> opening_refused;
};

// The amount of a stored line signed by its side (debit positive, credit
// negative): the text trimmed and read as an exact decimal. An amount that does
// not read, or a side other than exactly "Debit" or "Credit", is a Storage
// error ("Invalid amount in DB: '{}'", "Invalid debit_credit: '{}'"), never a
// silent zero. The one reader every year-end sum uses.
storage::Result<core::Decimal> stored_signed_amount(std::string_view side, std::string_view amount);

// Credit minus debit of the year's posted profit-and-loss lines.
storage::Result<core::Decimal> year_net_result(storage::Connection& conn,
                                               std::string_view company_id, std::int32_t year);

// year_net_result of every fiscal year that has posted profit-and-loss lines,
// read with one query; a year without such lines is not in the map.
storage::Result<std::map<std::int32_t, core::Decimal>> net_results_by_year(
    storage::Connection& conn, std::string_view company_id);

// One fiscal year with bookings: its open and closed periods and net result.
struct YearStatus {
  std::int32_t year = 0;
  std::int64_t open_periods = 0;
  std::int64_t closed_periods = 0;
  core::Decimal net_result;
};

// Every fiscal year the company has bookings in, oldest first (two queries:
// the years with their period counts, the net results).
storage::Result<std::vector<YearStatus>> year_statuses(storage::Connection& conn,
                                                       std::string_view company_id);

storage::Result<CloseYearOutcome> close_year(storage::Connection& conn, std::string_view company_id,
                                             std::int32_t year, const CloseYearOptions& options);

}  // namespace tallvane::companies
