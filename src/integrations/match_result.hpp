// integrations — the outcome of matching one payment to a company's open
// invoices: why it matched (or did not), which invoice booking and relation it
// settles, the receivable account that invoice was booked on, and how sure the
// match is. The payment connectors make it, the payment draft reads it; its
// reasons are stored beside the draft (`integration_events.match_reasons_json`)
// and passed on as plain JSON, never read back into records.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_write.hpp"
#include "integrations/config_records.hpp"

namespace tallvane::integrations {

// "high", "medium", "low", "none": the stored text of a confidence.
std::string_view to_string(MatchConfidence confidence);

struct MatchReason {
  std::string i18n_key;  // "match.reason.<reason>"
  std::optional<std::string> detail;

  friend bool operator==(const MatchReason&, const MatchReason&) = default;
};

struct MatchResult {
  std::vector<MatchReason> reasons;
  std::optional<std::string> matched_invoice_id;  // booking of the matched invoice
  std::optional<std::string> matched_relation_id;
  // The account the matched invoice's receivable stands on: the payment
  // settles it there, whatever the company's chart calls its debtors.
  std::optional<std::string> matched_receivable_account_id;
  MatchConfidence confidence = MatchConfidence::None;

  friend bool operator==(const MatchResult&, const MatchResult&) = default;
};

// Confidence none, nothing matched, the one reason "match.reason.no_match".
MatchResult no_match_result();

// {"i18n_key", "detail"}; an absent detail as null.
void to_json(core::json::Json& j, const MatchReason& reason);
// The stored text: a compact JSON array of the reasons.
std::string match_reasons_text(const std::vector<MatchReason>& reasons);

}  // namespace tallvane::integrations
