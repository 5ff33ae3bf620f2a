// The routes of one rule kind, for suggestion and exclusion rules alike:
// list, create, update and delete. The two kinds differ only in their records
// and their domain functions, which a kind descriptor names; the access
// checks are one.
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

// One rule kind: how a rule of it travels and which domain functions keep it.
template <class Rule>
struct RuleKindRoutes {
  core::json::Result<Rule> (*read_body)(core::json::Value);
  storage::Result<void> (*validate)(Rule&);
  storage::Result<std::vector<Rule>> (*list)(storage::Connection&, std::string_view,
                                             booking_templates::AccountRuleListScope);
  storage::Result<std::int64_t> (*create)(storage::Connection&, const Rule&);
  storage::Result<void> (*update)(storage::Connection&, std::int64_t, const Rule&, std::string_view,
                                  bool);
  booking_templates::AccountRuleKind kind;
};

const RuleKindRoutes<booking_templates::AccountSuggestionRule> kSuggestionRuleRoutes = {
    .read_body = read_SuggestionRuleDto,
    .validate = booking_templates::validate_suggestion_rule,
    .list = booking_templates::list_suggestion_rules,
    .create = booking_templates::create_suggestion_rule,
    .update = booking_templates::update_suggestion_rule,
    .kind = booking_templates::AccountRuleKind::Suggestion,
};

const RuleKindRoutes<booking_templates::AccountExclusionRule> kExclusionRuleRoutes = {
    .read_body = read_ExclusionRuleDto,
    .validate = booking_templates::validate_exclusion_rule,
    .list = booking_templates::list_exclusion_rules,
    .create = booking_templates::create_exclusion_rule,
    .update = booking_templates::update_exclusion_rule,
    .kind = booking_templates::AccountRuleKind::Exclusion,
};

// The query's scope word: "global", "company", anything else both.
booking_templates::AccountRuleListScope rule_list_scope_of(std::string_view word) {
  if (word == "global") return booking_templates::AccountRuleListScope::Global;
  if (word == "company") return booking_templates::AccountRuleListScope::Company;
  return booking_templates::AccountRuleListScope::Both;
}

template <class Rule>
http::Response list_rules_of_kind(const RuleKindRoutes<Rule>& kind, const AppState& state,
                                  http::Request& request) {
  auto q = read_query_record(request, read_rule_list_query);
  if (!q) return std::move(q.error());
  auto company = rules_company(state, request, view_of(q->company_id), kRulesViewKey);
  if (!company) return std::move(company.error());
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());

  auto rules = kind.list(**conn, *company, rule_list_scope_of(q->scope.value_or("all")));
  if (!rules) return error_response(std::move(rules.error()));
  core::json::Json items = core::json::Json::array();
  for (const Rule& rule : *rules) items.push_back(to_json(rule));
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
  auto id = kind.create(**conn, rule);
  if (!id) return error_response(std::move(id.error()));
  return created_rule_answer(*id);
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
  if (auto ok = kind.update(**conn, *id, rule, *company, q->allow_global); !ok) {
    return error_response(std::move(ok.error()));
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
  if (auto ok =
          booking_templates::delete_account_rule(**conn, kind.kind, *id, *company, q->allow_global);
      !ok) {
    return error_response(std::move(ok.error()));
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
