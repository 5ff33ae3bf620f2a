// The routes of one rule kind, for suggestion and exclusion rules alike:
// list, create, update and delete. The two kinds differ only in their table,
// their columns and their records, which a kind descriptor names; the scope
// model and the access checks are one.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/account_rules/account_rules_router.hpp"
#include "api/routes/account_rules/rule_records.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::account_rules {

namespace {

// One rule kind: where its rules are stored and how a rule of it travels.
template <class Rule>
struct RuleKindRoutes {
  // The list's SELECT up to and including its FROM, with a trailing space.
  std::string_view list_select;
  // The list's sort within one scope; a list of both scopes sorts by scope first.
  std::string_view order_by;
  std::string_view insert_sql;
  // Binds the written columns as ?1..?N, then the id as ?N+1, the caller's
  // company as ?N+2 and the allow-global flag as ?N+3.
  std::string_view update_sql;
  // Binds the id as ?1, the caller's company as ?2 and the allow-global flag as ?3.
  std::string_view delete_sql;
  core::json::Result<Rule> (*read_body)(core::json::Value);
  storage::Result<void> (*validate)(Rule&);
  std::vector<storage::Value> (*columns)(const Rule&);
  Rule (*from_row)(const storage::Row&);
};

const RuleKindRoutes<SuggestionRuleDto> kSuggestionRuleRoutes = {
    .list_select =
        "SELECT id, scope, company_id, prefix, account_type, section_label, priority, notes "
        "FROM account_suggestion_rules ",
    .order_by = "account_type, prefix",
    .insert_sql = kInsertSuggestionRuleSql,
    .update_sql =
        "UPDATE account_suggestion_rules SET scope = ?1, company_id = ?2, prefix = ?3, "
        "account_type = ?4, section_label = ?5, priority = ?6, notes = ?7 "
        "WHERE id = ?8 AND ((scope = 'company' AND company_id = ?9) OR "
        "(scope = 'global' AND ?10 = 1))",
    .delete_sql =
        "DELETE FROM account_suggestion_rules WHERE id = ?1 AND "
        "((scope = 'company' AND company_id = ?2) OR (scope = 'global' AND ?3 = 1))",
    .read_body = read_SuggestionRuleDto,
    .validate = validate_suggestion_rule,
    .columns = suggestion_rule_columns,
    .from_row = suggestion_rule_from_row,
};

const RuleKindRoutes<ExclusionRuleDto> kExclusionRuleRoutes = {
    .list_select =
        "SELECT id, scope, company_id, match_type, pattern, target_scope, notes "
        "FROM account_exclusion_rules ",
    .order_by = "match_type, pattern",
    .insert_sql = kInsertExclusionRuleSql,
    .update_sql =
        "UPDATE account_exclusion_rules SET scope = ?1, company_id = ?2, match_type = ?3, "
        "pattern = ?4, target_scope = ?5, notes = ?6 "
        "WHERE id = ?7 AND ((scope = 'company' AND company_id = ?8) OR "
        "(scope = 'global' AND ?9 = 1))",
    .delete_sql =
        "DELETE FROM account_exclusion_rules WHERE id = ?1 AND "
        "((scope = 'company' AND company_id = ?2) OR (scope = 'global' AND ?3 = 1))",
    .read_body = read_ExclusionRuleDto,
    .validate = validate_exclusion_rule,
    .columns = exclusion_rule_columns,
    .from_row = exclusion_rule_from_row,
};

template <class Rule>
http::Response list_rules_of_kind(const RuleKindRoutes<Rule>& kind, const AppState& state,
                                  http::Request& request) {
  auto q = read_query_record(request, read_rule_list_query);
  if (!q) return std::move(q.error());
  auto company = rules_company(state, request, view_of(q->company_id), kRulesViewKey);
  if (!company) return std::move(company.error());
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());

  const std::string scope = q->scope.value_or("all");
  std::string sql(kind.list_select);
  std::vector<storage::Value> params;
  if (scope == "global") {
    sql += "WHERE scope = 'global' ORDER BY ";
  } else if (scope == "company") {
    sql += "WHERE scope = 'company' AND company_id = ?1 ORDER BY ";
    params.push_back(*company);
  } else {
    sql += "WHERE scope = 'global' OR (scope = 'company' AND company_id = ?1) ORDER BY scope, ";
    params.push_back(*company);
  }
  sql += kind.order_by;
  auto rows = (*conn)->query(sql, params);
  if (!rows) return error_response(std::move(rows.error()));
  core::json::Json items = core::json::Json::array();
  for (const storage::Row& r : *rows) items.push_back(to_json(kind.from_row(r)));
  core::json::Json body = core::json::Json::object();
  body["items"] = std::move(items);
  return json_answer(body);
}

template <class Rule>
http::Response create_rule_of_kind(const RuleKindRoutes<Rule>& kind, const AppState& state,
                                   http::Request& request) {
  auto body = read_json_body(request, kind.read_body);
  if (!body) return std::move(body.error());
  Rule rule = std::move(*body);
  if (auto ok = kind.validate(rule); !ok) return error_response(std::move(ok.error()));
  if (auto refused = authorise_rule_body(state, request, rule.scope, rule.company_id)) {
    return std::move(*refused);
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto done = (*conn)->execute(kind.insert_sql, kind.columns(rule));
  if (!done) return error_response(std::move(done.error()));
  return created_rule_answer((*conn)->last_insert_rowid());
}

template <class Rule>
http::Response update_rule_of_kind(const RuleKindRoutes<Rule>& kind, const AppState& state,
                                   http::Request& request) {
  auto id = rule_path_id(request);
  if (!id) return std::move(id.error());
  auto q = read_query_record(request, read_rule_write_query);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, kind.read_body);
  if (!body) return std::move(body.error());
  Rule rule = std::move(*body);
  // A change is held to the rules of a new rule: an empty prefix would match
  // every account, an empty pattern would leave every account its rule covers
  // out of the annual report.
  if (auto ok = kind.validate(rule); !ok) return error_response(std::move(ok.error()));
  // The global check once: for `allow_global` here, for a global body below.
  auto company = authorise_rule_target(state, request, q->company_id,
                                       q->allow_global && rule.scope != "global");
  if (!company) return std::move(company.error());
  if (auto refused = authorise_rule_body(state, request, rule.scope, rule.company_id)) {
    return std::move(*refused);
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  std::vector<storage::Value> params = kind.columns(rule);
  params.emplace_back(*id);
  params.emplace_back(*company);
  params.emplace_back(std::int64_t{q->allow_global ? 1 : 0});
  auto changed = (*conn)->execute(kind.update_sql, params);
  if (!changed) return error_response(std::move(changed.error()));
  if (*changed == 0) {
    return error_response(storage::DomainError::not_found("rule", std::to_string(*id)));
  }
  core::json::Json answer = core::json::Json::object();
  answer["updated"] = true;
  return json_answer(answer);
}

template <class Rule>
http::Response delete_rule_of_kind(const RuleKindRoutes<Rule>& kind, const AppState& state,
                                   http::Request& request) {
  auto id = rule_path_id(request);
  if (!id) return std::move(id.error());
  auto q = read_query_record(request, read_rule_write_query);
  if (!q) return std::move(q.error());
  auto company = authorise_rule_target(state, request, q->company_id, q->allow_global);
  if (!company) return std::move(company.error());
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto changed =
      (*conn)->execute(kind.delete_sql, {*id, *company, std::int64_t{q->allow_global ? 1 : 0}});
  if (!changed) return error_response(std::move(changed.error()));
  if (*changed == 0) {
    return error_response(storage::DomainError::not_found("rule", std::to_string(*id)));
  }
  core::json::Json answer = core::json::Json::object();
  answer["deleted"] = true;
  return json_answer(answer);
}

}  // namespace

http::Response list_suggestion_rules(const AppState& state, http::Request& request) {
  return list_rules_of_kind(kSuggestionRuleRoutes, state, request);
}
http::Response create_suggestion_rule(const AppState& state, http::Request& request) {
  return create_rule_of_kind(kSuggestionRuleRoutes, state, request);
}
http::Response update_suggestion_rule(const AppState& state, http::Request& request) {
  return update_rule_of_kind(kSuggestionRuleRoutes, state, request);
}
http::Response delete_suggestion_rule(const AppState& state, http::Request& request) {
  return delete_rule_of_kind(kSuggestionRuleRoutes, state, request);
}

http::Response list_exclusion_rules(const AppState& state, http::Request& request) {
  return list_rules_of_kind(kExclusionRuleRoutes, state, request);
}
http::Response create_exclusion_rule(const AppState& state, http::Request& request) {
  return create_rule_of_kind(kExclusionRuleRoutes, state, request);
}
http::Response update_exclusion_rule(const AppState& state, http::Request& request) {
  return update_rule_of_kind(kExclusionRuleRoutes, state, request);
}
http::Response delete_exclusion_rule(const AppState& state, http::Request& request) {
  return delete_rule_of_kind(kExclusionRuleRoutes, state, request);
}

}  // namespace tallvane::api::routes::account_rules
