// bank_rules rule payload — the JSON body of creating and replacing a bank
// match rule (`RulePayload`), the checks it must pass before anything is
// written, the column values it is stored as, and the JSON object of a stored
// rule in the list answer. Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::bank_rules {

// Amounts and the confidence travel as JSON strings. JSON null for an
// optional field means absent; a missing key takes the default shown.
struct RulePayload {
  // When present, the company whose rule is created or changed (before the
  // query's `company_id`); not a column of its own.
  std::optional<std::string> company_id;
  std::string name;  // required
  bool enabled = true;
  std::int64_t priority = 100;
  std::optional<std::string> counterparty_iban_pattern;
  std::optional<std::string> counterparty_name_pattern;
  std::optional<std::string> description_pattern;
  std::optional<std::string> amount_min;
  std::optional<std::string> amount_max;
  std::string direction = "any";
  std::string target_account_id;  // required
  std::optional<std::string> target_relation_id;
  std::optional<std::string> target_vat_code;
  std::string confidence_override = "0.95";
  std::string match_mode = "like";
  std::optional<std::string> note;
};

core::json::Result<RulePayload> read_RulePayload(core::json::Value v);

// The first failing check, as the Validation variant with one of the keys
// (no parameters), in this order: blank `name` ("error.bank_rule.name_required"),
// blank `target_account_id` ("error.bank_rule.account_required"), `direction`
// not exactly "any", "credit" or "debit" ("error.bank_rule.invalid_direction"),
// `match_mode` "regex" with a non-empty pattern that is no expression the
// matcher can use — it does not compile as written, or is over the matcher's
// length or memory limit ("error.bank_rule.invalid_regex") — or a mode other
// than "like" and "regex" ("error.bank_rule.invalid_match_mode"), and last no
// condition: no non-empty pattern or amount and `direction` "any"
// ("error.bank_rule.no_condition"). Reads nothing but the payload.
storage::Result<void> validate_bank_match_rule(const RulePayload& payload);

// The fifteen column values a payload is stored as, in this order: name,
// enabled, priority, counterparty_iban_pattern, counterparty_name_pattern,
// description_pattern, amount_min, amount_max, direction, target_account_id,
// target_relation_id, target_vat_code, confidence_override, match_mode, note.
// `name` and `target_account_id` are trimmed (Unicode white space); an absent
// or empty optional text is NULL; everything else is stored as received.
std::vector<storage::Value> stored_rule_values(const RulePayload& payload);

// The list object of one row of the list query, keys in column order:
// `enabled` a boolean (false when unreadable), `priority` an integer (100),
// the optional texts a string or null, `direction` ("any"),
// `confidence_override` ("0.95") and `match_mode` ("like") strings, the time
// stamps strings ("" when unreadable). An `id`, `name` or `target_account_id`
// that is not text is the Internal variant.
storage::Result<core::json::Json> bank_match_rule_row_to_json(const storage::Row& row);

}  // namespace tallvane::api::routes::bank_rules
