// Bulk edit: one action applied to every booked line (or booking) a filter
// selects in one company, and its preview, which only counts and samples.
// The actions: move lines to another account, move the lines on one VAT
// code's accounts onto another code's, attach one document to every selected
// booking, recompute the margin-scheme month totals. An apply happens whole
// or not at all, and gives the write turn back while it writes: each action
// checks and selects as a read, then writes as a storage::LongWrite (other
// companies' writers get the turn in between; what is written so far shows
// meanwhile; a second long write of the company waits for it as a write
// does, then is refused as storage::DomainError::long_write_running), and writes its audit row in the last short transaction; a
// failure, or the sweep after a stop, sets back what it wrote. A move (of an
// account or a VAT code's accounts) moves its lines a key range per slice;
// an attachment stores its documents a group of bookings at a time (files
// first, written with the turn given back, then the rows); a margin
// recompute recomputes a month per step.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/encoding.hpp"
#include "journal/line_selection.hpp"
#include "storage/db.hpp"

namespace tallvane::bulk_edit {

using BulkFilter = journal::LineFilter;

struct MoveAccount {
  std::string new_account_id;
};
struct ChangeVatCode {
  std::string from_vat_code_id;
  std::string to_vat_code_id;
};
struct AddAttachment {
  std::string filename;  // already made safe by the caller
  std::string mime_type;
  std::string data_base64;
};
struct RecomputeMargin {};

using BulkAction = std::variant<MoveAccount, ChangeVatCode, AddAttachment, RecomputeMargin>;

inline constexpr std::int64_t kPreviewSampleLimit = 50;

struct BulkPreview {
  std::int64_t transaction_count = 0;  // margin goods in range for a margin recompute
  std::int64_t line_count = 0;
  std::int64_t closed_period_count = 0;  // selected lines in closed periods
  std::vector<journal::SelectedLine> sample;
  std::vector<std::string> warnings;  // translation keys
  // The coded refusal the apply would answer for this selection as it stands
  // (a missing target account, a closed period, a filed VAT return, an
  // attachment that does not decode), in the order the apply checks; none
  // when the apply would go ahead.
  std::optional<std::string> apply_refusal;
};

struct BulkApplyResult {
  std::string status;  // "applied", or "no_match" for an attachment without bookings
  std::int64_t affected_transactions = 0;
  std::int64_t affected_lines = 0;
  std::optional<std::string> note;
};

// What the action would touch, and why the apply would be refused; writes nothing.
storage::Result<BulkPreview> preview_bulk_edit(storage::Connection& conn,
                                               std::string_view company_id,
                                               const BulkFilter& filter, const BulkAction& action);

// Carries out the action with its audit row ("bulk_move_account", ...,
// details: action, filter, counts, user), all or nothing. Refusals:
// "error.bulk_edit.account_filter_required" (a move without the account it
// moves from), ".target_account_missing|account_id=", ".vat_code_missing|code=",
// ".closed_periods_blocked", ".vat_period_filed|fiscal_year=&quarter=" or
// "...&month=" (a moved line dated in the calendar period of a filed VAT
// return, naming the calendar year and the filed quarter of its date, or
// the filed month for a monthly filer), the attachment's (decode_attachment and the
// documents store's), long_write_running(company, ...) while another
// long write of the company runs after the wait; a failed statement fails the whole apply.
storage::Result<BulkApplyResult> apply_bulk_edit(storage::Connection& conn,
                                                 std::string_view company_id,
                                                 const std::optional<std::string>& user_id,
                                                 const BulkFilter& filter,
                                                 const BulkAction& action);

// The attachment's bytes: standard Base64 with canonical "=" padding and
// nothing else ("error.bulk_edit.bad_base64|reason="), at least one byte
// ("error.bulk_edit.empty_attachment") and at most the documents store's
// limit ("error.bulk_edit.attachment_too_large").
storage::Result<core::Bytes> decode_attachment(std::string_view data_base64);

// The largest Base64 text of an attachment the store accepts.
std::size_t max_attachment_base64_length();

}  // namespace tallvane::bulk_edit
