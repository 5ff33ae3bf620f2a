// The suggestion-rule routes: list, create, update and delete.
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/account_rules/account_rules_router.hpp"
#include "api/routes/account_rules/rule_records.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::account_rules {

namespace {

SuggestionRuleDto suggestion_rule_from_row(const storage::Row& r) {
  SuggestionRuleDto rule;
  rule.id = r.integer("id");
  rule.scope = r.str("scope");
  rule.company_id = r.text("company_id");
  rule.prefix = r.str("prefix");
  rule.account_type = r.str("account_type");
  rule.section_label = r.str("section_label");
  rule.priority = r.int64("priority");
  rule.notes = r.text("notes");
  return rule;
}

storage::Value suggestion_nullable_text(const std::optional<std::string>& text) {
  return text ? storage::Value(*text) : storage::Value(storage::Null{});
}

// The seven written columns, in the order of the statements below.
std::vector<storage::Value> suggestion_columns(const SuggestionRuleDto& rule) {
  return {rule.scope,
          suggestion_nullable_text(rule.company_id),
          rule.prefix,
          rule.account_type,
          rule.section_label,
          rule.priority,
          suggestion_nullable_text(rule.notes)};
}

}  // namespace

http::Response list_suggestion_rules(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_rule_list_query);
  if (!q) return std::move(q.error());
  auto company = rules_company(state, request, view_of(q->company_id), kRulesViewKey);
  if (!company) return std::move(company.error());
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());

  const std::string scope = q->scope.value_or("all");
  constexpr std::string_view kColumns =
      "SELECT id, scope, company_id, prefix, account_type, section_label, priority, notes "
      "FROM account_suggestion_rules ";
  std::string sql(kColumns);
  std::vector<storage::Value> params;
  if (scope == "global") {
    sql += "WHERE scope = 'global' ORDER BY account_type, prefix";
  } else if (scope == "company") {
    sql += "WHERE scope = 'company' AND company_id = ?1 ORDER BY account_type, prefix";
    params.push_back(*company);
  } else {
    sql +=
        "WHERE scope = 'global' OR (scope = 'company' AND company_id = ?1) "
        "ORDER BY scope, account_type, prefix";
    params.push_back(*company);
  }
  auto rows = (*conn)->query(sql, params);
  if (!rows) return error_response(std::move(rows.error()));
  core::json::Json items = core::json::Json::array();
  for (const storage::Row& r : *rows) items.push_back(to_json(suggestion_rule_from_row(r)));
  core::json::Json body = core::json::Json::object();
  body["items"] = std::move(items);
  return json_answer(body);
}

http::Response create_suggestion_rule(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_SuggestionRuleDto);
  if (!body) return std::move(body.error());
  SuggestionRuleDto rule = std::move(*body);
  if (auto ok = validate_suggestion_rule(rule); !ok) return error_response(std::move(ok.error()));
  if (auto refused = authorise_rule_body(state, request, rule.scope, rule.company_id)) {
    return std::move(*refused);
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto done = (*conn)->execute(
      "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, "
      "section_label, priority, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      suggestion_columns(rule));
  if (!done) return error_response(std::move(done.error()));
  return created_rule_answer((*conn)->last_insert_rowid());
}

http::Response update_suggestion_rule(const AppState& state, http::Request& request) {
  auto id = rule_path_id(request);
  if (!id) return std::move(id.error());
  auto q = read_query_record(request, read_rule_write_query);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, read_SuggestionRuleDto);
  if (!body) return std::move(body.error());
  SuggestionRuleDto rule = std::move(*body);
  // A change is held to the rules of a new rule: an empty prefix would
  // match every account.
  if (auto ok = validate_suggestion_rule(rule); !ok) return error_response(std::move(ok.error()));
  // The global check once: for `allow_global` here, for a global body below.
  auto company = authorise_rule_target(state, request, q->company_id,
                                       q->allow_global && rule.scope != "global");
  if (!company) return std::move(company.error());
  if (auto refused = authorise_rule_body(state, request, rule.scope, rule.company_id)) {
    return std::move(*refused);
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  std::vector<storage::Value> params = suggestion_columns(rule);
  params.emplace_back(*id);
  params.emplace_back(*company);
  params.emplace_back(std::int64_t{q->allow_global ? 1 : 0});
  auto changed = (*conn)->execute(
      "UPDATE account_suggestion_rules SET scope = ?1, company_id = ?2, prefix = ?3, "
      "account_type = ?4, section_label = ?5, priority = ?6, notes = ?7 "
      "WHERE id = ?8 AND ((scope = 'company' AND company_id = ?9) OR "
      "(scope = 'global' AND ?10 = 1))",
      params);
  if (!changed) return error_response(std::move(changed.error()));
  if (*changed == 0) {
    return error_response(storage::DomainError::not_found("rule", std::to_string(*id)));
  }
  core::json::Json answer = core::json::Json::object();
  answer["updated"] = true;
  return json_answer(answer);
}

http::Response delete_suggestion_rule(const AppState& state, http::Request& request) {
  auto id = rule_path_id(request);
  if (!id) return std::move(id.error());
  auto q = read_query_record(request, read_rule_write_query);
  if (!q) return std::move(q.error());
  auto company = authorise_rule_target(state, request, q->company_id, q->allow_global);
  if (!company) return std::move(company.error());
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto changed = (*conn)->execute(
      "DELETE FROM account_suggestion_rules WHERE id = ?1 AND "
      "((scope = 'company' AND company_id = ?2) OR (scope = 'global' AND ?3 = 1))",
      {*id, *company, std::int64_t{q->allow_global ? 1 : 0}});
  if (!changed) return error_response(std::move(changed.error()));
  if (*changed == 0) {
    return error_response(storage::DomainError::not_found("rule", std::to_string(*id)));
  }
  core::json::Json answer = core::json::Json::object();
  answer["deleted"] = true;
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::account_rules
