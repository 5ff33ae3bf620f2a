// The account-rules module's records: the suggestion and exclusion rules as
// they travel in JSON, the bodies of copy, promote and import, the query
// records, the scope model's checks, and the built-in default rule sets that
// restore-defaults puts back.
//
// Scope model. A rule is global (scope "global", applies to every company)
// or a company rule (scope "company" with its `company_id`, applies to that
// company only). A company sees the global rules and its own rules; company
// `default`'s own rules are company rules like any other and never serve
// another company. Thread-safety: plain values and stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::account_rules {

struct SuggestionRuleDto {
  std::optional<std::int64_t> id;
  std::string scope;
  std::optional<std::string> company_id;
  std::string prefix;
  std::string account_type = "any";
  std::string section_label;
  std::int64_t priority = 0;
  std::optional<std::string> notes;
};

struct ExclusionRuleDto {
  std::optional<std::int64_t> id;
  std::string scope;
  std::optional<std::string> company_id;
  std::string match_type;
  std::string pattern;
  std::string target_scope = "pl_all";
  std::optional<std::string> notes;
};

struct CopyBody {
  std::string source_company_id;
  std::string target_company_id;
  std::vector<std::int64_t> rule_ids;
  std::vector<std::string> kinds;
};

struct PromoteBody {
  std::string kind;
  std::vector<std::int64_t> rule_ids;
  std::optional<std::string> company_id;
};

struct ImportData {
  std::vector<SuggestionRuleDto> suggestions;
  std::vector<ExclusionRuleDto> exclusions;
};

struct ImportBody {
  std::optional<std::string> company_id;
  std::string mode = "merge";
  ImportData data;
};

// The defaults of absent fields.
std::string default_any();
std::string default_pl_all();
std::vector<std::string> default_rule_kinds();

core::json::Result<SuggestionRuleDto> read_SuggestionRuleDto(core::json::Value v);
core::json::Result<ExclusionRuleDto> read_ExclusionRuleDto(core::json::Value v);
// For lists of rules (found by argument-dependent lookup).
core::json::Result<SuggestionRuleDto> read_json(core::json::Value v,
                                                core::json::Tag<SuggestionRuleDto>);
core::json::Result<ExclusionRuleDto> read_json(core::json::Value v,
                                               core::json::Tag<ExclusionRuleDto>);
core::json::Result<CopyBody> read_CopyBody(core::json::Value v);
core::json::Result<PromoteBody> read_PromoteBody(core::json::Value v);
core::json::Result<ImportData> read_ImportData(core::json::Value v);
core::json::Result<ImportBody> read_ImportBody(core::json::Value v);

// Written form: keys in declaration order, `id` always (null when absent),
// `company_id` and `notes` left out when null.
core::json::Json to_json(const SuggestionRuleDto& rule);
core::json::Json to_json(const ExclusionRuleDto& rule);

// A rule as its table holds it: `id` is read when the row has the column.
SuggestionRuleDto suggestion_rule_from_row(const storage::Row& row);
ExclusionRuleDto exclusion_rule_from_row(const storage::Row& row);

// The written columns of a rule, bound in the order of the insert statements
// below and of the update statements: scope, company_id, the kind's own
// columns, notes.
std::vector<storage::Value> suggestion_rule_columns(const SuggestionRuleDto& rule);
std::vector<storage::Value> exclusion_rule_columns(const ExclusionRuleDto& rule);

// A new rule of each kind, by create and import alike.
inline constexpr std::string_view kInsertSuggestionRuleSql =
    "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, "
    "section_label, priority, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
inline constexpr std::string_view kInsertExclusionRuleSql =
    "INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, "
    "target_scope, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// Query records.
struct RuleListQuery {
  std::optional<std::string> company_id;  // "default" when absent
  std::optional<std::string> scope;       // "all" when absent
};
struct RuleWriteQuery {
  std::optional<std::string> company_id;  // "default" when absent
  bool allow_global = false;
};
struct RuleExportQuery {
  std::optional<std::string> company_id;  // "default" when absent
  std::string kind = "both";
  bool include_global = false;
};
struct RuleCompanyQuery {
  std::optional<std::string> company_id;
};

core::query::Result<RuleListQuery> read_rule_list_query(std::string_view raw);
core::query::Result<RuleWriteQuery> read_rule_write_query(std::string_view raw);
core::query::Result<RuleExportQuery> read_rule_export_query(std::string_view raw);
core::query::Result<RuleCompanyQuery> read_rule_company_query(std::string_view raw);

// The scope rule: "company" needs a company id that is not blank (a blank
// one would name no company, or silently `default`); "global" passes
// whatever the company; anything else is refused. Exact comparison.
storage::Result<void> check_rule_scope(std::string_view scope,
                                       const std::optional<std::string>& company_id);

// The content rules every write applies (create, update and import alike):
// the scope rule, then a suggestion's trimmed prefix and section label must
// not be empty, an exclusion's match type must be "prefix" or "keyword" and
// its trimmed pattern not empty. On success the texts are trimmed in place.
storage::Result<void> validate_suggestion_rule(SuggestionRuleDto& rule);
storage::Result<void> validate_exclusion_rule(ExclusionRuleDto& rule);

// The two rule tables, by the kind word of copy and promote.
enum class RuleKind { Suggestion, Exclusion };
std::optional<RuleKind> rule_kind_of(std::string_view word);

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

}  // namespace tallvane::api::routes::account_rules
