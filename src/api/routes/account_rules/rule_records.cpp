#include "api/routes/account_rules/rule_records.hpp"

#include <utility>

#include "core/text.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::api::routes::account_rules {

namespace {

using storage::DomainError;

// The trimmed text, or nullopt when nothing but white space is left.
std::optional<std::string> trimmed_rule_text(std::string_view text) {
  std::string_view t = core::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string default_any() { return "any"; }
std::string default_pl_all() { return "pl_all"; }
std::vector<std::string> default_rule_kinds() { return {"suggestion", "exclusion"}; }

core::json::Result<SuggestionRuleDto> read_SuggestionRuleDto(core::json::Value v) {
  SuggestionRuleDto rule;
  core::json::RecordReader r("SuggestionRuleDto");
  r.optional("id", rule.id).has_default();
  r.required("scope", rule.scope);
  r.optional("company_id", rule.company_id).has_default();
  r.required("prefix", rule.prefix);
  r.with_default("account_type", rule.account_type, default_any());
  r.required("section_label", rule.section_label);
  r.with_default("priority", rule.priority, std::int64_t{0});
  r.optional("notes", rule.notes).has_default();
  return r.read(v, rule);
}

core::json::Result<ExclusionRuleDto> read_ExclusionRuleDto(core::json::Value v) {
  ExclusionRuleDto rule;
  core::json::RecordReader r("ExclusionRuleDto");
  r.optional("id", rule.id).has_default();
  r.required("scope", rule.scope);
  r.optional("company_id", rule.company_id).has_default();
  r.required("match_type", rule.match_type);
  r.required("pattern", rule.pattern);
  r.with_default("target_scope", rule.target_scope, default_pl_all());
  r.optional("notes", rule.notes).has_default();
  return r.read(v, rule);
}

core::json::Result<SuggestionRuleDto> read_json(core::json::Value v,
                                                core::json::Tag<SuggestionRuleDto>) {
  return read_SuggestionRuleDto(v);
}

core::json::Result<ExclusionRuleDto> read_json(core::json::Value v,
                                               core::json::Tag<ExclusionRuleDto>) {
  return read_ExclusionRuleDto(v);
}

core::json::Result<CopyBody> read_CopyBody(core::json::Value v) {
  CopyBody body;
  core::json::RecordReader r("CopyBody");
  r.required("source_company_id", body.source_company_id);
  r.required("target_company_id", body.target_company_id);
  r.with_default("rule_ids", body.rule_ids, std::vector<std::int64_t>{});
  r.with_default("kinds", body.kinds, default_rule_kinds());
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

core::json::Result<ImportData> read_ImportData(core::json::Value v) {
  ImportData data;
  core::json::RecordReader r("ImportData");
  r.with_default("suggestions", data.suggestions, std::vector<SuggestionRuleDto>{});
  r.with_default("exclusions", data.exclusions, std::vector<ExclusionRuleDto>{});
  return r.read(v, data);
}

core::json::Result<ImportBody> read_ImportBody(core::json::Value v) {
  ImportBody body;
  core::json::RecordReader r("ImportBody");
  r.optional("company_id", body.company_id).has_default();
  r.with_default("mode", body.mode, std::string("merge"));
  r.required("data", body.data, read_ImportData);
  return r.read(v, body);
}

core::json::Json to_json(const SuggestionRuleDto& rule) {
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

core::json::Json to_json(const ExclusionRuleDto& rule) {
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

SuggestionRuleDto suggestion_rule_from_row(const storage::Row& row) {
  SuggestionRuleDto rule;
  rule.id = row.integer("id");
  rule.scope = row.str("scope");
  rule.company_id = row.text("company_id");
  rule.prefix = row.str("prefix");
  rule.account_type = row.str("account_type");
  rule.section_label = row.str("section_label");
  rule.priority = row.int64("priority");
  rule.notes = row.text("notes");
  return rule;
}

ExclusionRuleDto exclusion_rule_from_row(const storage::Row& row) {
  ExclusionRuleDto rule;
  rule.id = row.integer("id");
  rule.scope = row.str("scope");
  rule.company_id = row.text("company_id");
  rule.match_type = row.str("match_type");
  rule.pattern = row.str("pattern");
  rule.target_scope = row.str("target_scope");
  rule.notes = row.text("notes");
  return rule;
}

std::vector<storage::Value> suggestion_rule_columns(const SuggestionRuleDto& rule) {
  return {rule.scope,
          storage::columns::optional_value(rule.company_id),
          rule.prefix,
          rule.account_type,
          rule.section_label,
          rule.priority,
          storage::columns::optional_value(rule.notes)};
}

std::vector<storage::Value> exclusion_rule_columns(const ExclusionRuleDto& rule) {
  return {rule.scope,        storage::columns::optional_value(rule.company_id),
          rule.match_type,   rule.pattern,
          rule.target_scope, storage::columns::optional_value(rule.notes)};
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

storage::Result<void> check_rule_scope(std::string_view scope,
                                       const std::optional<std::string>& company_id) {
  if (scope == "company") {
    if (!company_id || core::trim(*company_id).empty()) {
      return storage::fail(DomainError::validation("scope='company' vereist company_id"));
    }
    return {};
  }
  if (scope == "global") return {};
  return storage::fail(DomainError::validation("scope moet 'global' of 'company' zijn"));
}

storage::Result<void> validate_suggestion_rule(SuggestionRuleDto& rule) {
  if (auto ok = check_rule_scope(rule.scope, rule.company_id); !ok) return ok;
  auto prefix = trimmed_rule_text(rule.prefix);
  auto label = trimmed_rule_text(rule.section_label);
  if (!prefix || !label) {
    return storage::fail(DomainError::validation("prefix en section_label zijn verplicht"));
  }
  rule.prefix = std::move(*prefix);
  rule.section_label = std::move(*label);
  return {};
}

storage::Result<void> validate_exclusion_rule(ExclusionRuleDto& rule) {
  if (auto ok = check_rule_scope(rule.scope, rule.company_id); !ok) return ok;
  if (rule.match_type != "prefix" && rule.match_type != "keyword") {
    return storage::fail(DomainError::validation("error.account_rules.match_type_invalid"));
  }
  auto pattern = trimmed_rule_text(rule.pattern);
  if (!pattern) {
    return storage::fail(DomainError::validation("error.account_rules.pattern_required"));
  }
  rule.pattern = std::move(*pattern);
  return {};
}

std::optional<RuleKind> rule_kind_of(std::string_view word) {
  if (word == "suggestion") return RuleKind::Suggestion;
  if (word == "exclusion") return RuleKind::Exclusion;
  return std::nullopt;
}

const std::array<DefaultSuggestionRule, 35> kDefaultSuggestionRules = {{
    {"00", "Balance", "Materiele vaste activa", 100, "Vaste activa"},
    {"06", "Balance", "Eigen vermogen", 100, "Kapitaalrekeningen"},
    {"07", "Balance", "Voorzieningen", 100, "Voorzieningen"},
    {"08", "Balance", "Langlopende schulden", 100, "Langlopende schulden"},
    {"10", "Balance", "Liquide middelen", 100, "Kas"},
    {"11", "Balance", "Liquide middelen", 100, "Bank"},
    {"12", "Balance", "Overlopende activa", 100, "Overlopende activa"},
    {"13", "Balance", "Handelsdebiteuren", 100, "Debiteuren"},
    {"14", "Balance", "Voorraden", 100, "Voorraden"},
    {"15", "Balance", "Te vorderen Omzetbelasting", 100, "OB-rekeningen"},
    {"16", "Balance", "Handelscrediteuren", 100, "Crediteuren"},
    {"17", "Balance", "Overige schulden en overlopende passiva", 100, "Kortlopende schulden"},
    {"18", "Balance", "Overige schulden en overlopende passiva", 100, "Overige"},
    {"19", "Balance", "Overige schulden en overlopende passiva", 100, "Overige"},
    {"30", "Balance", "Voorraden", 100, "Voorraad goederen"},
    {"40", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"41", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop diensten"},
    {"42", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop materialen"},
    {"50", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"51", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"52", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"70", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoopwaarde"},
    {"43", "ProfitLoss", "Huisvestingskosten", 100, "Huur, energie"},
    {"44", "ProfitLoss", "Administratie- en advieskosten", 100, "Accountant"},
    {"45", "ProfitLoss", "Kantoorkosten", 100, "Kantoor"},
    {"46", "ProfitLoss", "Vervoerskosten", 100, "Auto"},
    {"47", "ProfitLoss", "Verkoopkosten", 100, "Marketing"},
    {"48", "ProfitLoss", "Algemene kosten", 100, "Algemeen"},
    {"49", "ProfitLoss", "Afschrijvingen", 100, "Afschrijvingen"},
    {"80", "ProfitLoss", "Netto-omzet", 100, "Omzet"},
    {"90", "ProfitLoss", "Financiele baten", 100, "Rentebaten"},
    {"92", "ProfitLoss", "Financiele baten", 100, "Overige baten"},
    {"94", "ProfitLoss", "Financiele lasten", 100, "Rentelasten"},
    {"95", "ProfitLoss", "Financiele lasten", 100, "Overige lasten"},
    {"99", "ProfitLoss", "Algemene kosten", 50, "Fallback"},
}};

const std::array<DefaultExclusionRule, 8> kDefaultExclusionRules = {{
    {"prefix", "999", "all", "Technische/afsluitrekeningen"},
    {"keyword", "resultaat huidig", "pl_all", "Resultaat huidig boekjaar"},
    {"keyword", "resultaat vorige", "pl_all", "Resultaat vorige boekjaren"},
    {"keyword", "winst huidig", "pl_all", "Winst huidig boekjaar"},
    {"keyword", "winst vorige", "pl_all", "Winst vorige boekjaren"},
    {"keyword", "verlies huidig", "pl_all", "Verlies huidig boekjaar"},
    {"keyword", "verlies vorige", "pl_all", "Verlies vorige boekjaren"},
    {"keyword", "uitzoeken", "pl_all", "Uitzoeken (suspense)"},
}};

}  // namespace tallvane::api::routes::account_rules
