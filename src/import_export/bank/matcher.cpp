#include "import_export/bank/matcher.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/text.hpp"

namespace tallvane::import_export::bank {

namespace {

enum class RuleRegexCase { Ignore, AsWritten };

// The one compilation of a rule pattern, for the matcher ("(?i)" in front)
// and for the check of a new rule (as written), under the same limits; null
// when it does not compile or is over a limit.
std::unique_ptr<const re2::RE2> compile_rule_regex(std::string_view pattern,
                                                   RuleRegexCase letter_case) {
  if (pattern.size() > kMaxRulePatternLength) return nullptr;
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRulePatternMemoryBudget);
  std::string full = letter_case == RuleRegexCase::Ignore ? "(?i)" : "";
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
      it = compiled_.emplace(pattern, compile_rule_regex(pattern, RuleRegexCase::Ignore)).first;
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

constexpr std::size_t kNoRelation = static_cast<std::size_t>(-1);

// For each counterparty IBAN of the entries, the first candidate in list
// order that holds it as an account number (kNoRelation when none does): the
// candidate a walk over the candidates and their numbers finds first. One
// pass over the candidates, stopping once every IBAN has its holder.
std::unordered_map<std::string_view, std::size_t> relations_of_entry_ibans(
    const std::vector<BankEntry>& entries, std::span<const RelationCandidate> relations) {
  std::unordered_map<std::string_view, std::size_t> holder;
  if (relations.empty()) return holder;
  holder.reserve(entries.size());
  for (const BankEntry& entry : entries) {
    if (entry.counterparty_iban) holder.try_emplace(*entry.counterparty_iban, kNoRelation);
  }
  std::size_t unresolved = holder.size();
  for (std::size_t i = 0; i < relations.size() && unresolved > 0; ++i) {
    for (const std::string& number : relations[i].account_numbers) {
      const auto it = holder.find(number);
      if (it != holder.end() && it->second == kNoRelation) {
        it->second = i;  // an earlier holder stays
        --unresolved;
      }
    }
  }
  return holder;
}

// The candidates' names lower-cased for the name step, made on its first use
// only: a statement whose lines all carry known IBANs never pays for them.
class RelationNamesLowered {
 public:
  explicit RelationNamesLowered(std::span<const RelationCandidate> relations)
      : relations_(relations) {}

  // None for a blank name, which never fits.
  const std::vector<std::optional<std::string>>& names() {
    if (!made_) {
      lowered_.reserve(relations_.size());
      for (const auto& r : relations_) {
        if (core::trim(r.name).empty()) {
          lowered_.emplace_back();
        } else {
          lowered_.emplace_back(core::to_lowercase(r.name));
        }
      }
      made_ = true;
    }
    return lowered_;
  }

 private:
  std::span<const RelationCandidate> relations_;
  std::vector<std::optional<std::string>> lowered_;
  bool made_ = false;
};

}  // namespace

bool rule_regex_compiles(std::string_view pattern) {
  return compile_rule_regex(pattern, RuleRegexCase::AsWritten) != nullptr &&
         compile_rule_regex(pattern, RuleRegexCase::Ignore) != nullptr;
}

bool rule_pattern_matches(std::string_view match_mode, std::string_view pattern,
                          std::string_view text) {
  if (pattern.empty()) return true;
  if (match_mode == "regex") {
    const auto re = compile_rule_regex(pattern, RuleRegexCase::Ignore);
    return rule_regex_finds(re.get(), text);
  }
  return rule_like_matches(core::to_lowercase(pattern), core::to_lowercase(text));
}

namespace {

bool bank_charge_holds_any(std::string_view text, std::span<const std::string_view> words) {
  return std::ranges::any_of(words,
                             [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// The names the Dutch banks give themselves on their own lines, lower-cased.
constexpr std::array<std::string_view, 11> kDutchBankNames = {
    "ing bank", "rabobank", "rabo ",   "abn amro",  "bunq",     "knab",
    "triodos",  "asn bank", "sns bank", "regiobank", "volksbank"};
// A card payment or cash withdrawal.
constexpr std::array<std::string_view, 4> kBankChargeCardWords = {
    "pasvolgnr", "achteraf berekend", "betaalautomaat", "geldautomaat"};
constexpr std::array<std::string_view, 5> kBankChargeWords = {"kosten", "costs", "abonnement",
                                                              "subscription", "provisie"};
// What a bank charges for: its packages, accounts, cards and payment
// services, per period.
constexpr std::array<std::string_view, 9> kBankChargeServices = {
    "pakket",    "package",    "rekening",    "betaalpas", "betalingsverkeer",
    "periode",   "creditcard", "credit card", "debit card"};

bool bank_charge_opens_with_a_bank(std::string_view text) {
  return std::ranges::any_of(kDutchBankNames,
                             [&](std::string_view name) { return text.starts_with(name); });
}

}  // namespace

bool reads_as_bank_charge(const BankEntry& entry, std::string_view own_account) {
  if (entry.credit_debit != CreditDebit::Debit) return false;
  const std::string name = core::to_lowercase(core::trim(entry.counterparty_name.value_or("")));
  const std::string description = core::to_lowercase(core::trim(entry.description));
  // The bank itself as the other party (bunq books its fees from an account
  // of its own); any other account paid is a payment, whatever its text.
  const bool from_the_bank = bank_charge_opens_with_a_bank(name);
  if (entry.counterparty_iban && !core::trim(*entry.counterparty_iban).empty() &&
      !same_own_account(*entry.counterparty_iban, own_account) && !from_the_bank) {
    return false;
  }
  // Some layouts carry the other party's account in the text only (ABN
  // AMRO's "IBAN: ..." of a direct debit): a text naming another account is
  // a payment too, unless the line is the bank's own.
  if (!from_the_bank && !bank_charge_opens_with_a_bank(description) &&
      text_names_another_account(entry.description, own_account)) {
    return false;
  }
  const std::string text = name + " " + description;
  // A card payment or cash withdrawal, also one abroad with the bank's
  // surcharge in its text, is a purchase, not the bank's charge.
  if (description.starts_with("bea") || description.starts_with("gea") ||
      bank_charge_holds_any(text, kBankChargeCardWords)) {
    return false;
  }
  // ING's settlement of its charges for the payments of a period.
  if (text.find("bankkosten") != std::string::npos ||
      text.find("afrekening betalingsverkeer") != std::string::npos) {
    return true;
  }
  // bunq's fee: the bank itself settles an invoice of its own ("invoice 410408").
  if (from_the_bank && (description.starts_with("invoice ") || description.starts_with("factuur "))) {
    return true;
  }
  const bool charge = bank_charge_holds_any(text, kBankChargeWords);
  const bool service = bank_charge_holds_any(text, kBankChargeServices);
  if (charge && (service || from_the_bank || bank_charge_holds_any(text, kDutchBankNames))) {
    return true;
  }
  // Rabobank's charge of a period in its older statements, whose name
  // ("Kosten") stands where the reader finds none: the period alone.
  if (name.empty() && description.starts_with("periode ") &&
      description.find(" t/m ") != std::string::npos) {
    return true;
  }
  // ABN AMRO's own line opens with its name and lists its products.
  return service && (from_the_bank || bank_charge_opens_with_a_bank(description));
}

void match_bank_entries(std::vector<BankEntry>& entries,
                        std::span<const RelationCandidate> relations,
                        std::span<const TemplateCandidate> templates,
                        std::span<const BankMatchRule> rules,
                        std::string_view default_debit_account,
                        std::string_view default_credit_account,
                        std::string_view bank_charge_account,
                        std::string_view own_account) {
  RuleRegexCache regexes;
  // Borrows the entries' IBAN texts, which this call never changes.
  const auto relation_by_iban = relations_of_entry_ibans(entries, relations);
  RelationNamesLowered relation_names(relations);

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
      if (const auto found = relation_by_iban.find(*entry.counterparty_iban);
          found != relation_by_iban.end() && found->second != kNoRelation) {
        entry.matched_relation_id = relations[found->second].relation_id;
        raise_match_confidence(entry, 0.9F);
      }
    }

    if (!entry.matched_relation_id && entry.counterparty_name &&
        !core::trim(*entry.counterparty_name).empty()) {
      const std::string name = core::to_lowercase(*entry.counterparty_name);
      const auto& lowered = relation_names.names();
      for (std::size_t i = 0; i < relations.size(); ++i) {
        const auto& candidate = lowered[i];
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

    if (!entry.matched_account_id && !bank_charge_account.empty() &&
        reads_as_bank_charge(entry, own_account)) {
      entry.matched_account_id = std::string(bank_charge_account);
      raise_match_confidence(entry, 0.5F);
    }
    if (!entry.matched_account_id) {
      entry.matched_account_id =
          std::string(entry.credit_debit == CreditDebit::Debit ? default_debit_account
                                                               : default_credit_account);
      entry.account_from_fallback = true;
      raise_match_confidence(entry, 0.1F);
    }
  }
}

const OpenItemCandidate* item_of_party(std::span<const OpenItemCandidate* const> items,
                                       const std::optional<std::string>& name) {
  if (!name || core::trim(*name).empty()) return nullptr;
  const std::string lowered = core::to_lowercase(core::trim(*name));
  const OpenItemCandidate* found = nullptr;
  for (const OpenItemCandidate* item : items) {
    if (!item->party || core::trim(*item->party).empty()) continue;
    const std::string party = core::to_lowercase(core::trim(*item->party));
    if (party.find(lowered) == std::string::npos && lowered.find(party) == std::string::npos) {
      continue;
    }
    if (found != nullptr) return nullptr;
    found = item;
  }
  return found;
}

void add_open_item_needs(std::span<const BankEntry> entries, OpenItemNeeds& needs) {
  for (const BankEntry& entry : entries) {
    if (!entry.matched_relation_id) {
      needs.descriptions.push_back(core::to_lowercase(entry.description));
    } else if (!entry.matched_relation_id->empty()) {
      // An item of relation "" counts as one of none, so no entry finds it
      // by its relation.
      needs.relation_ids.insert(*entry.matched_relation_id);
    }
  }
}

bool relationless_item_needed(const OpenItemNeeds& needs, std::string_view invoice_ref) {
  if (needs.descriptions.empty()) return false;
  // As match_open_items compares them.
  const std::string ref = core::to_lowercase(invoice_ref);
  if (ref.size() < 3) return false;
  return std::ranges::any_of(needs.descriptions, [&](const std::string& description) {
    return description.find(ref) != std::string::npos;
  });
}

namespace {

enum class RefCharClass { Letter, Digit, Other };

RefCharClass ref_char_class(char c) {
  if (c >= '0' && c <= '9') return RefCharClass::Digit;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
    return RefCharClass::Letter;
  }
  return RefCharClass::Other;
}

// Where `ref` stands in `text` (both lower-cased) as a number of its own:
// not run on into by a character of the same kind as its first or last one
// ("f2024-1" does not stand in "f2024-10", "110" not in "201403110"; a
// number right after a word, "factuur201403110", does).
std::vector<std::size_t> ref_standing_alone(std::string_view text, std::string_view ref) {
  std::vector<std::size_t> at;
  if (ref.empty()) return at;
  const RefCharClass first = ref_char_class(ref.front());
  const RefCharClass last = ref_char_class(ref.back());
  for (std::size_t pos = text.find(ref); pos != std::string_view::npos;
       pos = text.find(ref, pos + 1)) {
    const bool open_before =
        pos == 0 || first == RefCharClass::Other || ref_char_class(text[pos - 1]) != first;
    const std::size_t end = pos + ref.size();
    const bool open_after =
        end == text.size() || last == RefCharClass::Other || ref_char_class(text[end]) != last;
    if (open_before && open_after) at.push_back(pos);
  }
  return at;
}

// A text that holds more references than kMaxNamedItems, or names them in
// more than kMaxNamedPlaces places, is no list of invoices paid: it settles
// none, and a line's cost stays bounded however many items its relation has.
constexpr std::size_t kMaxNamedItems = 64;
constexpr std::size_t kMaxNamedPlaces = 256;

// Of the items whose references the text holds (two or more), those it
// names each on their own, when together they are exactly the line's amount
// (no cent's tolerance: a cent short is a payment short) and all stand on
// one account, which a booking's splits need: the set the payment settles.
// Empty otherwise. Only the whole set named counts: a text naming three
// invoices of which two add up may pay the third in part, or name it for
// another reason, so no part of it is picked.
std::vector<const OpenItemCandidate*> items_named_and_paid(
    std::string_view description, std::span<const OpenItemCandidate* const> hits,
    const core::Decimal& absolute) {
  if (hits.size() > kMaxNamedItems) return {};
  std::vector<const OpenItemCandidate*> named;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // where each named one stands
  for (const OpenItemCandidate* item : hits) {
    const std::string ref = core::to_lowercase(item->invoice_ref);
    const auto at = ref_standing_alone(description, ref);
    if (at.empty()) continue;
    named.push_back(item);
    for (const std::size_t pos : at) spans.emplace_back(pos, pos + ref.size());
    if (spans.size() > kMaxNamedPlaces) return {};
  }
  // A reference that stands only inside a longer one named ("F-1" inside
  // "F-1/2") is not named itself.
  std::vector<const OpenItemCandidate*> own;
  for (const OpenItemCandidate* item : named) {
    const std::string ref = core::to_lowercase(item->invoice_ref);
    bool alone = false;
    for (const std::size_t pos : ref_standing_alone(description, ref)) {
      const std::size_t end = pos + ref.size();
      const bool inside = std::ranges::any_of(spans, [&](const auto& span) {
        return span.first <= pos && end <= span.second && span.second - span.first > ref.size();
      });
      if (!inside) alone = true;
    }
    if (alone) own.push_back(item);
  }
  if (own.size() < 2) return {};
  core::Decimal sum;
  for (const OpenItemCandidate* item : own) {
    if (item->account_id != own.front()->account_id) return {};
    const auto next = sum.checked_add(item->amount);
    if (!next) return {};
    sum = *next;
  }
  if (sum != absolute) return {};
  return own;
}

// The account the relation's open items of the line's side stand on: the
// one most of them do, of equals the lowest. Empty when no item names one.
std::string account_of_items(std::span<const OpenItemCandidate* const> items) {
  std::map<std::string_view, std::size_t> count;
  for (const OpenItemCandidate* item : items) {
    if (!item->account_id.empty()) ++count[item->account_id];
  }
  std::string_view best;
  std::size_t most = 0;
  for (const auto& [account, n] : count) {
    if (n > most) {
      best = account;
      most = n;
    }
  }
  return std::string(best);
}

}  // namespace

void match_open_items(std::vector<BankEntry>& entries,
                      std::span<const OpenItemCandidate> open_items) {
  const core::Decimal cent = *core::Decimal::from_parts(false, 1, 2);
  // The items of each relation the entries were matched to, in list order
  // (the order both searches below walk), gathered in one pass.
  std::unordered_map<std::string_view, std::size_t> group_of_relation;
  group_of_relation.reserve(entries.size());
  for (const BankEntry& entry : entries) {
    if (entry.matched_relation_id) {
      group_of_relation.try_emplace(*entry.matched_relation_id, group_of_relation.size());
    }
  }
  std::vector<std::vector<const OpenItemCandidate*>> groups(group_of_relation.size());
  // The items of no relation, for the entries of none.
  std::vector<const OpenItemCandidate*> without_relation;
  for (const auto& item : open_items) {
    if (item.relation_id.empty()) {
      without_relation.push_back(&item);
      continue;
    }
    const auto it = group_of_relation.find(item.relation_id);
    if (it != group_of_relation.end()) groups[it->second].push_back(&item);
  }
  // The entry's proposal becomes the item: its reference and its account.
  const auto settle = [](BankEntry& entry, const OpenItemCandidate& item) {
    entry.matched_invoice_ref = item.invoice_ref;
    if (!item.account_id.empty()) {
      entry.matched_account_id = item.account_id;
      entry.account_from_fallback = false;
    }
  };

  std::vector<const OpenItemCandidate*> candidates;
  std::vector<const OpenItemCandidate*> reference_hits;
  for (BankEntry& entry : entries) {
    if (!entry.matched_relation_id) {
      // No relation to narrow by: only the invoice number in the text tells
      // which item this pays, and the counterparty's name which of several.
      if (without_relation.empty()) continue;
      const std::string description = core::to_lowercase(entry.description);
      candidates.clear();
      for (const OpenItemCandidate* item : without_relation) {
        if (item->open_side && *item->open_side == entry.credit_debit) continue;
        const std::string ref = core::to_lowercase(item->invoice_ref);
        if (ref.size() >= 3 && description.find(ref) != std::string::npos) {
          candidates.push_back(item);
        }
      }
      const OpenItemCandidate* item =
          candidates.size() == 1 ? candidates.front()
                                 : item_of_party(candidates, entry.counterparty_name);
      if (item == nullptr) continue;
      settle(entry, *item);
      entry.match_open_item_reason = fmt::format("Factuur {} in omschrijving", item->invoice_ref);
      raise_match_confidence(entry, 0.9F);
      continue;
    }
    candidates.clear();
    for (const OpenItemCandidate* item :
         groups[group_of_relation.find(*entry.matched_relation_id)->second]) {
      if (!item->open_side || *item->open_side != entry.credit_debit) candidates.push_back(item);
    }
    if (candidates.empty()) continue;

    const std::string description = core::to_lowercase(entry.description);
    reference_hits.clear();
    for (const OpenItemCandidate* item : candidates) {
      const std::string ref = core::to_lowercase(item->invoice_ref);
      if (!ref.empty() && description.find(ref) != std::string::npos) {
        reference_hits.push_back(item);
      }
    }
    if (reference_hits.size() == 1) {
      settle(entry, *reference_hits.front());
      entry.match_open_item_reason =
          fmt::format("Factuur {} in omschrijving", reference_hits.front()->invoice_ref);
      raise_match_confidence(entry, 0.95F);
      continue;
    }

    const core::Decimal absolute = entry.amount.abs();
    if (reference_hits.size() > 1) {
      const auto paid = items_named_and_paid(description, reference_hits, absolute);
      if (!paid.empty()) {
        std::string refs;
        for (const OpenItemCandidate* item : paid) {
          entry.matched_open_items.push_back({item->invoice_ref, item->amount});
          if (!refs.empty()) refs += ", ";
          refs += item->invoice_ref;
        }
        entry.matched_invoice_ref.reset();
        if (!paid.front()->account_id.empty()) {
          entry.matched_account_id = paid.front()->account_id;
          entry.account_from_fallback = false;
        }
        entry.match_open_item_reason =
            fmt::format("Facturen {} in omschrijving, samen {}", refs, absolute.to_string());
        raise_match_confidence(entry, 0.95F);
        continue;
      }
    }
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
      settle(entry, *by_amount);
      entry.match_open_item_reason =
          fmt::format("Exacte bedrag-match op factuur {}", by_amount->invoice_ref);
      raise_match_confidence(entry, 0.85F);
      continue;
    }
    if (amount_hits > 1) {
      entry.match_open_item_reason = fmt::format(
          "Meerdere openstaande posten met bedrag {} — handmatig kiezen", absolute.to_string());
    }
    // No item or set of them is the payment, but the relation has invoices
    // open on the side this line settles: it pays (or receives) on account
    // of them, so it goes where they stand rather than to the fallback's
    // cost or revenue, to be matched by hand. An account a rule or template
    // chose stands.
    if (entry.account_from_fallback || !entry.matched_account_id) {
      if (std::string account = account_of_items(candidates); !account.empty()) {
        entry.matched_account_id = std::move(account);
        entry.account_from_fallback = false;
      }
    }
  }
}

}  // namespace tallvane::import_export::bank
