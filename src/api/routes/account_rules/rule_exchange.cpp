// The bulk routes of the account rules: export, import, copy between
// companies, restore of the built-in defaults and promotion to global rules.
#include <map>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/account_rules/account_rules_router.hpp"
#include "api/routes/account_rules/rule_records.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"

namespace tallvane::api::routes::account_rules {

namespace {

using storage::DomainError;

std::string_view rule_table_of(RuleKind kind) {
  return kind == RuleKind::Suggestion ? "account_suggestion_rules" : "account_exclusion_rules";
}

// The columns a copy carries over, besides scope and company.
std::string_view copied_rule_columns(RuleKind kind) {
  return kind == RuleKind::Suggestion ? "prefix, account_type, section_label, priority, notes"
                                      : "match_type, pattern, target_scope, notes";
}

constexpr std::string_view kGlobalSuggestionExists =
    "SELECT COUNT(*) FROM account_suggestion_rules WHERE scope = 'global' AND prefix = ?1 "
    "AND account_type = ?2 AND section_label = ?3";
constexpr std::string_view kGlobalExclusionExists =
    "SELECT COUNT(*) FROM account_exclusion_rules WHERE scope = 'global' AND match_type = ?1 "
    "AND pattern = ?2";

storage::Result<bool> global_rule_exists(storage::Connection& conn, std::string_view sql,
                                         std::vector<storage::Value> key) {
  auto row = conn.query_one(sql, key);
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && (*row)->int64(0) > 0;
}

// Writes one rule: 1 when written, 0 for a global rule whose key
// (`exists_sql` bound to `key`) a global rule holds already.
storage::Result<std::int64_t> insert_rule_unless_global_exists(
    storage::Connection& conn, std::string_view scope, std::string_view exists_sql,
    std::vector<storage::Value> key, std::string_view insert_sql,
    const std::vector<storage::Value>& columns) {
  if (scope == "global") {
    auto exists = global_rule_exists(conn, exists_sql, std::move(key));
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists) return 0;
  }
  auto done = conn.execute(insert_sql, columns);
  if (!done) return std::unexpected(std::move(done.error()));
  return 1;
}

// An imported or restored rule of each kind, by the function above.
storage::Result<std::int64_t> add_exchanged_suggestion(storage::Connection& conn,
                                                       const SuggestionRuleDto& rule) {
  return insert_rule_unless_global_exists(conn, rule.scope, kGlobalSuggestionExists,
                                          {rule.prefix, rule.account_type, rule.section_label},
                                          kInsertSuggestionRuleSql, suggestion_rule_columns(rule));
}
storage::Result<std::int64_t> add_exchanged_exclusion(storage::Connection& conn,
                                                      const ExclusionRuleDto& rule) {
  return insert_rule_unless_global_exists(conn, rule.scope, kGlobalExclusionExists,
                                          {rule.match_type, rule.pattern}, kInsertExclusionRuleSql,
                                          exclusion_rule_columns(rule));
}

// A built-in rule as the global rule restore writes.
SuggestionRuleDto global_default_suggestion(const DefaultSuggestionRule& d) {
  SuggestionRuleDto rule;
  rule.scope = "global";
  rule.prefix = d.prefix;
  rule.account_type = d.account_type;
  rule.section_label = d.section_label;
  rule.priority = d.priority;
  rule.notes = std::string(d.notes);
  return rule;
}
ExclusionRuleDto global_default_exclusion(const DefaultExclusionRule& d) {
  ExclusionRuleDto rule;
  rule.scope = "global";
  rule.match_type = d.match_type;
  rule.pattern = d.pattern;
  rule.target_scope = d.target_scope;
  rule.notes = std::string(d.notes);
  return rule;
}

// An import element's company as the import writes it: the body's company
// for a company rule when the body names one, none for a global rule.
void settle_import_company(std::string_view scope, std::optional<std::string>& element_company,
                           const std::optional<std::string>& body_company) {
  if (scope == "global") {
    element_company.reset();
  } else if (scope == "company" && body_company) {
    element_company = body_company;
  }
}

// Resolves every distinct company the import writes to, with `ledger.manage`
// there, and puts the resolved ids in place. Refusal as its answer.
template <class Rules>
std::optional<http::Response> resolve_import_companies(
    const AppState& state, const http::Request& request, Rules& rules,
    std::map<std::string, std::string, std::less<>>& resolved) {
  for (auto& rule : rules) {
    if (rule.scope != "company" || !rule.company_id) continue;
    auto found = resolved.find(*rule.company_id);
    if (found == resolved.end()) {
      auto company = rules_company(state, request, *rule.company_id, kRulesManageKey);
      if (!company) return std::move(company.error());
      found = resolved.emplace(*rule.company_id, std::move(*company)).first;
    }
    rule.company_id = found->second;
  }
  return std::nullopt;
}

core::json::Json rule_counts_answer(std::string_view first_key, std::int64_t first,
                                    std::string_view second_key, std::int64_t second) {
  core::json::Json body = core::json::Json::object();
  body[std::string(first_key)] = first;
  body[std::string(second_key)] = second;
  return body;
}

}  // namespace

http::Response export_account_rules(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_rule_export_query);
  if (!q) return std::move(q.error());
  if (check_rate_limit(*state.action_limiter, client_identity_key(request), "rules_export")) {
    return error_response(DomainError::rate_limited("error.export.rate_limited"));
  }
  auto company = rules_company(state, request, view_of(q->company_id), kRulesViewKey);
  if (!company) return std::move(company.error());
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());

  const std::string where =
      q->include_global ? "WHERE scope = 'global' OR (scope = 'company' AND company_id = ?1)"
                        : "WHERE scope = 'company' AND company_id = ?1";
  const bool suggestions = q->kind == "both" || q->kind == "suggestion";
  const bool exclusions = q->kind == "both" || q->kind == "exclusion";

  core::json::Json suggestion_items = core::json::Json::array();
  if (suggestions) {
    auto rows = (*conn)->query(
        "SELECT scope, company_id, prefix, account_type, section_label, priority, notes "
        "FROM account_suggestion_rules " +
            where,
        {*company});
    if (!rows) return error_response(std::move(rows.error()));
    for (const storage::Row& r : *rows) {
      suggestion_items.push_back(to_json(suggestion_rule_from_row(r)));
    }
  }
  core::json::Json exclusion_items = core::json::Json::array();
  if (exclusions) {
    auto rows = (*conn)->query(
        "SELECT scope, company_id, match_type, pattern, target_scope, notes "
        "FROM account_exclusion_rules " +
            where,
        {*company});
    if (!rows) return error_response(std::move(rows.error()));
    for (const storage::Row& r : *rows) {
      exclusion_items.push_back(to_json(exclusion_rule_from_row(r)));
    }
  }

  core::json::Json doc = core::json::Json::object();
  doc["version"] = 1;
  doc["exported_at"] = state.clock->now_rfc3339();
  doc["exported_from_company"] = *company;
  doc["include_global"] = q->include_global;
  doc["suggestions"] = std::move(suggestion_items);
  doc["exclusions"] = std::move(exclusion_items);
  return json_answer(doc);
}

http::Response import_account_rules(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_ImportBody);
  if (!body) return std::move(body.error());
  ImportBody in = std::move(*body);
  // A blank company names none (resolving it would silently mean `default`).
  if (in.company_id && core::trim(*in.company_id).empty()) in.company_id.reset();
  const bool replace = in.mode == "replace";
  if (replace && !in.company_id) {
    return error_response(DomainError::validation("error.account_rules.replace_needs_company"));
  }

  // Every element is held to the rules of a new rule before anything is
  // written; a company rule without any company is refused with them.
  bool has_global = false;
  for (SuggestionRuleDto& rule : in.data.suggestions) {
    settle_import_company(rule.scope, rule.company_id, in.company_id);
    if (auto ok = validate_suggestion_rule(rule); !ok) {
      return error_response(std::move(ok.error()));
    }
    has_global = has_global || rule.scope == "global";
  }
  for (ExclusionRuleDto& rule : in.data.exclusions) {
    settle_import_company(rule.scope, rule.company_id, in.company_id);
    if (auto ok = validate_exclusion_rule(rule); !ok) return error_response(std::move(ok.error()));
    has_global = has_global || rule.scope == "global";
  }

  if (has_global) {
    if (auto refused = refuse_global_rule_write(state, request)) return std::move(*refused);
  }
  std::map<std::string, std::string, std::less<>> resolved;
  std::optional<std::string> body_company;
  if (in.company_id) {
    auto company = rules_company(state, request, *in.company_id, kRulesManageKey);
    if (!company) return std::move(company.error());
    resolved.emplace(*in.company_id, *company);
    body_company = std::move(*company);
  }
  if (auto refused = resolve_import_companies(state, request, in.data.suggestions, resolved)) {
    return std::move(*refused);
  }
  if (auto refused = resolve_import_companies(state, request, in.data.exclusions, resolved)) {
    return std::move(*refused);
  }

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return error_response(std::move(tx.error()));
  if (replace) {
    for (std::string_view sql :
         {"DELETE FROM account_suggestion_rules WHERE scope = 'company' AND company_id = ?1",
          "DELETE FROM account_exclusion_rules WHERE scope = 'company' AND company_id = ?1"}) {
      if (auto done = tx->conn().execute(sql, {*body_company}); !done) {
        return error_response(std::move(done.error()));
      }
    }
  }
  std::int64_t imported_suggestions = 0;
  for (const SuggestionRuleDto& rule : in.data.suggestions) {
    auto added = add_exchanged_suggestion(tx->conn(), rule);
    if (!added) return error_response(std::move(added.error()));
    imported_suggestions += *added;
  }
  std::int64_t imported_exclusions = 0;
  for (const ExclusionRuleDto& rule : in.data.exclusions) {
    auto added = add_exchanged_exclusion(tx->conn(), rule);
    if (!added) return error_response(std::move(added.error()));
    imported_exclusions += *added;
  }
  if (auto ok = tx->commit(); !ok) return error_response(std::move(ok.error()));

  core::json::Json answer = rule_counts_answer("imported_suggestions", imported_suggestions,
                                               "imported_exclusions", imported_exclusions);
  answer["mode"] = in.mode;
  return json_answer(answer);
}

http::Response copy_account_rules_from_company(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_CopyBody);
  if (!body) return std::move(body.error());
  // Every kind word is checked before anything is copied.
  std::vector<RuleKind> kinds;
  kinds.reserve(body->kinds.size());
  for (const std::string& word : body->kinds) {
    auto kind = rule_kind_of(word);
    if (!kind) return error_response(DomainError::validation("onbekende kind '" + word + "'"));
    kinds.push_back(*kind);
  }
  auto source = rules_company(state, request, body->source_company_id, kRulesViewKey);
  if (!source) return std::move(source.error());
  auto target = rules_company(state, request, body->target_company_id, kRulesManageKey);
  if (!target) return std::move(target.error());

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return error_response(std::move(tx.error()));
  const std::string ids = rule_ids_json(body->rule_ids);
  std::int64_t copied_suggestions = 0;
  std::int64_t copied_exclusions = 0;
  for (RuleKind kind : kinds) {
    const std::string table(rule_table_of(kind));
    const std::string columns(copied_rule_columns(kind));
    std::string sql = "INSERT INTO " + table + " (scope, company_id, " + columns +
                      ") SELECT 'company', ?2, " + columns + " FROM " + table +
                      " WHERE scope = 'company' AND company_id = ?1";
    std::vector<storage::Value> params = {*source, *target};
    if (!body->rule_ids.empty()) {
      sql += " AND id IN (SELECT value FROM json_each(?3))";
      params.emplace_back(ids);
    }
    auto copied = tx->conn().execute(sql, params);
    if (!copied) return error_response(std::move(copied.error()));
    (kind == RuleKind::Suggestion ? copied_suggestions : copied_exclusions) = *copied;
  }
  if (auto ok = tx->commit(); !ok) return error_response(std::move(ok.error()));
  return json_answer(rule_counts_answer("copied_suggestions", copied_suggestions,
                                        "copied_exclusions", copied_exclusions));
}

http::Response restore_default_account_rules(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_rule_company_query);
  if (!q) return std::move(q.error());
  if (auto refused = refuse_global_rule_write(state, request)) return std::move(*refused);

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return error_response(std::move(tx.error()));
  std::int64_t restored_suggestions = 0;
  for (const DefaultSuggestionRule& rule : kDefaultSuggestionRules) {
    auto added = add_exchanged_suggestion(tx->conn(), global_default_suggestion(rule));
    if (!added) return error_response(std::move(added.error()));
    restored_suggestions += *added;
  }
  std::int64_t restored_exclusions = 0;
  for (const DefaultExclusionRule& rule : kDefaultExclusionRules) {
    auto added = add_exchanged_exclusion(tx->conn(), global_default_exclusion(rule));
    if (!added) return error_response(std::move(added.error()));
    restored_exclusions += *added;
  }
  if (auto ok = tx->commit(); !ok) return error_response(std::move(ok.error()));
  return json_answer(rule_counts_answer("restored_suggestions", restored_suggestions,
                                        "restored_exclusions", restored_exclusions));
}

http::Response promote_account_rules_to_global(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_PromoteBody);
  if (!body) return std::move(body.error());
  if (auto refused = refuse_global_rule_write(state, request)) return std::move(*refused);
  // Promoting takes rules away from the company's own set.
  auto company = rules_company(state, request, view_of(body->company_id), kRulesManageKey);
  if (!company) return std::move(company.error());
  core::json::Json answer = core::json::Json::object();
  if (body->rule_ids.empty()) {
    answer["promoted"] = 0;
    return json_answer(answer);
  }
  auto kind = rule_kind_of(body->kind);
  if (!kind) {
    return error_response(DomainError::validation("onbekende rule-kind '" + body->kind + "'"));
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // Only the company's own rules: a global rule that happens to carry the
  // company's id is global already and is not counted.
  auto promoted = (*conn)->execute(
      "UPDATE " + std::string(rule_table_of(*kind)) +
          " SET scope = 'global', company_id = NULL WHERE scope = 'company' AND company_id = ?1 "
          "AND id IN (SELECT value FROM json_each(?2))",
      {*company, rule_ids_json(body->rule_ids)});
  if (!promoted) return error_response(std::move(promoted.error()));
  answer["promoted"] = *promoted;
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::account_rules
