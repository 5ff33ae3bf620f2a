/*
 * Proves per company that debits equal credits, keeps the outcome in two settings rows and reads
 * it back for the status. A check runs in a fixed order: sum the lines, stamp the time, store both
 * rows, then log an imbalance. LedgerCheck carries the result through these steps, and an empty
 * off in it means the difference is unknown, which counts as unbalanced. The background pass runs
 * the same check for each company in turn, while the status reader looks at the stored rows only
 * and sums nothing.
 */
#include "checks/ledger_integrity.hpp"

#include <utility>

#include "core/decimal_sum.hpp"
#include "core/logging.hpp"
#include "storage/companies.hpp"
#include "storage/settings.hpp"
#include "storage/write_scope.hpp"
#include "storage/long_write_wait.hpp"

namespace tallvane::checks {

namespace {

constexpr std::string_view kLedgerIntegrityLog = "tallvane::checks";
constexpr std::string_view kIntegrityLastCheckDescription =
    "Last DB integrity check (ISO timestamp)";
constexpr std::string_view kIntegrityOffAmountDescription =
    "Imbalance debit-credit over all transaction lines (0 = balanced)";

// Serves both the stored off amount and the totals in the log, so an unknown value has the same
// text in both.
std::string integrity_decimal_text(const std::optional<core::Decimal>& value) {
  return value ? value->to_string() : std::string(kUnreadableOffAmount);
}

// The sums over every line of the company, booking state and journal aside.
// An amount is read exactly as stored: a text the journal would not have
// written ("12,50", " 12.50") is not a number, and the company is unbalanced.
storage::Result<LedgerCheck> sum_ledger_lines(storage::Connection& conn,
                                              std::string_view company_id) {
  LedgerCheck check;
  check.company_id = std::string(company_id);
  std::vector<core::Decimal> debits;
  std::vector<core::Decimal> credits;
  auto scanned = conn.scan(
      "SELECT transaction_id, line_nr, debit_credit, amount FROM transaction_lines "
      "WHERE company_id = ?1",
      {std::string(company_id)}, [&](const storage::Cursor& row) {
        const std::string_view amount_text = row.text(3);
        auto amount = core::Decimal::parse(amount_text);
        if (!amount) {
          // Only the details are capped, the count is not: 25 unreadable lines leave 20 entries
          // and a count of 25.
          if (check.unreadable.size() < kNamedUnreadableLines) {
            check.unreadable.push_back({row.int64(0), row.int64(1), std::string(amount_text)});
          }
          ++check.unreadable_count;
          return true;
        }
        // Only the exact text "Debit" is the debit side; anything else counts as credit.
        (row.text(2) == "Debit" ? debits : credits).push_back(*amount);
        return true;
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  // The sums are taken after the scan, over all collected amounts of a side; either can come back
  // empty when the total cannot be held exactly.
  check.debit = core::exact_sum(debits);
  check.credit = core::exact_sum(credits);
  // The difference is taken only when every line was read. With debits and credits of 100.00 each
  // and one further line "12,50", the readable part would give 0.00 and pass for balanced, so off
  // stays empty.
  if (check.unreadable_count == 0 && check.debit && check.credit) {
    check.off = core::exact_sub(*check.debit, *check.credit);
  }
  return check;
}

// Needs checked_at filled in beforehand, as it is stored as it stands.
storage::Result<void> store_ledger_check_rows(storage::Connection& conn, const LedgerCheck& check) {
  // Both rows or neither: a reader never sees a new time beside an old amount.
  auto scope = storage::WriteScope::begin(conn);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto written =
      storage::setting_put(conn, check.company_id, kIntegrityLastCheckKey, check.checked_at,
                           std::string(kIntegrityLastCheckDescription));
  // Leaving before commit gives up the whole scope, so a failure on the second row does not keep
  // the first.
  if (!written) return written;
  written = storage::setting_put(conn, check.company_id, kIntegrityOffAmountKey, check.off_text(),
                                 std::string(kIntegrityOffAmountDescription));
  if (!written) return written;
  return scope->commit();
}

void log_ledger_unbalanced(const LedgerCheck& check) {
  if (check.balanced()) return;
  auto& log = core::log::get(kLedgerIntegrityLog);
  // off is set only when both totals are, so debit and credit can be dereferenced here.
  if (check.off) {
    log.warn("DB-integrity check: company '{}' off by {} (debit {} vs credit {})", check.company_id,
             check.off->to_string(), check.debit->to_string(), check.credit->to_string());
    return;
  }
  for (const UnreadableAmount& line : check.unreadable) {
    log.warn(
        "DB-integrity check: company '{}' booking {} line {} has an amount that is not a number: "
        "'{}'",
        check.company_id, line.transaction_id, line.line_nr, line.amount);
  }
  // Without off there are two cases: some amounts did not read, or all did and a total or the
  // difference could not be held exactly. In the first case a total may be missing as well, hence
  // the text helper instead of a dereference.
  if (check.unreadable_count > 0) {
    log.warn(
        "DB-integrity check: company '{}' not balanced: {} line(s) with an amount that is not a "
        "number (debit {} vs credit {} over the other lines)",
        check.company_id, check.unreadable_count, integrity_decimal_text(check.debit),
        integrity_decimal_text(check.credit));
  } else {
    log.warn("DB-integrity check: company '{}' not balanced: its totals leave the exact range",
             check.company_id);
  }
}

}  // namespace

std::string LedgerCheck::off_text() const { return integrity_decimal_text(off); }

bool off_amount_is_balanced(std::string_view text) {
  auto value = core::Decimal::parse(text);
  // A text that does not parse, such as kUnreadableOffAmount, ends at the first operand and gives
  // false.
  return value && value->is_zero();
}

storage::Result<LedgerCheck> check_company_ledger(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  const core::Clock& clock) {
  auto check = sum_ledger_lines(conn, company_id);
  if (!check) return check;
  check->checked_at = clock.now().to_rfc3339();
  // A result that could not be stored is returned as an error, and its imbalance is not logged.
  if (auto stored = store_ledger_check_rows(conn, *check); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  log_ledger_unbalanced(*check);
  return check;
}

void check_all_company_ledgers(storage::Pool& pool, const core::Clock& clock) {
  auto& log = core::log::get(kLedgerIntegrityLog);
  auto conn = pool.acquire();
  if (!conn) {
    log.warn("Integrity check: failed to list companies: {}", conn.error().message);
    return;
  }
  auto companies = storage::list_company_ids(**conn);
  if (!companies) {
    log.warn("Integrity check: failed to list companies: {}", companies.error().message);
    return;
  }
  for (const std::string& company : *companies) {
    // Lives for one pass of the loop, so it ends before the next company's scope begins.
    const storage::CompanyWriteScope writes_for(company);
    // The error is logged and dropped here, so one failing company does not keep the rest from
    // being checked.
    if (auto check = check_company_ledger(**conn, company, clock); !check) {
      log.warn("Integrity check failed for company '{}': {}", company, check.error().debug());
    }
  }
}

IntegrityStatus read_integrity_status(storage::Connection& conn, std::string_view company_id) {
  IntegrityStatus status;
  status.last_check = storage::company_setting_get(conn, company_id, kIntegrityLastCheckKey, "");
  // The fallback "0" parses as zero, so a company without this row reads as balanced; the empty
  // last_check is what tells it from a checked one.
  status.off_amount = storage::company_setting_get(conn, company_id, kIntegrityOffAmountKey, "0");
  status.balanced = off_amount_is_balanced(status.off_amount);
  return status;
}

}  // namespace tallvane::checks
