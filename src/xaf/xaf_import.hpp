// Importing a read audit file into a company: the company when its id is
// new, the periods of the file's year, the master data the company does not
// have yet (through the owning components' saves, each past its approval
// step), the opening balance as one opening booking, and every booking
// through the booking service. Into an existing company as a long write
// (storage::LongWrite): a slice per record, the write turn given back in
// between, every change kept so a refusal, a failure or (after a stop) the
// sweep sets the whole import back; the master data and bookings imported
// so far show meanwhile, the import's row comes in the last short
// transaction. A second long write of the company meanwhile is waited for,
// then refused (long_write_running(company, ...)). A new company is built a slice at
// a time (the write turn given back every few tens of milliseconds) under a
// registered company build, before its company row exists: nothing shows
// until one short last transaction inserts the company with its groups and
// administrator and passes the approval steps; what a failure or a stop
// leaves is removed. A file that does not balance, names an account or
// relation neither it nor the company has, would create a record a hard
// approval rule covers, or was imported into the company before (the same
// bytes) leaves nothing behind.
// Thread-safety: stateless; borrows connections from the pool, so a caller
// must not hold a pooled connection while it calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"
#include "storage/records/transaction.hpp"
#include "xaf/parsed_auditfile.hpp"

namespace tallvane::xaf {

// What happens to the file's opening bookings when the year holds some already.
enum class OpeningBalanceMode {
  KeepExisting,  // the file's are skipped and counted
  Merge,         // both are kept
  Overwrite,     // the stored ones are deleted first
};

// "keep_existing" (also when absent), "merge" or "overwrite", exactly; any
// other text is refused ("error.xaf.invalid_opening_balance_mode").
storage::Result<OpeningBalanceMode> read_opening_balance_mode(
    const std::optional<std::string>& text);
std::string_view opening_balance_mode_name(OpeningBalanceMode mode);

// One line of the file as a booking line. A negative amount turns to the
// other side, as a stored amount is never negative; the line number is the
// caller's (lines are known by their position).
storage::TransactionLine map_parsed_line_to_transaction_line(const ParsedTransactionLine& line,
                                                             std::int64_t line_nr);

// What the import would add to the company beside its bookings, as it stands
// now: read before the import so the caller can ask for the rights it needs.
struct ImportPlan {
  bool new_company = false;
  std::vector<std::string> new_relations;
  std::vector<std::string> new_ledger_accounts;
  std::vector<std::string> new_vat_codes;
  // The file's journals the company lacks, and the company's opening journal
  // when the file has an opening balance and neither has it.
  std::vector<std::string> new_journals;
  // The file holds opening bookings and the year holds some already.
  bool overlap = false;

  friend bool operator==(const ImportPlan&, const ImportPlan&) = default;
};

storage::Result<ImportPlan> plan_auditfile_import(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  const ParsedAuditfile& file);

struct ImportRequest {
  std::string company_id;
  OpeningBalanceMode mode = OpeningBalanceMode::KeepExisting;
  // Lower-case hex SHA-256 of the file's bytes: the same bytes are imported
  // into a company once.
  std::string sha256;
  // The user who imports; recorded on approval requests and as the new
  // company's administrator.
  std::optional<std::string> requester;
};

struct ImportResult {
  std::string company_id;
  std::string company_name;  // the file's
  std::int32_t fiscal_year = 0;
  std::string opening_balance_mode_applied;
  bool opening_balance_overlap_detected = false;
  std::int32_t opening_balance_rows_skipped = 0;
  std::int32_t relations = 0;
  std::int32_t ledger_accounts = 0;
  std::int32_t vat_codes = 0;
  std::int32_t journals = 0;
  std::int32_t transactions = 0;
  std::uint64_t transaction_lines = 0;
  // Bookings an approval rule holds (stored, not counting yet).
  std::int32_t transactions_held = 0;
  core::Decimal total_debit;
  core::Decimal total_credit;
};

// The import. Refusals (nothing is written by any of them):
// - "error.xaf.text_too_long|field=&max=[&id=&line=]": a text over the length
//   the audit-file format gives its field (check_text_bounds);
// - "error.xaf.booking_not_balanced|nr=&journal_id=&debit=&credit=",
//   "error.xaf.booking_without_lines|nr=&journal_id=",
//   "error.xaf.unknown_account|nr=&journal_id=&account_id=",
//   "error.xaf.unknown_relation|nr=&journal_id=&relation_id=": the file;
// - "error.xaf.booking_refused|nr=&journal_id=&reason=..." and
//   "error.xaf.record_refused|entity=&id=&reason=...": the booking service or
//   a save refused one of the file's records;
// - "error.xaf.import_blocked_by_rule|rule=&rule_id=&entity=&id=": a hard
//   approval rule covers a record the import would create (rule and rule_id:
//   the first such rule; absent when the step names none). An import cannot
//   be held for approval, so the rule blocks imports while it is on; the
//   steps run in the import's own writes, so the refused import leaves no
//   pending change and tells no approver;
// - "error.xaf.changed_meanwhile": the company changed between the plan and
//   the write;
// - AlreadyExists ("AuditFile", digest): these bytes were imported before.
// Refusals found while writing set back what the import wrote before them.
// After the end the approvers of held bookings and recorded changes are told.
storage::Result<ImportResult> import_auditfile(storage::Pool& pool, const ParsedAuditfile& file,
                                               const ImportRequest& request);

}  // namespace tallvane::xaf
