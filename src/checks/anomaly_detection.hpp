// The anomaly list: the bookings dated in the calendar months whose VAT return has not been
// filed, compared by the anomaly finder with the company's own history (the
// bookings of the filed months and quarters of the recent fiscal years,
// `vat::FiledMonths`), without the findings the user
// dismissed, one entry per flagged booking, newest first. Recomputed on every
// call; only the dismissals are stored, one per (booking, anomaly type).
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "checks/anomaly_finder.hpp"
#include "core/clock.hpp"
#include "core/json_write.hpp"
#include "storage/db.hpp"

namespace tallvane::checks {

// The anomaly types in the order of the finder's variants; their texts are
// what the list shows under `type` and what a dismissal stores.
enum class AnomalyType { AmountOutlier, AccountVatCombo, DuplicateInvoice, PossibleDuplicate };

std::string_view anomaly_type_text(AnomalyType type);
// Exactly one of the four texts (case and blanks count); none otherwise.
std::optional<AnomalyType> parse_anomaly_type(std::string_view text);
AnomalyType anomaly_type_of(const AnomalyFinding& finding);

// Account id to description, relation id to name: the first row that names
// one wins.
using AccountDescriptions = std::unordered_map<std::string, std::string>;
using RelationNames = std::unordered_map<std::string, std::string>;

// One booking that keeps at least one finding after the dismissals.
struct FlaggedTransaction {
  std::int64_t transaction_id = 0;
  std::string date;  // as stored
  std::string description;
  std::string journal_id;
  // The findings as the list shows them, in the finder's order.
  std::vector<core::json::Json> anomalies;
};

// "<id> — <description>" when the account has a non-empty description, else the id.
std::string label_vat_account(std::string_view account_id, const AccountDescriptions& descriptions);

// The JSON object of one finding: `type`, then the fields of its type.
// Amounts are cut (not rounded) to two decimals, a negative one shown as 0.00.
core::json::Json build_anomaly_record(const AnomalyFinding& finding,
                                      const AccountDescriptions& descriptions,
                                      const RelationNames& relation_names);

// The flagged bookings of the company, newest date first (then the higher
// number first). The window holds the fiscal years from the clock's local
// year minus 4; a reversal and the booking it reverses are left out. A failed
// read is the storage error; no partial list.
storage::Result<std::vector<FlaggedTransaction>> detect_anomalies(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  const core::Clock& clock);

// Records that the user looked at booking `transaction_id` and found this
// type of finding correct; a second dismissal of the same pair replaces the
// first. `dismissed_by` is the session's user, none for an API key. A number
// that names no booking of the company fails on the foreign key (storage error).
storage::Result<void> dismiss_anomaly(storage::Connection& conn, std::string_view company_id,
                                      std::int64_t transaction_id, AnomalyType type,
                                      const std::optional<std::string>& dismissed_by);

}  // namespace tallvane::checks
