// integrations — the page writer: how a connector stores what one page of an
// outside list gave. All events of the page (each with its draft, if any) and
// the integration's cursor for that page go in ONE transaction: a sync killed
// at any moment leaves either the whole page and its cursor or none of it, so
// a restart resumes at the first page not stored. Events are keyed by
// (integration, external id, event type): an event already stored is left
// exactly as it is (its payload, match and draft status), so a page fetched
// twice books nothing twice.
// Thread-safety: stateless; borrows one pooled connection per page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/error.hpp"
#include "integrations/match_result.hpp"
#include "integrations/provider.hpp"
#include "integrations/suggested_booking.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations {

// One `integration_events` row as a connector makes it.
struct EventRow {
  std::string external_id;
  std::string event_type;  // "payment.paid", "payout.paid", ...
  std::string payload_json;
  // The match columns; absent values are stored as NULL.
  std::optional<MatchConfidence> match_confidence;
  std::optional<std::vector<MatchReason>> match_reasons;
  std::optional<SuggestedBooking> draft;
  std::optional<std::string> matched_invoice_id;
  std::optional<std::string> matched_relation_id;
  // "pending_review" for a draft, a connector's waiting state, or none.
  std::optional<std::string> match_status;
  // An object first seen unfinished (a payout in transit, a settlement still
  // open) is stored without a match status; when it comes again finished,
  // the stored row takes this row's payload and match columns, as long as it
  // still has no match status.
  bool refresh_undrafted = false;
};

// An event row with its draft, in review.
EventRow draft_event(std::string external_id, std::string event_type, std::string payload_json,
                     const MatchResult& match, SuggestedBooking draft);

struct PageWritten {
  std::int64_t inserted = 0;
  std::int64_t skipped = 0;  // already stored

  friend bool operator==(const PageWritten&, const PageWritten&) = default;
};

struct PageWriteOptions {
  // Stored as the integration's `last_cursor` in the page's transaction;
  // none leaves the cursor as it is.
  std::optional<std::string> cursor;
  // `processed_at` of the rows; the current time when empty.
  std::string processed_at;
  // Called inside the transaction after each row: a fail point for the
  // crash tests (a process that dies here must lose the whole page).
  std::function<void(std::size_t row_index)> after_row;
};

// Stores `rows` under the context's integration and company with the
// connector id `provider`, and the cursor, in one `BEGIN IMMEDIATE`
// transaction. Storage with the database's text when anything fails; then
// nothing of the page is stored.
IntegrationResult<PageWritten> write_event_page(const ProviderContext& ctx,
                                                std::string_view provider,
                                                const std::vector<EventRow>& rows,
                                                const PageWriteOptions& options = {});

}  // namespace tallvane::integrations
