// checks::ledger_integrity — the proof, per company, that the debit side and
// the credit side of all its booking lines add up to the same total. Every
// line counts, whatever its booking's state; the amounts are summed in the
// process as exact decimals, keeping their scale. The result is stored in the
// company's own two settings rows (`integrity_last_check`, RFC 3339 UTC with
// "+00:00"; `integrity_off_amount`, debit minus credit, signed), written in
// one transaction. An amount that does not read as a decimal makes the
// company unbalanced: its booking is named in the log and the stored off
// amount is kUnreadableOffAmount, which no reader takes for zero.
// Not to be confused with storage::check_company_integrity, the start-up scan
// for rows whose company is gone.
// Thread-safety: stateless functions over the connection or pool passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::checks {

inline constexpr std::string_view kIntegrityLastCheckKey = "integrity_last_check";
inline constexpr std::string_view kIntegrityOffAmountKey = "integrity_off_amount";
// The stored off amount of a company whose totals cannot be known: a line's
// amount does not read as a decimal, or a total leaves the exact range. Not a
// number, so the status never reads it as balanced.
inline constexpr std::string_view kUnreadableOffAmount = "unreadable";
// At most this many unreadable lines are named one by one in the log (and
// kept in the result); the summary line gives their number.
inline constexpr std::size_t kNamedUnreadableLines = 20;

struct UnreadableAmount {
  std::int64_t transaction_id = 0;
  std::int64_t line_nr = 0;
  std::string amount;  // as stored
};

struct LedgerCheck {
  std::string company_id;
  // Over the lines whose amount reads; none when that total leaves the exact range.
  std::optional<core::Decimal> debit;
  std::optional<core::Decimal> credit;
  // debit - credit; none when any amount did not read or a total is unknown.
  std::optional<core::Decimal> off;
  std::size_t unreadable_count = 0;
  std::vector<UnreadableAmount> unreadable;  // the first kNamedUnreadableLines
  std::string checked_at;                    // RFC 3339, taken after the sums

  bool balanced() const { return off && off->is_zero(); }
  // What is stored and answered: the off amount's text, else kUnreadableOffAmount.
  std::string off_text() const;
};

// Sums the company's lines, then writes its two settings rows in one
// transaction (the time from `clock`), then logs a warning when it is not
// balanced: "DB-integrity check: company '{}' off by {} (debit {} vs credit
// {})", or for unreadable amounts one line per named booking and a summary.
// A failed read or write is the storage error and nothing is stored (a
// company id without a companies row is refused by the settings trigger).
storage::Result<LedgerCheck> check_company_ledger(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  const core::Clock& clock);

// The background pass: every company in turn, on one connection. Never
// fails: "Integrity check: failed to list companies: {}" when the companies
// cannot be listed, "Integrity check failed for company '{}': {}" (the error's
// diagnostic form) for a company that fails, and the pass goes on.
void check_all_company_ledgers(storage::Pool& pool, const core::Clock& clock);

// What the status shows: the company's own rows only, never company
// `default`'s. Never checked: `last_check` "" and `off_amount` "0". A read
// that fails counts as no row.
struct IntegrityStatus {
  std::string last_check;
  std::string off_amount;
  // True only when `off_amount` reads as a decimal equal to zero.
  bool balanced = false;
};
IntegrityStatus read_integrity_status(storage::Connection& conn, std::string_view company_id);

// Whether an off-amount text shows a balanced ledger: a decimal equal to zero
// ("0", "0.00", "-0.00"); any other text, a non-number included, is not.
bool off_amount_is_balanced(std::string_view text);

}  // namespace tallvane::checks
