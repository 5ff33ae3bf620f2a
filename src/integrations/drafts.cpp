/*
 * Lists, counts, loads, rejects and edits the drafts that live as rows of `integration_events`,
 * with the name of their integration joined in for reads. Each statement is bound to the company,
 * so a draft of another company looks the same as one that does not exist. Changes go through an
 * UPDATE that also demands the status `pending_review`; its row count tells whether the draft was
 * still waiting. Rejecting also frees the draft's claim on a settlement line, within the same
 * transaction.
 */
#include "integrations/drafts.hpp"

#include <algorithm>
#include <utility>

#include "core/timestamp.hpp"
#include "integrations/settlement_matching.hpp"

namespace tallvane::integrations {

namespace {

constexpr std::string_view kDraftEntity = "IntegrationDraft";

// The columns both reads select, in the order drafts_row_to_record reads them.
constexpr std::string_view kDraftSelect =
    "SELECT e.id, e.integration_id, i.name AS integration_name, e.provider, e.external_id, "
    "e.event_type, e.match_confidence, e.matched_invoice_id, e.matched_relation_id, "
    "e.match_status, e.processed_at, e.transaction_id, e.suggested_lines_json";

// Reads by position, so a column added or moved in the shared select must be followed here.
// Columns that only one read needs go after index 12, as the single-draft read does.
IntegrationDraft drafts_row_to_record(const storage::Row& r) {
  IntegrationDraft d;
  d.id = r.str(0);
  d.integration_id = r.str(1);
  d.integration_name = r.text(2);
  d.provider = r.str(3);
  d.external_id = r.str(4);
  d.event_type = r.str(5);
  d.match_confidence = r.text(6);
  d.matched_invoice_id = r.text(7);
  d.matched_relation_id = r.text(8);
  d.match_status = r.text(9);
  d.processed_at = r.str(10);
  d.transaction_id = r.text(11);
  d.suggested_lines_json = r.text(12);
  return d;
}

}  // namespace

// These words are what the status column holds, and the SQL below spells some of them out as
// literals; changing one here means changing it there too. The return after the switch covers a
// value outside the enumeration.
std::string_view to_string(MatchStatus status) {
  switch (status) {
    case MatchStatus::PendingReview:
      return "pending_review";
    case MatchStatus::Confirmed:
      return "confirmed";
    case MatchStatus::AutoBooked:
      return "auto_booked";
    case MatchStatus::Rejected:
      return "rejected";
    case MatchStatus::SettlementPendingBank:
      return "settlement_pending_bank";
    case MatchStatus::BankLineBooked:
      return "bank_line_booked";
  }
  return "pending_review";
}

// Inverts the function above by trying each status, so the spellings exist once. The match is
// exact: "Confirmed" gives nothing. A new status must be added to this list as well, or its text
// will not be recognised.
std::optional<MatchStatus> match_status_from_text(std::string_view text) {
  for (MatchStatus s : {MatchStatus::PendingReview, MatchStatus::Confirmed, MatchStatus::AutoBooked,
                        MatchStatus::Rejected, MatchStatus::SettlementPendingBank,
                        MatchStatus::BankLineBooked}) {
    if (to_string(s) == text) return s;
  }
  return std::nullopt;
}

std::int64_t clamp_draft_limit(std::optional<std::int64_t> limit) {
  // An absent limit takes the default, 0 or -5 becomes 1, and a larger one is cut to the maximum.
  // SQLite reads a negative LIMIT as no limit, so the lower bound matters.
  return std::clamp<std::int64_t>(limit.value_or(kDraftListDefaultLimit), 1, kDraftListMaxLimit);
}

// Newest first. The status is compared as given, so a word that no row holds yields an empty list
// rather than an error. The payload and the match reasons are not selected and stay unset here.
storage::Result<std::vector<IntegrationDraft>> list_drafts(storage::Connection& conn,
                                                           std::string_view company_id,
                                                           const DraftListFilter& filter) {
  std::string sql(kDraftSelect);
  sql +=
      " FROM integration_events e JOIN integrations i ON i.id = e.integration_id "
      "WHERE e.company_id = ?1 AND e.match_status = ?2";
  std::vector<storage::Value> params{std::string(company_id), filter.status};
  // The extra condition takes ?3 and moves the limit to ?4. Parameters bind by position, so the
  // integration id must be appended before the limit.
  if (filter.integration_id) {
    sql += " AND e.integration_id = ?3 ORDER BY e.processed_at DESC LIMIT ?4";
    params.emplace_back(*filter.integration_id);
  } else {
    sql += " ORDER BY e.processed_at DESC LIMIT ?3";
  }
  params.emplace_back(clamp_draft_limit(filter.limit));
  auto rows = conn.query(sql, params);
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<IntegrationDraft> out;
  out.reserve(rows->size());
  for (const storage::Row& r : *rows) out.push_back(drafts_row_to_record(r));
  return out;
}

// One pass over the company's events gives all five figures. A pending draft whose confidence is
// NULL or some other word counts in the total but in none of the three groups, so these need not
// add up to it.
storage::Result<DraftCounts> count_drafts(storage::Connection& conn, std::string_view company_id,
                                          const core::Timestamp& now) {
  // `processed_at` is RFC 3339 text: the bound is written the same way, so
  // the comparison of texts is one of instants.
  const core::Timestamp since = now.checked_add_seconds(-7 * 24 * 3600).value_or(now);
  // SUM over no rows is NULL in SQL; COALESCE turns it into 0 for a company without events.
  auto row = conn.query_one(
      "SELECT "
      "COALESCE(SUM(CASE WHEN e.match_status = 'pending_review' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN e.match_confidence = 'high' AND e.match_status = 'pending_review' "
      "THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN e.match_confidence = 'medium' AND e.match_status = 'pending_review' "
      "THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN e.match_confidence IN ('low', 'none') "
      "AND e.match_status = 'pending_review' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN e.match_status = 'auto_booked' AND e.processed_at >= ?2 "
      "THEN 1 ELSE 0 END), 0) "
      "FROM integration_events e JOIN integrations i ON i.id = e.integration_id "
      "WHERE e.company_id = ?1",
      {std::string(company_id), since.to_rfc3339()});
  if (!row) return storage::fail(std::move(row.error()));
  DraftCounts c;
  if (!*row) return c;
  const storage::Row& r = **row;
  c.pending_total = r.int64(0);
  c.pending_high = r.int64(1);
  c.pending_medium = r.int64(2);
  c.pending_low_or_none = r.int64(3);
  c.auto_booked_last_7d = r.int64(4);
  return c;
}

// Extends the shared select with two columns, which land at positions 13 and 14 after the common
// ones. The status is not tested, so a rejected or booked draft can still be opened.
storage::Result<IntegrationDraft> get_draft(storage::Connection& conn, std::string_view company_id,
                                            std::string_view draft_id) {
  std::string sql(kDraftSelect);
  sql +=
      ", e.payload_json, e.match_reasons_json FROM integration_events e "
      "JOIN integrations i ON i.id = e.integration_id WHERE e.id = ?1 AND e.company_id = ?2";
  auto row = conn.query_one(sql, {std::string(draft_id), std::string(company_id)});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) {
    return storage::fail(
        storage::DomainError::not_found(std::string(kDraftEntity), std::string(draft_id)));
  }
  IntegrationDraft d = drafts_row_to_record(**row);
  d.payload_json = (*row)->text(13);
  d.match_reasons_json = (*row)->text(14);
  return d;
}

storage::Result<void> reject_draft(storage::Connection& conn, std::string_view company_id,
                                   std::string_view draft_id) {
  // Immediate mode takes SQLite's write lock at the start, so no other connection can write
  // between the status change and the release of the claim.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  auto changed = conn.execute(
      "UPDATE integration_events SET match_status = 'rejected' "
      "WHERE id = ?1 AND company_id = ?2 AND match_status = 'pending_review'",
      {std::string(draft_id), std::string(company_id)});
  if (!changed) return storage::fail(std::move(changed.error()));
  // No row changes when the id is unknown, belongs to another company or has left
  // `pending_review`; rejecting the same draft twice therefore reports not found the second time.
  if (*changed != 1) {
    return storage::fail(
        storage::DomainError::not_found(std::string(kDraftEntity), std::string(draft_id)));
  }
  // Comes after the status check, so a draft that was not waiting keeps its claim. A failure here
  // returns before the commit, which leaves the rejection uncommitted too.
  if (auto freed = release_settlement_line_claim(conn, company_id, draft_id); !freed) {
    return storage::fail(std::move(freed.error()));
  }
  return tx->commit();
}

// A single statement checks the status and writes the fields, so no separate transaction is
// needed.
storage::Result<void> edit_draft(storage::Connection& conn, std::string_view company_id,
                                 std::string_view draft_id, const DraftEdit& edit) {
  // An absent field is bound as NULL, and COALESCE then keeps the stored value. An edit can thus
  // replace a match but not clear it back to NULL; an empty text is not NULL and is written.
  auto bind = [](const std::optional<std::string>& v) -> storage::Value {
    if (v) return *v;
    return storage::Null{};
  };
  auto changed = conn.execute(
      "UPDATE integration_events SET suggested_lines_json = COALESCE(?1, suggested_lines_json), "
      "matched_invoice_id = COALESCE(?2, matched_invoice_id), "
      "matched_relation_id = COALESCE(?3, matched_relation_id) "
      "WHERE id = ?4 AND company_id = ?5 AND match_status = 'pending_review'",
      {bind(edit.suggestion_text), bind(edit.matched_invoice_id), bind(edit.matched_relation_id),
       std::string(draft_id), std::string(company_id)});
  if (!changed) return storage::fail(std::move(changed.error()));
  // Like a rejection: a draft that is not waiting (or not the company's) is
  // not found, never a silent success.
  if (*changed != 1) {
    return storage::fail(
        storage::DomainError::not_found(std::string(kDraftEntity), std::string(draft_id)));
  }
  return {};
}

}  // namespace tallvane::integrations
