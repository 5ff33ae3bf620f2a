#include "integrations/confirm.hpp"

#include "core/logging.hpp"
#include "integrations/settlement_matching.hpp"
#include "journal/booking_service.hpp"

namespace tallvane::integrations {

namespace {

constexpr std::string_view kDraftNotPending = "draft not in pending_review state";

IntegrationError draft_storage_error(const storage::DomainError& e) {
  return IntegrationError::storage(e.display());
}

// A draft that is no longer waiting: booked already (by a person or a sync
// run) says so; rejected or never reviewable stays the plain refusal.
IntegrationError draft_not_pending(const std::optional<std::string>& status) {
  if (status == "confirmed" || status == "auto_booked") {
    return IntegrationError::coded(IntegrationError::Kind::Config, kDraftAlreadyConfirmedKey,
                                   "draft already booked (" + *status + ")");
  }
  return IntegrationError::config(std::string(kDraftNotPending));
}

// A refusal of the booking service, as the confirmation reports it.
IntegrationError draft_booking_refusal(const storage::DomainError& e) {
  TV_WARN("tallvane::integrations", "confirm_draft journal error: {}", e.display());
  switch (e.kind) {
    case storage::DomainError::Kind::Validation:
      return IntegrationError::config(e.message);
    case storage::DomainError::Kind::PeriodClosed:
      return IntegrationError::config("period closed");
    case storage::DomainError::Kind::NotBalanced:
      return IntegrationError::config("transaction not balanced");
    default:
      return IntegrationError::storage(e.display());
  }
}

std::string joined_issue_keys(const std::vector<std::string>& issues) {
  std::string out;
  for (const std::string& key : issues) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

// What the draft row says before anything is booked.
struct PendingDraft {
  std::string integration_id;
  SuggestedBooking suggestion;
};

IntegrationResult<PendingDraft> read_pending_draft(storage::Connection& conn,
                                                   std::string_view company_id,
                                                   std::string_view draft_id) {
  auto row = conn.query_one(
      "SELECT integration_id, suggested_lines_json, match_status FROM integration_events "
      "WHERE id = ?1 AND company_id = ?2",
      {std::string(draft_id), std::string(company_id)});
  if (!row) return std::unexpected(draft_storage_error(row.error()));
  if (!*row) return std::unexpected(IntegrationError::not_found(std::string(draft_id)));
  const storage::Row& r = **row;
  if (r.text(2) == std::optional<std::string>("bank_line_booked")) {
    // A payout whose bank line another booking holds: its money is booked.
    return std::unexpected(IntegrationError::bank_line_booked(std::string(draft_id)));
  }
  if (r.text(2) != std::optional<std::string>("pending_review")) {
    return std::unexpected(draft_not_pending(r.text(2)));
  }
  PendingDraft draft;
  auto integration_id = r.text(0);
  if (!integration_id) return std::unexpected(IntegrationError::storage("integration_id is not text"));
  draft.integration_id = std::move(*integration_id);
  const std::optional<std::string> text = r.text(1);
  if (!text) return std::unexpected(IntegrationError::config("no valid booking suggestion"));
  auto suggestion = parse_suggested_booking(*text);
  if (!suggestion) return std::unexpected(IntegrationError::config("no valid booking suggestion"));
  draft.suggestion = std::move(*suggestion);
  if (!draft.suggestion.issues.empty()) {
    return std::unexpected(IntegrationError::config("suggestion has unresolved issues: " +
                                                    joined_issue_keys(draft.suggestion.issues)));
  }
  return draft;
}

IntegrationResult<std::string> integration_sync_journal(storage::Connection& conn,
                                                        const std::string& integration_id) {
  auto row = conn.query_one("SELECT sync_journal_id FROM integrations WHERE id = ?1",
                            {integration_id});
  if (!row) return std::unexpected(draft_storage_error(row.error()));
  if (!*row || (*row)->is_null(0)) {
    return std::unexpected(IntegrationError::config("no journal configured"));
  }
  auto journal = (*row)->text(0);
  if (!journal) return std::unexpected(IntegrationError::storage("sync_journal_id is not text"));
  return std::move(*journal);
}

}  // namespace

IntegrationResult<storage::TransactionLine> transaction_line_from_suggestion(
    const SuggestedLine& line, std::int64_t line_nr, core::Date date) {
  const core::Decimal zero;
  storage::TransactionLine out;
  if (line.debit > zero) {
    out.amount = line.debit;
    out.debit_credit = storage::DebitCredit::Debit;
  } else if (line.credit > zero) {
    out.amount = line.credit;
    out.debit_credit = storage::DebitCredit::Credit;
  } else {
    return std::unexpected(IntegrationError::config("zero-amount line"));
  }
  out.line_nr = line_nr;
  out.account_id = line.account_id;
  out.description = line.description;
  out.relation_id = line.relation_id;
  out.doc_ref = line.matched_transaction_id;
  out.invoice_ref = line.matched_transaction_id;
  out.effective_date = date;
  return out;
}

namespace {

// A line that settles a matched invoice takes the invoice's own reference
// (that of its debit line on the same account), so the invoice's open item
// is closed by the payment; without one it keeps the booking id. A failed
// look-up leaves the booking id too.
void settle_matched_invoice_items(storage::Pool& pool, std::string_view company_id,
                                  storage::Transaction& booking) {
  auto conn = pool.acquire();
  if (!conn) return;
  for (storage::TransactionLine& line : booking.lines) {
    if (!line.invoice_ref) continue;
    auto row = (**conn).query_one(
        "SELECT invoice_ref FROM transaction_lines WHERE company_id = ?1 "
        "AND transaction_id = CAST(?2 AS INTEGER) AND account_id = ?3 "
        "AND debit_credit = 'Debit' AND invoice_ref IS NOT NULL AND invoice_ref <> '' "
        "ORDER BY line_nr LIMIT 1",
        {std::string(company_id), *line.invoice_ref, line.account_id});
    if (row && *row) line.invoice_ref = (**row).str(0);
  }
}

}  // namespace

IntegrationResult<ConfirmedDraft> confirm_integration_draft(
    storage::Pool& pool, std::string_view company_id, std::string_view draft_id,
    std::optional<std::string> journal_id, bool automatic, std::optional<std::string> requester) {
  PendingDraft draft;
  std::string journal;
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(draft_storage_error(conn.error()));
    auto read = read_pending_draft(**conn, company_id, draft_id);
    if (!read) return std::unexpected(std::move(read.error()));
    draft = std::move(*read);
    if (journal_id) {
      journal = std::move(*journal_id);
    } else {
      auto configured = integration_sync_journal(**conn, draft.integration_id);
      if (!configured) return std::unexpected(std::move(configured.error()));
      journal = std::move(*configured);
    }
  }
  const std::optional<core::Date> date = core::Date::parse(draft.suggestion.date);
  if (!date) {
    return std::unexpected(IntegrationError::config("invalid date " + draft.suggestion.date));
  }

  storage::Transaction booking;
  booking.company_id = std::string(company_id);
  booking.journal_id = journal;
  booking.description = draft.suggestion.description;
  booking.date = *date;
  std::int64_t line_nr = 0;
  for (const SuggestedLine& line : draft.suggestion.lines) {
    auto built = transaction_line_from_suggestion(line, ++line_nr, *date);
    if (!built) return std::unexpected(std::move(built.error()));
    booking.lines.push_back(std::move(*built));
  }
  settle_matched_invoice_items(pool, company_id, booking);

  // The claim rides in the booking's own transaction: only a draft still
  // waiting is marked, and a lost claim undoes the booking with it.
  bool claim_lost = false;
  bool line_booked = false;
  const std::string status = automatic ? "auto_booked" : "confirmed";
  journal::BookingOptions options;
  options.derive_period = true;  // the company's fiscal year, not the calendar
  options.apply_approval_rules = true;
  options.requester = std::move(requester);
  // A draft's confirmation answers no warnings: only the create road does.
  options.run_checks = false;
  options.in_transaction = [&](storage::Connection& conn,
                               std::int64_t transaction_id) -> storage::Result<void> {
    auto changed = conn.execute(
        "UPDATE integration_events SET match_status = ?1, transaction_id = ?2 "
        "WHERE id = ?3 AND company_id = ?4 AND match_status = 'pending_review'",
        {status, std::to_string(transaction_id), std::string(draft_id), std::string(company_id)});
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed != 1) {
      claim_lost = true;
      return std::unexpected(storage::DomainError::validation(std::string(kDraftNotPending)));
    }
    // A payout draft carries the bank line it was matched to: booked with it.
    auto marked = mark_settlement_line_booked(conn, company_id, draft_id, transaction_id);
    if (!marked && marked.error().kind == storage::DomainError::Kind::Validation &&
        marked.error().message == kBankLineBookedKey) {
      line_booked = true;
    }
    return marked;
  };
  auto booked = journal::book_transaction(pool, std::move(booking), options);
  if (!booked) {
    if (claim_lost) {
      // Another confirmation or a rejection came first: say which.
      std::optional<std::string> status;
      if (auto conn = pool.acquire()) {
        auto row = (*conn)->query_one(
            "SELECT match_status FROM integration_events WHERE id = ?1 AND company_id = ?2",
            {std::string(draft_id), std::string(company_id)});
        if (row && *row) status = (**row).text(0);
      }
      return std::unexpected(draft_not_pending(status));
    }
    if (line_booked) {
      // The movement was booked on the bank screen meanwhile: the draft says
      // so, in a transaction of its own, as the booking's was undone.
      if (auto settled = settle_draft_of_booked_line(pool, company_id, draft_id); !settled) {
        TV_WARN("tallvane::integrations", "confirm_draft {}: marking it booked failed: {}",
                draft_id, settled.error().display());
      }
      return std::unexpected(IntegrationError::bank_line_booked(std::string(draft_id)));
    }
    return std::unexpected(draft_booking_refusal(booked.error()));
  }
  return ConfirmedDraft{std::string(draft_id), booked->id};
}

}  // namespace tallvane::integrations
