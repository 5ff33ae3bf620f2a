// integrations — the review queue of proposed bookings: the drafts of a
// company (`integration_events` rows with a match status) listed, counted,
// read, rejected and edited. Confirming is `confirm_integration_draft`.
// Reading a draft shows the outside service's data: the routes guard it with
// the confirmation key. Only drafts whose integration still exists are shown
// or counted.
// Thread-safety: stateless; each call uses the connection it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::integrations {

// The stored `match_status` texts.
enum class MatchStatus : std::uint8_t {
  PendingReview,
  Confirmed,
  AutoBooked,
  Rejected,
  SettlementPendingBank,
  // A payout whose bank line was booked by other means (the bank screen),
  // with that booking as its `transaction_id`: final, like the booked ones.
  BankLineBooked,
};
std::string_view to_string(MatchStatus status);
std::optional<MatchStatus> match_status_from_text(std::string_view text);

// One draft as stored; the JSON texts are passed on unread.
struct IntegrationDraft {
  std::string id;
  std::string integration_id;
  std::optional<std::string> integration_name;
  std::string provider;
  std::string external_id;
  std::string event_type;
  std::optional<std::string> match_confidence;
  std::optional<std::string> matched_invoice_id;
  std::optional<std::string> matched_relation_id;
  std::optional<std::string> match_status;
  std::string processed_at;
  std::optional<std::string> transaction_id;
  std::optional<std::string> suggested_lines_json;
  // Filled by the single read only.
  std::optional<std::string> payload_json;
  std::optional<std::string> match_reasons_json;
};

inline constexpr std::int64_t kDraftListDefaultLimit = 200;
inline constexpr std::int64_t kDraftListMaxLimit = 1000;

// `status` compared exactly; `limit` clamped to 1..1000 (200 when absent).
struct DraftListFilter {
  std::string status = "pending_review";
  std::optional<std::string> integration_id = std::nullopt;
  std::optional<std::int64_t> limit = std::nullopt;
};
std::int64_t clamp_draft_limit(std::optional<std::int64_t> limit);

// Newest `processed_at` first.
storage::Result<std::vector<IntegrationDraft>> list_drafts(storage::Connection& conn,
                                                           std::string_view company_id,
                                                           const DraftListFilter& filter);

struct DraftCounts {
  std::int64_t pending_total = 0;
  std::int64_t pending_high = 0;
  std::int64_t pending_medium = 0;
  std::int64_t pending_low_or_none = 0;
  std::int64_t auto_booked_last_7d = 0;
};
// `now`: the current instant (the server's clock); the seven-day window is
// compared in the stored RFC 3339 form.
storage::Result<DraftCounts> count_drafts(storage::Connection& conn, std::string_view company_id,
                                          const core::Timestamp& now);

// Any status; NotFound "IntegrationDraft" for another company's id too.
storage::Result<IntegrationDraft> get_draft(storage::Connection& conn, std::string_view company_id,
                                            std::string_view draft_id);

// Only a draft still "pending_review" changes; NotFound "IntegrationDraft"
// otherwise, nothing written. Rejecting a payout draft frees its bank line.
storage::Result<void> reject_draft(storage::Connection& conn, std::string_view company_id,
                                   std::string_view draft_id);

// The fields sent; none keeps the stored value. `suggestion_text` is the
// stored form of a proposal already read whole.
struct DraftEdit {
  std::optional<std::string> suggestion_text;
  std::optional<std::string> matched_invoice_id;
  std::optional<std::string> matched_relation_id;
};
storage::Result<void> edit_draft(storage::Connection& conn, std::string_view company_id,
                                 std::string_view draft_id, const DraftEdit& edit);

}  // namespace tallvane::integrations
