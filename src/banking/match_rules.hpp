// The company's bank match rules: as the statement matcher receives them (one
// row of the matcher query read into a BankMatchRule, and the query itself:
// the enabled rules of one company, lowest priority number first; the
// statement upload calls load_enabled_match_rules once per upload), and as
// they are kept: listed, created, replaced, deleted and switched on or off,
// each change one statement on `bank_match_rules`.
// Thread-safety: stateless functions; the connection is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import_export/bank/matcher.hpp"
#include "storage/db.hpp"

namespace tallvane::banking {

// One row of the matcher query, each column read by name with its fallback:
// `priority` 100; the patterns and `target_relation_id` absent for NULL;
// `amount_min`/`amount_max` absent for NULL or text that is no decimal;
// `direction` "any"; `confidence_override` parsed as a 32-bit float in
// decimal notation (surrounding spaces do not parse), 0.95 when it does not
// parse or cannot be read; `match_mode` "like".
// REQUIRES: `id`, `name` and `target_account_id` hold text (they are NOT NULL
// TEXT columns; load_enabled_match_rules checks it and reports an internal
// fault otherwise); here an unreadable one reads as the empty text.
import_export::bank::BankMatchRule bank_match_rule_from_row(const storage::Row& row);

// The enabled rules of `company_id` in the order the matcher tries them
// (priority ascending), each read by bank_match_rule_from_row. A failing
// query is the Storage variant; a row whose id, name or target account is not
// text is the Internal variant.
storage::Result<std::vector<import_export::bank::BankMatchRule>> load_enabled_match_rules(
    storage::Connection& conn, std::string_view company_id);

// A rule as it is written. Amounts and the confidence are texts as received.
struct BankRuleInput {
  std::string name;
  bool enabled = true;
  std::int64_t priority = 100;
  std::optional<std::string> counterparty_iban_pattern;
  std::optional<std::string> counterparty_name_pattern;
  std::optional<std::string> description_pattern;
  std::optional<std::string> amount_min;
  std::optional<std::string> amount_max;
  std::string direction = "any";
  std::string target_account_id;
  std::optional<std::string> target_relation_id;
  std::optional<std::string> target_vat_code;
  std::string confidence_override = "0.95";
  std::string match_mode = "like";
  std::optional<std::string> note;
};

// The first failing check, as the Validation variant with one of the keys
// (no parameters), in this order: blank `name` ("error.bank_rule.name_required"),
// blank `target_account_id` ("error.bank_rule.account_required"), `direction`
// not exactly "any", "credit" or "debit" ("error.bank_rule.invalid_direction"),
// `match_mode` "regex" with a non-empty pattern that is no expression the
// matcher can use — it does not compile as written, or is over the matcher's
// length or memory limit ("error.bank_rule.invalid_regex") — or a mode other
// than "like" and "regex" ("error.bank_rule.invalid_match_mode"), and last no
// condition: no non-empty pattern or amount and `direction` "any"
// ("error.bank_rule.no_condition"). Reads nothing but the rule.
storage::Result<void> validate_bank_match_rule(const BankRuleInput& rule);

// A stored rule as the list gives it, read tolerantly: `enabled` false and
// `priority` 100 when unreadable, `direction` "any", `confidence_override`
// "0.95", `match_mode` "like", the time stamps "" and the optional texts
// absent when unreadable.
struct StoredBankRule {
  std::string id;
  std::string name;
  bool enabled = false;
  std::int64_t priority = 100;
  std::optional<std::string> counterparty_iban_pattern;
  std::optional<std::string> counterparty_name_pattern;
  std::optional<std::string> description_pattern;
  std::optional<std::string> amount_min;
  std::optional<std::string> amount_max;
  std::string direction;
  std::string target_account_id;
  std::optional<std::string> target_relation_id;
  std::optional<std::string> target_vat_code;
  std::string confidence_override;
  std::string match_mode;
  std::optional<std::string> note;
  std::string created_at;
  std::string updated_at;
};

// The company's rules by priority, then by the bytes of the name ("Z" before
// "a"). An `id`, `name` or `target_account_id` that is not text is the
// Internal variant.
storage::Result<std::vector<StoredBankRule>> list_bank_match_rules(storage::Connection& conn,
                                                                   std::string_view company_id);

// Stores a new rule (the caller has validated it): `name` and
// `target_account_id` trimmed (Unicode white space), an absent or empty
// optional text as NULL, everything else as received. Gives its id, "brule_"
// and 32 lower-case hexadecimal digits.
storage::Result<std::string> create_bank_match_rule(storage::Connection& conn,
                                                    std::string_view company_id,
                                                    const BankRuleInput& rule);

// Replace, delete and switch on or off one rule of the company; an id that
// names no rule of the company is NotFound ("BankMatchRule"). Toggling
// computes the new value in the statement, so two toggles at once both count.
storage::Result<void> replace_bank_match_rule(storage::Connection& conn,
                                              std::string_view company_id, std::string_view id,
                                              const BankRuleInput& rule);
storage::Result<void> delete_bank_match_rule(storage::Connection& conn, std::string_view company_id,
                                             std::string_view id);
storage::Result<void> toggle_bank_match_rule(storage::Connection& conn, std::string_view company_id,
                                             std::string_view id);

}  // namespace tallvane::banking
