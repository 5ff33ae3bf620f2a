#include "import_export/bank/matcher.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "core/text.hpp"

namespace tallvane::import_export::bank {

namespace {

// "(?i)" + pattern compiled under the limits; null when it does not compile
// or is over a limit.
std::unique_ptr<const re2::RE2> compile_rule_regex(std::string_view pattern) {
  if (pattern.size() > kMaxRulePatternLength) return nullptr;
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRulePatternMemoryBudget);
  std::string full = "(?i)";
  full += pattern;
  auto re = std::make_unique<const re2::RE2>(full, options);
  if (!re->ok()) return nullptr;
  return re;
}

bool rule_regex_finds(const re2::RE2* re, std::string_view text) {
  if (re == nullptr) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

// LIKE with "%" as the only wildcard, on texts already lower-cased.
bool rule_like_matches(std::string_view pattern, std::string_view text) {
  if (pattern.find('%') == std::string_view::npos) return pattern == text;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t pct = pattern.find('%', start);
    if (pct == std::string_view::npos) {
      parts.push_back(pattern.substr(start));
      break;
    }
    parts.push_back(pattern.substr(start, pct - start));
    start = pct + 1;
  }
  std::size_t pos = 0;
  const std::string_view first = parts.front();
  if (!first.empty()) {
    if (!text.starts_with(first)) return false;
    pos = first.size();
  }
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    const std::size_t at = text.find(parts[i], pos);
    if (at == std::string_view::npos) return false;
    pos = at + parts[i].size();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    if (text.size() - pos < last.size() || !text.ends_with(last)) return false;
  }
  return true;
}

// The regular expressions of one call, compiled on first use.
class RuleRegexCache {
 public:
  const re2::RE2* get(const std::string& pattern) {
    auto it = compiled_.find(pattern);
    if (it == compiled_.end()) {
      it = compiled_.emplace(pattern, compile_rule_regex(pattern)).first;
    }
    return it->second.get();
  }

 private:
  std::map<std::string, std::unique_ptr<const re2::RE2>, std::less<>> compiled_;
};

bool rule_pattern_matches_cached(RuleRegexCache& cache, const BankMatchRule& rule,
                                 const std::string& pattern, std::string_view text) {
  if (pattern.empty()) return true;
  if (rule.match_mode == "regex") return rule_regex_finds(cache.get(pattern), text);
  return rule_like_matches(core::to_lowercase(pattern), core::to_lowercase(text));
}

bool bank_rule_fits(RuleRegexCache& cache, const BankMatchRule& rule, const BankEntry& entry,
                    const core::Decimal& absolute) {
  const bool direction_fits =
      rule.direction == "any" ||
      (rule.direction == "credit" && entry.credit_debit == CreditDebit::Credit) ||
      (rule.direction == "debit" && entry.credit_debit == CreditDebit::Debit);
  if (!direction_fits) return false;
  if (rule.counterparty_iban_pattern &&
      !rule_pattern_matches_cached(cache, rule, *rule.counterparty_iban_pattern,
                                   entry.counterparty_iban.value_or(""))) {
    return false;
  }
  if (rule.counterparty_name_pattern &&
      !rule_pattern_matches_cached(cache, rule, *rule.counterparty_name_pattern,
                                   entry.counterparty_name.value_or(""))) {
    return false;
  }
  if (rule.description_pattern &&
      !rule_pattern_matches_cached(cache, rule, *rule.description_pattern, entry.description)) {
    return false;
  }
  if (rule.amount_min && absolute < *rule.amount_min) return false;
  if (rule.amount_max && absolute > *rule.amount_max) return false;
  return true;
}

void raise_match_confidence(BankEntry& entry, float at_least) {
  entry.match_confidence = std::max(entry.match_confidence, at_least);
}

}  // namespace

bool rule_pattern_matches(std::string_view match_mode, std::string_view pattern,
                          std::string_view text) {
  if (pattern.empty()) return true;
  if (match_mode == "regex") {
    const auto re = compile_rule_regex(pattern);
    return rule_regex_finds(re.get(), text);
  }
  return rule_like_matches(core::to_lowercase(pattern), core::to_lowercase(text));
}

void match_bank_entries(std::vector<BankEntry>& entries,
                        std::span<const RelationCandidate> relations,
                        std::span<const TemplateCandidate> templates,
                        std::span<const BankMatchRule> rules,
                        std::string_view default_debit_account,
                        std::string_view default_credit_account) {
  RuleRegexCache regexes;
  // Lower-cased once per call; a blank name never fits the name step.
  std::vector<std::optional<std::string>> relation_names;
  relation_names.reserve(relations.size());
  for (const auto& r : relations) {
    if (core::trim(r.name).empty()) {
      relation_names.emplace_back();
    } else {
      relation_names.emplace_back(core::to_lowercase(r.name));
    }
  }

  for (BankEntry& entry : entries) {
    const core::Decimal absolute = entry.amount.abs();

    for (const BankMatchRule& rule : rules) {
      if (!bank_rule_fits(regexes, rule, entry, absolute)) continue;
      entry.matched_account_id = rule.target_account_id;
      if (rule.target_relation_id) entry.matched_relation_id = rule.target_relation_id;
      entry.match_confidence = rule.confidence;
      break;
    }

    if (entry.counterparty_iban) {
      bool found = false;
      for (const RelationCandidate& r : relations) {
        for (const std::string& number : r.account_numbers) {
          if (number == *entry.counterparty_iban) {
            entry.matched_relation_id = r.relation_id;
            raise_match_confidence(entry, 0.9F);
            found = true;
            break;
          }
        }
        if (found) break;
      }
    }

    if (!entry.matched_relation_id && entry.counterparty_name &&
        !core::trim(*entry.counterparty_name).empty()) {
      const std::string name = core::to_lowercase(*entry.counterparty_name);
      for (std::size_t i = 0; i < relations.size(); ++i) {
        const auto& candidate = relation_names[i];
        if (!candidate) continue;
        if (candidate->find(name) != std::string::npos ||
            name.find(*candidate) != std::string::npos) {
          entry.matched_relation_id = relations[i].relation_id;
          entry.match_confidence = 0.6F;
          break;
        }
      }
    }

    for (const TemplateCandidate& t : templates) {
      if (t.match_iban && entry.counterparty_iban != t.match_iban) continue;
      if (t.match_name_contains) {
        if (!entry.counterparty_name) continue;
        if (core::to_lowercase(*entry.counterparty_name)
                .find(core::to_lowercase(*t.match_name_contains)) == std::string::npos) {
          continue;
        }
      }
      entry.matched_account_id = t.account_id;
      if (t.relation_id && !entry.matched_relation_id) entry.matched_relation_id = t.relation_id;
      raise_match_confidence(entry, 0.7F);
      break;
    }

    if (!entry.matched_account_id) {
      entry.matched_account_id =
          std::string(entry.credit_debit == CreditDebit::Debit ? default_debit_account
                                                               : default_credit_account);
      raise_match_confidence(entry, 0.1F);
    }
  }
}

void match_open_items(std::vector<BankEntry>& entries,
                      std::span<const OpenItemCandidate> open_items) {
  const core::Decimal cent = *core::Decimal::from_parts(false, 1, 2);
  for (BankEntry& entry : entries) {
    if (!entry.matched_relation_id) continue;
    std::vector<const OpenItemCandidate*> candidates;
    for (const auto& item : open_items) {
      if (item.relation_id == *entry.matched_relation_id) candidates.push_back(&item);
    }
    if (candidates.empty()) continue;

    const std::string description = core::to_lowercase(entry.description);
    const OpenItemCandidate* by_reference = nullptr;
    int reference_hits = 0;
    for (const OpenItemCandidate* item : candidates) {
      const std::string ref = core::to_lowercase(item->invoice_ref);
      if (!ref.empty() && description.find(ref) != std::string::npos) {
        by_reference = item;
        ++reference_hits;
      }
    }
    if (reference_hits == 1) {
      entry.matched_invoice_ref = by_reference->invoice_ref;
      entry.match_open_item_reason =
          fmt::format("Factuur {} in omschrijving", by_reference->invoice_ref);
      raise_match_confidence(entry, 0.95F);
      continue;
    }

    const core::Decimal absolute = entry.amount.abs();
    const OpenItemCandidate* by_amount = nullptr;
    int amount_hits = 0;
    for (const OpenItemCandidate* item : candidates) {
      const auto difference = item->amount.checked_sub(absolute);
      if (difference && difference->abs() < cent) {
        by_amount = item;
        ++amount_hits;
      }
    }
    if (amount_hits == 1) {
      entry.matched_invoice_ref = by_amount->invoice_ref;
      entry.match_open_item_reason =
          fmt::format("Exacte bedrag-match op factuur {}", by_amount->invoice_ref);
      raise_match_confidence(entry, 0.85F);
    } else if (amount_hits > 1) {
      entry.match_open_item_reason = fmt::format(
          "Meerdere openstaande posten met bedrag {} — handmatig kiezen", absolute.to_string());
    }
  }
}

}  // namespace tallvane::import_export::bank
