// Account rules: suggestion rules (which section of the annual report an
// account prefix belongs to) and exclusion rules (which accounts the annual
// report leaves out), as they are kept: their checks, the lists, create,
// change and delete, and the bulk work of export, import, copy between
// companies, restore of the built-in defaults and promotion to global rules.
// Who may do which is the caller's to check.
//
// Scope model. A rule is global (scope "global", applies to every company)
// or a company rule (scope "company" with its `company_id`, applies to that
// company only). A company sees the global rules and its own rules; company
// `default`'s own rules are company rules like any other and never serve
// another company.
// Thread-safety: plain values and stateless functions; the connection is the
// caller's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::booking_templates {

// A suggestion rule; `id` absent for a rule not yet stored (and in an export).
struct AccountSuggestionRule {
  std::optional<std::int64_t> id;
  std::string scope;
  std::optional<std::string> company_id;
  std::string prefix;
  std::string account_type = "any";
  std::string section_label;
  std::int64_t priority = 0;
  std::optional<std::string> notes;
};

// An exclusion rule; `id` absent for a rule not yet stored (and in an export).
struct AccountExclusionRule {
  std::optional<std::int64_t> id;
  std::string scope;
  std::optional<std::string> company_id;
  std::string match_type;
  std::string pattern;
  std::string target_scope = "pl_all";
  std::optional<std::string> notes;
};

// The rules of both kinds, as an export gives them and an import takes them.
struct AccountRuleSet {
  std::vector<AccountSuggestionRule> suggestions;
  std::vector<AccountExclusionRule> exclusions;
};

// How many rules of each kind a bulk change wrote.
struct AccountRuleCounts {
  std::int64_t suggestions = 0;
  std::int64_t exclusions = 0;
};

// The two rule tables, by the kind words "suggestion" and "exclusion".
enum class AccountRuleKind { Suggestion, Exclusion };

// The kinds a copy names, every word checked before anything is copied: an
// unknown word is refused (Validation "onbekende kind '<word>'").
storage::Result<std::vector<AccountRuleKind>> copied_rule_kinds(
    const std::vector<std::string>& words);

// The kind a promotion names; an unknown word is refused (Validation
// "onbekende rule-kind '<word>'").
storage::Result<AccountRuleKind> promoted_rule_kind(std::string_view word);

// The scope rule: "company" needs a company id that is not blank (a blank
// one would name no company, or silently `default`); "global" passes
// whatever the company; anything else is refused. Exact comparison.
storage::Result<void> check_rule_scope(std::string_view scope,
                                       const std::optional<std::string>& company_id);

// The content rules every write applies (create, update and import alike):
// the scope rule, then a suggestion's trimmed prefix and section label must
// not be empty, an exclusion's match type must be "prefix" or "keyword" and
// its trimmed pattern not empty. On success the texts are trimmed in place.
storage::Result<void> validate_suggestion_rule(AccountSuggestionRule& rule);
storage::Result<void> validate_exclusion_rule(AccountExclusionRule& rule);

// Which rules a list holds for a company: the global ones, the company's own,
// or both (global first).
enum class AccountRuleListScope { Global, Company, Both };

// The rules of the scope; within one scope suggestions sort by account type
// and prefix, exclusions by match type and pattern.
storage::Result<std::vector<AccountSuggestionRule>> list_suggestion_rules(
    storage::Connection& conn, std::string_view company, AccountRuleListScope scope);
storage::Result<std::vector<AccountExclusionRule>> list_exclusion_rules(storage::Connection& conn,
                                                                        std::string_view company,
                                                                        AccountRuleListScope scope);

// Stores a new rule as given (the caller has validated it); gives its id.
storage::Result<std::int64_t> create_suggestion_rule(storage::Connection& conn,
                                                     const AccountSuggestionRule& rule);
storage::Result<std::int64_t> create_exclusion_rule(storage::Connection& conn,
                                                    const AccountExclusionRule& rule);

// Replaces the written columns of rule `id` when it is a company rule of
// `company`, or a global rule and `allow_global` holds; otherwise NotFound
// ("rule").
storage::Result<void> update_suggestion_rule(storage::Connection& conn, std::int64_t id,
                                             const AccountSuggestionRule& rule,
                                             std::string_view company, bool allow_global);
storage::Result<void> update_exclusion_rule(storage::Connection& conn, std::int64_t id,
                                            const AccountExclusionRule& rule,
                                            std::string_view company, bool allow_global);

// Deletes rule `id` of the kind on the same terms as the update.
storage::Result<void> delete_account_rule(storage::Connection& conn, AccountRuleKind kind,
                                          std::int64_t id, std::string_view company,
                                          bool allow_global);

// The company's own rules of the kinds asked for, with the global rules when
// `include_global`; ids left out.
storage::Result<AccountRuleSet> export_account_rules(storage::Connection& conn,
                                                     std::string_view company, bool suggestions,
                                                     bool exclusions, bool include_global);

// An import body made ready to be authorised and written: a blank company
// names none (resolving it would silently mean `default`); a replace without
// a company is refused ("error.account_rules.replace_needs_company"); a
// global element loses its company, a company element takes the body's
// company when the body names one; then every element is held to the rules
// of a new rule, so a company rule without any company is refused before
// anything is written.
storage::Result<void> prepare_account_rule_import(std::optional<std::string>& company_id,
                                                  bool replace, AccountRuleSet& rules);

// Whether the set holds a global rule of either kind.
bool holds_global_rule(const AccountRuleSet& rules);

// Writes a prepared import in one transaction: with `replace_company`, that
// company's own rules of both kinds are deleted first. A global rule whose
// key a global rule holds already (suggestion: prefix, account type, section
// label; exclusion: match type, pattern) is skipped. Counts the rules written.
storage::Result<AccountRuleCounts> import_account_rules(
    storage::Connection& conn, const std::optional<std::string>& replace_company,
    const AccountRuleSet& rules);

// Copies the company rules of `source` of each kind (only those of
// `rule_ids` when it names any) to company rules of `target`, in one
// transaction. Counts the rules copied.
storage::Result<AccountRuleCounts> copy_account_rules(storage::Connection& conn,
                                                      std::string_view source,
                                                      std::string_view target,
                                                      const std::vector<AccountRuleKind>& kinds,
                                                      const std::vector<std::int64_t>& rule_ids);

// Puts back, as global rules and in one transaction, the built-in rules whose
// key no global rule holds. Counts the rules written.
storage::Result<AccountRuleCounts> restore_default_account_rules(storage::Connection& conn);

// Turns the company's own rules of `rule_ids` into global rules; a global
// rule that carries the company's id is global already and is not counted.
// Gives the number promoted.
storage::Result<std::int64_t> promote_account_rules(storage::Connection& conn,
                                                    std::string_view company, AccountRuleKind kind,
                                                    const std::vector<std::int64_t>& rule_ids);

// One built-in default rule.
struct DefaultSuggestionRule {
  std::string_view prefix;
  std::string_view account_type;
  std::string_view section_label;
  std::int64_t priority;
  std::string_view notes;
};
struct DefaultExclusionRule {
  std::string_view match_type;
  std::string_view pattern;
  std::string_view target_scope;
  std::string_view notes;
};

// The built-in rules, in order; the keys equal the schema's seed, some notes
// are shorter.
extern const std::array<DefaultSuggestionRule, 35> kDefaultSuggestionRules;
extern const std::array<DefaultExclusionRule, 8> kDefaultExclusionRules;

}  // namespace tallvane::booking_templates
