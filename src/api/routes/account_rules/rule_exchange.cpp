// The bulk routes of the account rules: export, import, copy between
// companies, restore of the built-in defaults and promotion to global rules.
#include <map>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/account_rules/account_rules_router.hpp"
#include "api/routes/account_rules/rule_records.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::account_rules {

namespace {

using storage::DomainError;

// Resolves every distinct company the import writes to, with `ledger.manage`
// there, and puts the resolved ids in place. Refusal as its answer.
template <class Rules>
std::optional<http::Response> resolve_import_companies(
    const AppState& state, const http::Request& request, Rules& rules,
    std::map<std::string, std::string, std::less<>>& resolved) {
  // `resolved` maps an id as the import wrote it to its resolved form and is shared by the calls
  // for suggestions and exclusions. If two suggestions and one exclusion name the same company,
  // the first one runs the access check and the other two take the stored result.
  for (auto& rule : rules) {
    // Global rules are left alone here, because the import runs the global write check for them
    // before it gets this far.
    if (rule.scope != "company" || !rule.company_id) continue;
    auto found = resolved.find(*rule.company_id);
    if (found == resolved.end()) {
      auto company = rules_company(state, request, *rule.company_id, kRulesManageKey);
      // The first refusal ends the whole import. Rules earlier in the list already carry resolved
      // ids by then, which does no harm: the caller returns the refusal before it opens a
      // connection.
      if (!company) return std::move(company.error());
      found = resolved.emplace(*rule.company_id, std::move(*company)).first;
    }
    rule.company_id = found->second;
  }
  return std::nullopt;
}

// The keys come from the caller, so import, copy and restore share one answer shape. The object is
// returned unserialised, which lets the import add its mode to it.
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
  // The limit comes before the company check and the database work, so a caller who is over it
  // costs neither. The wait until the next try travels in the error.
  if (auto refused =
          check_rate_limit(*state.action_limiter, client_identity_key(request), "rules_export")) {
    return error_response(DomainError::rate_limited(
        with_retry_after("error.export.rate_limited", refused.retry_after)));
  }
  auto company = rules_company(state, request, view_of(q->company_id), kRulesViewKey);
  if (!company) return std::move(company.error());
  // The connection is fetched after every check that can refuse the request, so a refused caller
  // does not take one up.
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // "both" switches on both kinds, while "suggestion" passes true for suggestions and false for
  // exclusions. The document below carries both arrays whatever the kind, so a reader finds the
  // two keys even when an array is empty.
  auto rules = booking_templates::export_account_rules(
      **conn, *company, q->kind == "both" || q->kind == "suggestion",
      q->kind == "both" || q->kind == "exclusion", q->include_global);
  if (!rules) return error_response(std::move(rules.error()));

  core::json::Json suggestion_items = core::json::Json::array();
  for (const auto& rule : rules->suggestions) suggestion_items.push_back(to_json(rule));
  core::json::Json exclusion_items = core::json::Json::array();
  for (const auto& rule : rules->exclusions) exclusion_items.push_back(to_json(rule));
  core::json::Json doc = core::json::Json::object();
  doc["version"] = 1;
  doc["exported_at"] = state.clock->now_rfc3339();
  // This is the resolved id, which may differ from the one written in the query.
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
  const bool replace = in.mode == "replace";
  // This must run ahead of the access checks: they read scopes and company ids from `in.data` as
  // this call leaves it, and a change made to the data after them would be written unchecked.
  if (auto ok = booking_templates::prepare_account_rule_import(in.company_id, replace, in.data);
      !ok) {
    return error_response(std::move(ok.error()));
  }

  // A single global rule in the data is enough to require the global right for the whole import.
  if (booking_templates::holds_global_rule(in.data)) {
    if (auto refused = refuse_global_rule_write(state, request)) return std::move(*refused);
  }
  std::map<std::string, std::string, std::less<>> resolved;
  std::optional<std::string> body_company;
  if (in.company_id) {
    auto company = rules_company(state, request, *in.company_id, kRulesManageKey);
    if (!company) return std::move(company.error());
    // Seeding the map with the body's company spares its rules a second check. The id is copied
    // here and moved on the next statement, so the two cannot be swapped.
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
  // The company is passed on only in "replace" mode; in any other mode the import gets no company
  // and works from the ids in the rules, which are all resolved by now.
  auto imported = booking_templates::import_account_rules(
      **conn, replace ? body_company : std::nullopt, in.data);
  if (!imported) return error_response(std::move(imported.error()));
  core::json::Json answer = rule_counts_answer("imported_suggestions", imported->suggestions,
                                               "imported_exclusions", imported->exclusions);
  answer["mode"] = in.mode;
  return json_answer(answer);
}

http::Response copy_account_rules_from_company(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_CopyBody);
  if (!body) return std::move(body.error());
  // The requested kinds are checked first because that needs neither the caller's rights nor the
  // database.
  auto kinds = booking_templates::copied_rule_kinds(body->kinds);
  if (!kinds) return error_response(std::move(kinds.error()));
  // The two companies ask for different rights: `report.view` is enough where rules are read,
  // `ledger.manage` is needed where they are written. A caller who may only view company A can
  // therefore copy its rules into a company B that he manages, but not the other way round.
  auto source = rules_company(state, request, body->source_company_id, kRulesViewKey);
  if (!source) return std::move(source.error());
  auto target = rules_company(state, request, body->target_company_id, kRulesManageKey);
  if (!target) return std::move(target.error());

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto copied =
      booking_templates::copy_account_rules(**conn, *source, *target, *kinds, body->rule_ids);
  if (!copied) return error_response(std::move(copied.error()));
  return json_answer(rule_counts_answer("copied_suggestions", copied->suggestions,
                                        "copied_exclusions", copied->exclusions));
}

http::Response restore_default_account_rules(const AppState& state, http::Request& request) {
  // A query that cannot be read ends the request here. The restore itself takes nothing but the
  // connection, so the global write check is the one that guards it.
  auto q = read_query_record(request, read_rule_company_query);
  if (!q) return std::move(q.error());
  if (auto refused = refuse_global_rule_write(state, request)) return std::move(*refused);

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto restored = booking_templates::restore_default_account_rules(**conn);
  if (!restored) return error_response(std::move(restored.error()));
  return json_answer(rule_counts_answer("restored_suggestions", restored->suggestions,
                                        "restored_exclusions", restored->exclusions));
}

http::Response promote_account_rules_to_global(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_PromoteBody);
  if (!body) return std::move(body.error());
  // Promotion needs two rights, the global one for the rules it creates and `ledger.manage` in the
  // company that gives them up. Both are checked before the list of ids is looked at, so an empty
  // list does not get round them.
  if (auto refused = refuse_global_rule_write(state, request)) return std::move(*refused);
  // Promoting takes rules away from the company's own set.
  auto company = rules_company(state, request, view_of(body->company_id), kRulesManageKey);
  if (!company) return std::move(company.error());
  core::json::Json answer = core::json::Json::object();
  // With no ids the answer is a plain count of 0, given before the kind is examined and without a
  // connection. An unknown kind is therefore refused only when at least one id comes with it.
  if (body->rule_ids.empty()) {
    answer["promoted"] = 0;
    return json_answer(answer);
  }
  auto kind = booking_templates::promoted_rule_kind(body->kind);
  if (!kind) return error_response(std::move(kind.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto promoted = booking_templates::promote_account_rules(**conn, *company, *kind, body->rule_ids);
  if (!promoted) return error_response(std::move(promoted.error()));
  // The count is the one the promotion reports, not the length of the id list sent in.
  answer["promoted"] = *promoted;
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::account_rules
