// Test data and measures for backup and restore: a year of Dutch bookings for
// one company, an installation administrator with a session, and the two
// measures a restored database is compared by (every table's row count and
// the trial balance per account). All work on a connection the test opened.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::testing {

// Every table's row count, by name (SQLite's own tables left out).
using TableCounts = std::map<std::string, std::int64_t>;
// (company, account) -> debit minus credit, exact.
using TrialBalance = std::map<std::pair<std::string, std::string>, core::Decimal>;

TableCounts table_row_counts(storage::Connection& conn);
TrialBalance trial_balance(storage::Connection& conn);

// For an existing company: its chart, the journals BANK, INK and VERK, the
// relations DEB001 and CRED001, the periods of 2024 and each month a sale at
// 21%, a sale at 9%, a purchase with input VAT, and the bank receiving and
// paying (60 bookings). Fails the test (fatally) when a step fails.
void book_a_dutch_year(storage::Connection& conn, std::string_view company);

// A user "beheerder" in company `default`'s Admin group with a verified
// session valid for two hours; returns the session token for "x-session-id".
std::string add_admin_session(storage::Connection& conn);

}  // namespace tallvane::testing
