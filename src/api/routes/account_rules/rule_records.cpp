#include "api/routes/account_rules/rule_records.hpp"

#include <utility>

namespace tallvane::core::json {

// Lists of rules in an import body read each element as its record.
template <>
struct FromJson<booking_templates::AccountSuggestionRule> {
  static Result<booking_templates::AccountSuggestionRule> read(Value v) {
    return api::routes::account_rules::read_SuggestionRuleDto(v);
  }
};
template <>
struct FromJson<booking_templates::AccountExclusionRule> {
  static Result<booking_templates::AccountExclusionRule> read(Value v) {
    return api::routes::account_rules::read_ExclusionRuleDto(v);
  }
};

}  // namespace tallvane::core::json

namespace tallvane::api::routes::account_rules {

namespace {

// The defaults of absent fields.
std::vector<std::string> default_copied_rule_kinds() { return {"suggestion", "exclusion"}; }

core::json::Result<booking_templates::AccountRuleSet> read_rule_import_data(core::json::Value v) {
  booking_templates::AccountRuleSet data;
  core::json::RecordReader r("ImportData");
  r.with_default("suggestions", data.suggestions,
                 std::vector<booking_templates::AccountSuggestionRule>{});
  r.with_default("exclusions", data.exclusions,
                 std::vector<booking_templates::AccountExclusionRule>{});
  return r.read(v, data);
}

}  // namespace

core::json::Result<booking_templates::AccountSuggestionRule> read_SuggestionRuleDto(
    core::json::Value v) {
  booking_templates::AccountSuggestionRule rule;
  core::json::RecordReader r("SuggestionRuleDto");
  r.optional("id", rule.id).has_default();
  r.required("scope", rule.scope);
  r.optional("company_id", rule.company_id).has_default();
  r.required("prefix", rule.prefix);
  r.with_default("account_type", rule.account_type, std::string("any"));
  r.required("section_label", rule.section_label);
  r.with_default("priority", rule.priority, std::int64_t{0});
  r.optional("notes", rule.notes).has_default();
  return r.read(v, rule);
}

core::json::Result<booking_templates::AccountExclusionRule> read_ExclusionRuleDto(
    core::json::Value v) {
  booking_templates::AccountExclusionRule rule;
  core::json::RecordReader r("ExclusionRuleDto");
  r.optional("id", rule.id).has_default();
  r.required("scope", rule.scope);
  r.optional("company_id", rule.company_id).has_default();
  r.required("match_type", rule.match_type);
  r.required("pattern", rule.pattern);
  r.with_default("target_scope", rule.target_scope, std::string("pl_all"));
  r.optional("notes", rule.notes).has_default();
  return r.read(v, rule);
}

core::json::Result<CopyBody> read_CopyBody(core::json::Value v) {
  CopyBody body;
  core::json::RecordReader r("CopyBody");
  r.required("source_company_id", body.source_company_id);
  r.required("target_company_id", body.target_company_id);
  r.with_default("rule_ids", body.rule_ids, std::vector<std::int64_t>{});
  r.with_default("kinds", body.kinds, default_copied_rule_kinds());
  return r.read(v, body);
}

core::json::Result<PromoteBody> read_PromoteBody(core::json::Value v) {
  PromoteBody body;
  core::json::RecordReader r("PromoteBody");
  r.required("kind", body.kind);
  r.required("rule_ids", body.rule_ids);
  r.optional("company_id", body.company_id);
  return r.read(v, body);
}

core::json::Result<ImportBody> read_ImportBody(core::json::Value v) {
  ImportBody body;
  core::json::RecordReader r("ImportBody");
  r.optional("company_id", body.company_id).has_default();
  r.with_default("mode", body.mode, std::string("merge"));
  r.required("data", body.data, read_rule_import_data);
  return r.read(v, body);
}

core::json::Json to_json(const booking_templates::AccountSuggestionRule& rule) {
  core::json::Json j = core::json::Json::object();
  core::json::set_or_null(j, "id", rule.id);
  j["scope"] = rule.scope;
  core::json::set_if_present(j, "company_id", rule.company_id);
  j["prefix"] = rule.prefix;
  j["account_type"] = rule.account_type;
  j["section_label"] = rule.section_label;
  j["priority"] = rule.priority;
  core::json::set_if_present(j, "notes", rule.notes);
  return j;
}

core::json::Json to_json(const booking_templates::AccountExclusionRule& rule) {
  core::json::Json j = core::json::Json::object();
  core::json::set_or_null(j, "id", rule.id);
  j["scope"] = rule.scope;
  core::json::set_if_present(j, "company_id", rule.company_id);
  j["match_type"] = rule.match_type;
  j["pattern"] = rule.pattern;
  j["target_scope"] = rule.target_scope;
  core::json::set_if_present(j, "notes", rule.notes);
  return j;
}

core::query::Result<RuleListQuery> read_rule_list_query(std::string_view raw) {
  RuleListQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("scope", q.scope);
  return r.read(raw, q);
}

core::query::Result<RuleWriteQuery> read_rule_write_query(std::string_view raw) {
  RuleWriteQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.with_default("allow_global", q.allow_global, false);
  return r.read(raw, q);
}

core::query::Result<RuleExportQuery> read_rule_export_query(std::string_view raw) {
  RuleExportQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.with_default("kind", q.kind, std::string("both"));
  r.with_default("include_global", q.include_global, false);
  return r.read(raw, q);
}

core::query::Result<RuleCompanyQuery> read_rule_company_query(std::string_view raw) {
  RuleCompanyQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

}  // namespace tallvane::api::routes::account_rules
