/*
 * Loads a company's enabled match rules and turns each row into the form the matcher takes.
 * load_enabled_match_rules is strict about id, name and target account and fails the whole load
 * when one is not text. bank_match_rule_from_row, which it calls afterwards, is lenient and puts a
 * fallback in place of what it cannot read. The confidence is stored as text and goes through
 * parse_rule_confidence on the way.
 */
#include "api/routes/bank_rules/bank_rules.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "storage/records/columns.hpp"

namespace tallvane::api::routes::bank_rules {

namespace {

// Must stay equal to the "0.95" text in bank_match_rule_from_row: that one stands in for an
// unreadable column, this one for text that does not parse.
constexpr float kDefaultRuleConfidence = 0.95F;

// A stored confidence as a 32-bit float: an optional sign, digits with an
// optional point and exponent, or "inf"/"infinity"/"nan" in any case; the
// whole text must read (no surrounding spaces). Too large reads as infinity,
// too small as zero.
std::optional<float> parse_rule_confidence(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts a minus but no plus. "+0.9" reads as
  // 0.9, while "+-0.9" still has a sign in front afterwards and is refused.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, and "nan(...)" is no number.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-' ||
      digits.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  float value = 0.0F;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, std::chars_format::general);
  // The number must reach the end of the text: "0,95" stops at the comma and is refused, not read
  // as 0.
  if (ptr != end) return std::nullopt;
  // On this error from_chars leaves value untouched and does not tell which end was passed, so the
  // text is read again in a wider type. "1e50" is at least 1 there and becomes infinity; "1e-60"
  // becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // Beyond a float: infinity when large, zero when tiny.
    long double wide = 0.0L;
    auto [wide_ptr, wide_ec] =
        std::from_chars(digits.data(), end, wide, std::chars_format::general);
    if (wide_ptr != end || wide_ec != std::errc()) return std::nullopt;
    value = std::fabs(wide) >= 1.0L ? std::numeric_limits<float>::infinity() : 0.0F;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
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
  // Both fallbacks lead to 0.95: a column that cannot be read is parsed as "0.95", and text such
  // as "high" gives no value and takes the constant.
  rule.confidence =
      parse_rule_confidence(columns::tolerant_text(row, "confidence_override").value_or("0.95"))
          .value_or(kDefaultRuleConfidence);
  rule.match_mode = columns::tolerant_text(row, "match_mode").value_or("like");
  return rule;
}

storage::Result<std::vector<import_export::bank::BankMatchRule>> load_enabled_match_rules(
    storage::Connection& conn, std::string_view company_id) {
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
    // Checked before the conversion, which would turn such a column into an empty text and hide
    // the fault.
    for (std::string_view column : {"id", "name", "target_account_id"}) {
      if (!storage::columns::required_text(row, column)) {
        return storage::fail(storage::DomainError::internal("bank_match_rules." +
                                                            std::string(column) + " is not text"));
      }
    }
    rules.push_back(bank_match_rule_from_row(row));
  }
  return rules;
}

}  // namespace tallvane::api::routes::bank_rules
