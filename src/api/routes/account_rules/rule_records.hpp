// The account-rules module's records: the suggestion and exclusion rules as
// they travel in JSON, the bodies of copy, promote and import, and the query
// records. The rules themselves, their checks and their storage live in
// booking_templates/account_rules.hpp.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "booking_templates/account_rules.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"

namespace tallvane::api::routes::account_rules {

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

struct ImportBody {
  std::optional<std::string> company_id;
  std::string mode = "merge";
  booking_templates::AccountRuleSet data;
};

core::json::Result<booking_templates::AccountSuggestionRule> read_SuggestionRuleDto(
    core::json::Value v);
core::json::Result<booking_templates::AccountExclusionRule> read_ExclusionRuleDto(
    core::json::Value v);
core::json::Result<CopyBody> read_CopyBody(core::json::Value v);
core::json::Result<PromoteBody> read_PromoteBody(core::json::Value v);
core::json::Result<ImportBody> read_ImportBody(core::json::Value v);

// Written form: keys in declaration order, `id` always (null when absent),
// `company_id` and `notes` left out when null.
core::json::Json to_json(const booking_templates::AccountSuggestionRule& rule);
core::json::Json to_json(const booking_templates::AccountExclusionRule& rule);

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

}  // namespace tallvane::api::routes::account_rules
