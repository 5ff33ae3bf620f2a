// integrations — the proposed booking of an integration draft
// (`integration_events.suggested_lines_json`): date, description, lines and
// the issues that block its confirmation. Draft builders write it, the review
// screen sends an edited one back, the confirmation books it. All four keys
// are required when read; the stored text is compact JSON in field order.
//
// Issues are translation keys ("integrations.draft.issue.<reason>"). Older
// stored texts wrote an issue as {"i18n_key": ..., "detail": ...}; both forms
// are read (the object's key is taken), only the key is written.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"

namespace tallvane::integrations {

// One proposed line; the amounts are exact decimals, read from JSON strings
// only (plain or scientific notation), never from JSON numbers.
struct SuggestedLine {
  std::string account_id;
  core::Decimal debit;
  core::Decimal credit;
  std::string description;
  std::optional<std::string> relation_id;
  std::optional<std::string> matched_transaction_id;

  friend bool operator==(const SuggestedLine&, const SuggestedLine&) = default;
};

struct SuggestedBooking {
  std::string date;  // "%Y-%m-%d"; checked by the confirmation, not here
  std::string description;
  std::vector<SuggestedLine> lines;
  std::vector<std::string> issues;  // issue keys; empty when nothing blocks the booking

  friend bool operator==(const SuggestedBooking&, const SuggestedBooking&) = default;
};

core::json::Result<SuggestedLine> read_SuggestedLine(core::json::Value v);
core::json::Result<SuggestedBooking> read_SuggestedBooking(core::json::Value v);

inline core::json::Result<SuggestedLine> read_json(core::json::Value v,
                                                   core::json::Tag<SuggestedLine>) {
  return read_SuggestedLine(v);
}
inline core::json::Result<SuggestedBooking> read_json(core::json::Value v,
                                                      core::json::Tag<SuggestedBooking>) {
  return read_SuggestedBooking(v);
}

// SuggestedLine: `account_id`, `debit`, `credit`, `description` (amounts as
// decimal strings with their scale), then `relation_id` and
// `matched_transaction_id` only when present. SuggestedBooking: all four
// keys, issues as strings.
void to_json(core::json::Json& j, const SuggestedLine& r);
void to_json(core::json::Json& j, const SuggestedBooking& r);

// The stored text: compact JSON (serialize_suggested_booking).
std::string suggested_booking_text(const SuggestedBooking& booking);
// A stored text read back; the reader's refusal text on failure.
std::expected<SuggestedBooking, std::string> parse_suggested_booking(std::string_view text);

}  // namespace tallvane::integrations
