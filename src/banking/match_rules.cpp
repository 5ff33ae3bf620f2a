/*
 * Turns rows of `bank_match_rules` into rules and rules back into rows, with each function running
 * at most one statement on the caller's connection. Rows are read in two shapes: a parsed one for
 * the matcher, with decimals and a float, and one for listing that keeps amounts and confidence as
 * stored text. Both loaders refuse the whole result when a row's id, name or target account is not
 * text, and fall back to defaults elsewhere. On the way in, create and replace share one ordered
 * list of values, and neither validates, so `validate_bank_match_rule` has to run before them.
 * Replace, delete and toggle share one helper that turns "no row changed" into NotFound.
 */
#include "banking/match_rules.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::banking {

namespace {

// Stands in for a stored confidence that is text but does not parse. It has to agree with the
// "0.95" texts below, which cover a column that cannot be read at all.
constexpr float kDefaultRuleConfidence = 0.95F;

// A stored confidence as a 32-bit float: an optional sign, digits with an
// optional point and exponent, or "inf"/"infinity"/"nan" in any case; the
// whole text must read (no surrounding spaces). Too large reads as infinity,
// too small as zero.
std::optional<float> parse_rule_confidence(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts a leading minus but no plus: "+0.8"
  // would otherwise be refused while "-0.8" was read.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, and "nan(...)" is no number.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-' ||
      digits.find('(') != std::string_view::npos) {
    // A second sign ends here. Without this test "+-1" would lose its plus and from_chars would
    // read the rest as minus one.
    return std::nullopt;
  }
  float value = 0.0F;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, std::chars_format::general);
  // Tested before the range error, since from_chars moves `ptr` past the matched number even when
  // it does not fit: "1e50x" is refused here instead of reading as infinity. Text that is no
  // number leaves `ptr` at the start and is refused here too.
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond a float: infinity when large, zero when tiny.
    long double wide = 0.0L;
    // from_chars leaves `value` untouched on a range error and does not tell which end was passed,
    // so the same digits are read again in a wider type.
    auto [wide_ptr, wide_ec] =
        std::from_chars(digits.data(), end, wide, std::chars_format::general);
    if (wide_ptr != end || wide_ec != std::errc()) return std::nullopt;
    // Whatever misses a float's range is either far above 1 or far below it, so 1 divides the two:
    // "1e50" gives infinity, "1e-60" gives zero.
    value = std::fabs(wide) >= 1.0L ? std::numeric_limits<float>::infinity() : 0.0F;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The one test of "given" for both validation and storage, so a text that does not count as a
// condition is also stored as NULL. Only the length counts; nothing is trimmed.
bool rule_text_present(const std::optional<std::string>& text) { return text && !text->empty(); }

// NULL for an absent or empty optional text, else the text as received.
storage::Value rule_optional_column(const std::optional<std::string>& text) {
  if (!rule_text_present(text)) return storage::Null{};
  return *text;
}

storage::Result<void> bank_rule_refusal(std::string key) {
  return storage::fail(storage::DomainError::validation(std::move(key)));
}

// Shared by both loaders, so the same bad column reads alike from either, for example
// "bank_match_rules.name is not text".
storage::DomainError bank_rule_not_text(std::string_view column) {
  return storage::DomainError::internal("bank_match_rules." + std::string(column) + " is not text");
}

// The fifteen column values a rule is stored as, in this order: name,
// enabled, priority, counterparty_iban_pattern, counterparty_name_pattern,
// description_pattern, amount_min, amount_max, direction, target_account_id,
// target_relation_id, target_vat_code, confidence_override, match_mode, note.
std::vector<storage::Value> stored_rule_values(const BankRuleInput& rule) {
  // The order is a contract with two statements: create puts id and company in front, so the name
  // binds to ?3, while replace appends them, so the name is ?1 and they are ?16 and ?17. A new
  // column has to be added here and in both statements at the same position. Name and account are
  // trimmed here because validation only looks at the trimmed text and leaves the input as it is.
  // `enabled` is written as 1 or 0, which the toggle's arithmetic relies on.
  return {
      std::string(core::trim(rule.name)),
      std::int64_t{rule.enabled ? 1 : 0},
      rule.priority,
      rule_optional_column(rule.counterparty_iban_pattern),
      rule_optional_column(rule.counterparty_name_pattern),
      rule_optional_column(rule.description_pattern),
      rule_optional_column(rule.amount_min),
      rule_optional_column(rule.amount_max),
      rule.direction,
      std::string(core::trim(rule.target_account_id)),
      rule_optional_column(rule.target_relation_id),
      rule_optional_column(rule.target_vat_code),
      rule.confidence_override,
      rule.match_mode,
      rule_optional_column(rule.note),
  };
}

storage::Result<StoredBankRule> stored_bank_rule_from_row(const storage::Row& row) {
  namespace columns = storage::columns;
  StoredBankRule rule;
  // Each pair holds a column and the address of the field it fills, so the three mandatory texts
  // share one check and the first that fails is named in the error.
  for (auto [column, into] : {std::pair{"id", &rule.id}, std::pair{"name", &rule.name},
                              std::pair{"target_account_id", &rule.target_account_id}}) {
    auto text = columns::required_text(row, column);
    if (!text) return storage::fail(bank_rule_not_text(column));
    *into = std::move(*text);
  }
  rule.enabled = columns::tolerant_int(row, "enabled").value_or(0) != 0;
  rule.priority = columns::tolerant_int(row, "priority").value_or(100);
  rule.counterparty_iban_pattern = columns::tolerant_text(row, "counterparty_iban_pattern");
  rule.counterparty_name_pattern = columns::tolerant_text(row, "counterparty_name_pattern");
  rule.description_pattern = columns::tolerant_text(row, "description_pattern");
  // The amounts stay text here, unlike in the matcher's rule, so the list shows what was stored
  // even where it is no decimal.
  rule.amount_min = columns::tolerant_text(row, "amount_min");
  rule.amount_max = columns::tolerant_text(row, "amount_max");
  rule.direction = columns::tolerant_text(row, "direction").value_or("any");
  rule.target_relation_id = columns::tolerant_text(row, "target_relation_id");
  rule.target_vat_code = columns::tolerant_text(row, "target_vat_code");
  rule.confidence_override = columns::tolerant_text(row, "confidence_override").value_or("0.95");
  rule.match_mode = columns::tolerant_text(row, "match_mode").value_or("like");
  rule.note = columns::tolerant_text(row, "note");
  rule.created_at = columns::tolerant_text(row, "created_at").value_or("");
  rule.updated_at = columns::tolerant_text(row, "updated_at").value_or("");
  return rule;
}

// Runs the one statement of a change to an existing rule; no row changed
// means the id names no rule of the company.
storage::Result<void> change_existing_bank_rule(storage::Connection& conn, std::string_view sql,
                                                const std::vector<storage::Value>& params,
                                                std::string_view id) {
  auto changed = conn.execute(sql, params);
  if (!changed) return storage::fail(std::move(changed.error()));
  // Every statement passed in also filters on the company, so another company's rule answers just
  // like an unknown id. SQLite counts the rows an UPDATE matches, so saving a rule with unchanged
  // values still succeeds.
  if (*changed == 0) {
    return storage::fail(storage::DomainError::not_found("BankMatchRule", std::string(id)));
  }
  return {};
}

}  // namespace

import_export::bank::BankMatchRule bank_match_rule_from_row(const storage::Row& row) {
  namespace columns = storage::columns;
  import_export::bank::BankMatchRule rule;
  rule.id = columns::tolerant_text(row, "id").value_or("");
  rule.name = columns::tolerant_text(row, "name").value_or("");
  rule.priority = columns::tolerant_int(row, "priority").value_or(100);
  rule.counterparty_iban_pattern = columns::tolerant_text(row, "counterparty_iban_pattern");
  rule.counterparty_name_pattern = columns::tolerant_text(row, "counterparty_name_pattern");
  rule.description_pattern = columns::tolerant_text(row, "description_pattern");
  rule.amount_min = columns::tolerant_decimal(row, "amount_min");
  rule.amount_max = columns::tolerant_decimal(row, "amount_max");
  rule.direction = columns::tolerant_text(row, "direction").value_or("any");
  rule.target_account_id = columns::tolerant_text(row, "target_account_id").value_or("");
  rule.target_relation_id = columns::tolerant_text(row, "target_relation_id");
  // Two fallbacks meet here: an unreadable column becomes the text "0.95" and is parsed, while
  // text that does not parse takes the constant. So "0.80" gives 0.8, and " 0.80" with its leading
  // space gives 0.95.
  rule.confidence =
      parse_rule_confidence(columns::tolerant_text(row, "confidence_override").value_or("0.95"))
          .value_or(kDefaultRuleConfidence);
  rule.match_mode = columns::tolerant_text(row, "match_mode").value_or("like");
  return rule;
}

storage::Result<std::vector<import_export::bank::BankMatchRule>> load_enabled_match_rules(
    storage::Connection& conn, std::string_view company_id) {
  // `enabled` is only filtered on, and the VAT code and note are not selected, because the
  // matcher's rule is not filled with them. A field added to `bank_match_rule_from_row` needs its
  // column here as well.
  auto rows = conn.query(R"(
      SELECT id, name, priority, counterparty_iban_pattern, counterparty_name_pattern,
             description_pattern, amount_min, amount_max, direction, target_account_id,
             target_relation_id, confidence_override, match_mode
        FROM bank_match_rules
       WHERE company_id = ?1 AND enabled = 1
       ORDER BY priority ASC)",
                         {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<import_export::bank::BankMatchRule> rules;
  rules.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    // Checked before the conversion, which would quietly turn an unreadable text into an empty one
    // and hand the matcher a rule without a usable id or account. One such row fails the whole
    // load, and the rules already read are dropped.
    for (std::string_view column : {"id", "name", "target_account_id"}) {
      if (!storage::columns::required_text(row, column)) {
        return storage::fail(bank_rule_not_text(column));
      }
    }
    rules.push_back(bank_match_rule_from_row(row));
  }
  return rules;
}

storage::Result<void> validate_bank_match_rule(const BankRuleInput& payload) {
  if (core::trim(payload.name).empty()) return bank_rule_refusal("error.bank_rule.name_required");
  if (core::trim(payload.target_account_id).empty()) {
    return bank_rule_refusal("error.bank_rule.account_required");
  }
  // The comparison is exact, so "Credit" with a capital is refused.
  if (payload.direction != "any" && payload.direction != "credit" && payload.direction != "debit") {
    return bank_rule_refusal("error.bank_rule.invalid_direction");
  }
  if (payload.match_mode == "regex") {
    // The matcher's own compilation and limits: a rule saved here is one the
    // matcher can apply, never one it silently drops for its size.
    for (const auto* pattern : {&payload.counterparty_iban_pattern,
                                &payload.counterparty_name_pattern, &payload.description_pattern}) {
      // An empty pattern is skipped, as it will be stored as NULL. In "like" mode no pattern is
      // compiled, so text such as "(" is accepted there.
      if (rule_text_present(*pattern) && !import_export::bank::rule_regex_compiles(**pattern)) {
        return bank_rule_refusal("error.bank_rule.invalid_regex");
      }
    }
  } else if (payload.match_mode != "like") {
    return bank_rule_refusal("error.bank_rule.invalid_match_mode");
  }
  // A direction other than "any" is a condition by itself: a rule with only "credit" passes, as
  // does one with only `amount_min` "100". With neither, and no pattern, the rule would set no
  // limit on the lines it applies to.
  const bool has_condition = rule_text_present(payload.counterparty_iban_pattern) ||
                             rule_text_present(payload.counterparty_name_pattern) ||
                             rule_text_present(payload.description_pattern) ||
                             rule_text_present(payload.amount_min) ||
                             rule_text_present(payload.amount_max) || payload.direction != "any";
  if (!has_condition) return bank_rule_refusal("error.bank_rule.no_condition");
  return {};
}

storage::Result<std::vector<StoredBankRule>> list_bank_match_rules(storage::Connection& conn,
                                                                   std::string_view company_id) {
  // ORDER BY name compares bytes (SQLite's BINARY collation): "Z" before "a".
  auto rows = conn.query(R"(
      SELECT id, name, enabled, priority, counterparty_iban_pattern, counterparty_name_pattern,
             description_pattern, amount_min, amount_max, direction, target_account_id,
             target_relation_id, target_vat_code, confidence_override, match_mode, note,
             created_at, updated_at
        FROM bank_match_rules
       WHERE company_id = ?1
       ORDER BY priority ASC, name ASC)",
                         {std::string(company_id)});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<StoredBankRule> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    auto rule = stored_bank_rule_from_row(row);
    // One unreadable rule fails the list as a whole, so a caller never receives a list with a rule
    // silently left out.
    if (!rule) return storage::fail(std::move(rule.error()));
    out.push_back(std::move(*rule));
  }
  return out;
}

storage::Result<std::string> create_bank_match_rule(storage::Connection& conn,
                                                    std::string_view company_id,
                                                    const BankRuleInput& rule) {
  // The id is made here and not by the database, so it can be returned without reading the row
  // back.
  std::string id = "brule_" + core::new_uuid_v4_simple();
  std::vector<storage::Value> params{id, std::string(company_id)};
  // Appending after id and company shifts the shared values by two, from ?1 to ?15 there to ?3 to
  // ?17 here.
  for (storage::Value& v : stored_rule_values(rule)) params.push_back(std::move(v));
  // The two time stamps are not named, which leaves them to the defaults of the table.
  auto inserted = conn.execute(R"(
      INSERT INTO bank_match_rules
          (id, company_id, name, enabled, priority, counterparty_iban_pattern,
           counterparty_name_pattern, description_pattern, amount_min, amount_max, direction,
           target_account_id, target_relation_id, target_vat_code, confidence_override,
           match_mode, note)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17))",
                               params);
  if (!inserted) return storage::fail(std::move(inserted.error()));
  return id;
}

storage::Result<void> replace_bank_match_rule(storage::Connection& conn,
                                              std::string_view company_id, std::string_view id,
                                              const BankRuleInput& rule) {
  // Every value is overwritten, `enabled` included: an optional text missing from `rule` clears
  // the stored one to NULL, so the caller has to pass the complete rule and not just its changes.
  // `created_at` is left alone.
  std::vector<storage::Value> params = stored_rule_values(rule);
  params.emplace_back(std::string(company_id));
  params.emplace_back(std::string(id));
  return change_existing_bank_rule(conn, R"(
      UPDATE bank_match_rules
         SET name = ?1, enabled = ?2, priority = ?3, counterparty_iban_pattern = ?4,
             counterparty_name_pattern = ?5, description_pattern = ?6, amount_min = ?7,
             amount_max = ?8, direction = ?9, target_account_id = ?10,
             target_relation_id = ?11, target_vat_code = ?12, confidence_override = ?13,
             match_mode = ?14, note = ?15, updated_at = datetime('now')
       WHERE company_id = ?16 AND id = ?17)",
                                   params, id);
}

storage::Result<void> delete_bank_match_rule(storage::Connection& conn, std::string_view company_id,
                                             std::string_view id) {
  // Deleting the same rule a second time finds no row and reports NotFound.
  return change_existing_bank_rule(conn,
                                   "DELETE FROM bank_match_rules WHERE company_id = ?1 AND id = ?2",
                                   {std::string(company_id), std::string(id)}, id);
}

storage::Result<void> toggle_bank_match_rule(storage::Connection& conn, std::string_view company_id,
                                             std::string_view id) {
  // 1 - 1 gives 0 and 1 - 0 gives 1, so no earlier read is needed. The rule's other columns, apart
  // from `updated_at`, stay as they are and are not validated again.
  return change_existing_bank_rule(conn, R"(
      UPDATE bank_match_rules
         SET enabled = 1 - enabled, updated_at = datetime('now')
       WHERE company_id = ?1 AND id = ?2)",
                                   {std::string(company_id), std::string(id)}, id);
}

}  // namespace tallvane::banking
