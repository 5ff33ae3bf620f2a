// api records — the proposed booking of an integration draft
// (`integration_events.suggested_lines_json`): date, description, lines and
// the issues that block its confirmation. Draft builders write it, the review
// screen sends an edited one back, the confirmation books it. All four keys
// are required when read; the stored text is compact JSON in field order.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/records/booking_lines.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::records {

// A reason the draft cannot be booked yet; `i18n_key` begins with
// "integrations.draft.issue.".
struct DraftIssue {
  std::string i18n_key;
  std::optional<std::string> detail;

  friend bool operator==(const DraftIssue&, const DraftIssue&) = default;
};

struct SuggestedBooking {
  std::string date;  // "%Y-%m-%d"; checked by the confirmation, not here
  std::string description;
  std::vector<SuggestedLine> lines;
  std::vector<DraftIssue> issues;  // empty when nothing blocks the booking

  friend bool operator==(const SuggestedBooking&, const SuggestedBooking&) = default;
};

core::json::Result<DraftIssue> read_DraftIssue(core::json::Value v);
core::json::Result<SuggestedBooking> read_SuggestedBooking(core::json::Value v);

inline core::json::Result<DraftIssue> read_json(core::json::Value v, core::json::Tag<DraftIssue>) {
  return read_DraftIssue(v);
}
inline core::json::Result<SuggestedBooking> read_json(core::json::Value v,
                                                      core::json::Tag<SuggestedBooking>) {
  return read_SuggestedBooking(v);
}

// DraftIssue: `i18n_key`, `detail` (null when absent). SuggestedBooking: all
// four keys, its lines as SuggestedLine writes them.
void to_json(core::json::Json& j, const DraftIssue& r);
void to_json(core::json::Json& j, const SuggestedBooking& r);

// The stored text: compact JSON.
std::string suggested_booking_text(const SuggestedBooking& booking);

}  // namespace tallvane::api::records
