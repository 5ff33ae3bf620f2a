/*
 * Takes a match rule from JSON body to column values, and from a stored row back to JSON. The
 * intended path is read_RulePayload, then validate_bank_match_rule, then stored_rule_values; the
 * last makes no checks, so it relies on the second having passed. In the other direction
 * bank_match_rule_row_to_json insists on the three required texts and puts fallbacks in place of
 * the rest. An empty optional text counts as absent both in the checks and in storage.
 */
#include "api/routes/bank_rules/rule_payload.hpp"

#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "import_export/bank/matcher.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::api::routes::bank_rules {

namespace {

// Shared by the condition check and the NULL mapping so that they agree: a pattern of "" neither
// counts as a condition nor is stored as one.
bool rule_text_present(const std::optional<std::string>& text) { return text && !text->empty(); }

// NULL for an absent or empty optional text, else the text as received.
storage::Value rule_optional_column(const std::optional<std::string>& text) {
  if (!rule_text_present(text)) return storage::Null{};
  return *text;
}

storage::Result<void> bank_rule_refusal(std::string key) {
  return storage::fail(storage::DomainError::validation(std::move(key)));
}

// Names the column in the fault, as in "bank_match_rules.name is not text", so the bad data can be
// found.
storage::Result<std::string> bank_rule_required_column(const storage::Row& row,
                                                       std::string_view column) {
  auto text = storage::columns::required_text(row, column);
  if (!text) {
    return storage::fail(
        storage::DomainError::internal("bank_match_rules." + std::string(column) + " is not text"));
  }
  return text;
}

}  // namespace

core::json::Result<RulePayload> read_RulePayload(core::json::Value v) {
  RulePayload r;
  core::json::RecordReader reader("RulePayload");
  reader.optional("company_id", r.company_id);
  reader.required("name", r.name);
  // The defaults here repeat the member initialisers of RulePayload; change both together.
  reader.with_default("enabled", r.enabled, true);
  reader.with_default("priority", r.priority, std::int64_t{100});
  reader.optional("counterparty_iban_pattern", r.counterparty_iban_pattern);
  reader.optional("counterparty_name_pattern", r.counterparty_name_pattern);
  reader.optional("description_pattern", r.description_pattern);
  reader.optional("amount_min", r.amount_min);
  reader.optional("amount_max", r.amount_max);
  reader.with_default("direction", r.direction, "any");
  reader.required("target_account_id", r.target_account_id);
  reader.optional("target_relation_id", r.target_relation_id);
  reader.optional("target_vat_code", r.target_vat_code);
  reader.with_default("confidence_override", r.confidence_override, "0.95");
  reader.with_default("match_mode", r.match_mode, "like");
  reader.optional("note", r.note);
  return reader.read(v, r);
}

storage::Result<void> validate_bank_match_rule(const RulePayload& payload) {
  // Trimmed only for the test, as the payload is const; stored_rule_values trims again, so "  Rent
  // " passes here and is stored as "Rent".
  if (core::trim(payload.name).empty()) return bank_rule_refusal("error.bank_rule.name_required");
  if (core::trim(payload.target_account_id).empty()) {
    return bank_rule_refusal("error.bank_rule.account_required");
  }
  // Compared exactly: "Credit" is refused.
  if (payload.direction != "any" && payload.direction != "credit" && payload.direction != "debit") {
    return bank_rule_refusal("error.bank_rule.invalid_direction");
  }
  if (payload.match_mode == "regex") {
    // The matcher's own compilation and limits: a rule saved here is one the
    // matcher can apply, never one it silently drops for its size.
    for (const auto* pattern : {&payload.counterparty_iban_pattern,
                                &payload.counterparty_name_pattern, &payload.description_pattern}) {
      // Absent and empty patterns are skipped. Only regex mode compiles: the pattern "(" is
      // refused here but passes in "like" mode.
      if (rule_text_present(*pattern) && !import_export::bank::rule_regex_compiles(**pattern)) {
        return bank_rule_refusal("error.bank_rule.invalid_regex");
      }
    }
  } else if (payload.match_mode != "like") {
    return bank_rule_refusal("error.bank_rule.invalid_match_mode");
  }
  // A direction other than "any" is enough by itself: "credit" with no patterns or amounts passes,
  // while "any" with amount_min "" does not.
  const bool has_condition = rule_text_present(payload.counterparty_iban_pattern) ||
                             rule_text_present(payload.counterparty_name_pattern) ||
                             rule_text_present(payload.description_pattern) ||
                             rule_text_present(payload.amount_min) ||
                             rule_text_present(payload.amount_max) || payload.direction != "any";
  if (!has_condition) return bank_rule_refusal("error.bank_rule.no_condition");
  return {};
}

std::vector<storage::Value> stored_rule_values(const RulePayload& payload) {
  // Values are matched to columns by position, so a new column must be added at the same place in
  // the statement that binds them. The company is not among them and has to be bound separately.
  // Enabled becomes 1 or 0, which is what load_enabled_match_rules compares with.
  return {
      std::string(core::trim(payload.name)),
      std::int64_t{payload.enabled ? 1 : 0},
      payload.priority,
      rule_optional_column(payload.counterparty_iban_pattern),
      rule_optional_column(payload.counterparty_name_pattern),
      rule_optional_column(payload.description_pattern),
      rule_optional_column(payload.amount_min),
      rule_optional_column(payload.amount_max),
      payload.direction,
      std::string(core::trim(payload.target_account_id)),
      rule_optional_column(payload.target_relation_id),
      rule_optional_column(payload.target_vat_code),
      payload.confidence_override,
      payload.match_mode,
      rule_optional_column(payload.note),
  };
}

storage::Result<core::json::Json> bank_match_rule_row_to_json(const storage::Row& row) {
  namespace columns = storage::columns;
  // The required texts are read first, so a bad row returns its error before any object is built.
  auto id = bank_rule_required_column(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = bank_rule_required_column(row, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto target_account = bank_rule_required_column(row, "target_account_id");
  if (!target_account) return std::unexpected(std::move(target_account.error()));

  core::json::Json j = core::json::Json::object();
  j["id"] = std::move(*id);
  j["name"] = std::move(*name);
  // Unreadable counts as off, in line with the matcher query, which takes only rows where enabled
  // is 1.
  j["enabled"] = columns::tolerant_int(row, "enabled").value_or(0) != 0;
  j["priority"] = columns::tolerant_int(row, "priority").value_or(100);
  // Amounts stay text, so "10.10" is listed with both decimals and no rounding.
  for (std::string_view column : {"counterparty_iban_pattern", "counterparty_name_pattern",
                                  "description_pattern", "amount_min", "amount_max"}) {
    core::json::set_or_null(j, column, columns::tolerant_text(row, column));
  }
  j["direction"] = columns::tolerant_text(row, "direction").value_or("any");
  j["target_account_id"] = std::move(*target_account);
  core::json::set_or_null(j, "target_relation_id",
                          columns::tolerant_text(row, "target_relation_id"));
  core::json::set_or_null(j, "target_vat_code", columns::tolerant_text(row, "target_vat_code"));
  // Shown as stored, not as parsed: a text such as "high" appears here as it is, while the matcher
  // works with 0.95.
  j["confidence_override"] = columns::tolerant_text(row, "confidence_override").value_or("0.95");
  j["match_mode"] = columns::tolerant_text(row, "match_mode").value_or("like");
  core::json::set_or_null(j, "note", columns::tolerant_text(row, "note"));
  j["created_at"] = columns::tolerant_text(row, "created_at").value_or("");
  j["updated_at"] = columns::tolerant_text(row, "updated_at").value_or("");
  return j;
}

}  // namespace tallvane::api::routes::bank_rules
