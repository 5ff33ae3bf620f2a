/*
 * Serves the match rule endpoints: each handler reads the request, has the company resolved
 * against a permission, calls one banking function and turns its result into JSON. Every step that
 * fails ends the handler with its own error answer. Create and update share
 * read_checked_rule_body; delete and toggle take only the path's id and the query's company. These
 * four fetch a connection only once the request has been read and the company authorised, so a
 * refused request does not take one.
 */
#include "api/routes/bank_rules/bank_rules_router.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "banking/match_rules.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::bank_rules {

namespace {

constexpr std::string_view kBankRuleChangeKey = "bank.import";
constexpr std::string_view kBankRuleViewKey = "report.view";
// {"id", "status"}, in this order.
http::Response bank_rule_status_answer(const std::string& id, std::string_view status) {
  core::json::Json j = core::json::Json::object();
  j["id"] = id;
  j["status"] = status;
  return json_answer(j);
}

// The body of create and replace: the rule, and when present the company
// whose rule it is (before the query's `company_id`). Amounts and the
// confidence travel as JSON strings; JSON null for an optional field means
// absent; a missing key takes the rule's default.
struct RulePayload {
  // Kept apart from the rule because it is only a request: the company written to is the one
  // authorise returns.
  std::optional<std::string> company_id;
  banking::BankRuleInput rule;
};

core::json::Result<RulePayload> read_RulePayload(core::json::Value v) {
  RulePayload p;
  banking::BankRuleInput& r = p.rule;
  // The calls up to read only name the keys and their targets; the body is passed in at the end. A
  // body with just name and target_account_id gives an enabled rule with priority 100, direction
  // "any", confidence "0.95" and mode "like". Whether such a rule is acceptable is for
  // validate_bank_match_rule to say.
  core::json::RecordReader reader("RulePayload");
  reader.optional("company_id", p.company_id);
  reader.required("name", r.name);
  reader.with_default("enabled", r.enabled, true);
  reader.with_default("priority", r.priority, std::int64_t{100});
  reader.optional("counterparty_iban_pattern", r.counterparty_iban_pattern);
  reader.optional("counterparty_name_pattern", r.counterparty_name_pattern);
  reader.optional("description_pattern", r.description_pattern);
  reader.optional("amount_min", r.amount_min);
  reader.optional("amount_max", r.amount_max);
  reader.with_default("direction", r.direction, "any");
  reader.required("target_account_id", r.target_account_id);
  reader.optional("target_relation_id", r.target_relation_id);
  reader.optional("target_vat_code", r.target_vat_code);
  reader.with_default("confidence_override", r.confidence_override, "0.95");
  reader.with_default("match_mode", r.match_mode, "like");
  reader.optional("note", r.note);
  return reader.read(v, p);
}

// The list object of one rule, keys in column order.
core::json::Json bank_match_rule_to_json(const banking::StoredBankRule& rule) {
  core::json::Json j = core::json::Json::object();
  j["id"] = rule.id;
  j["name"] = rule.name;
  j["enabled"] = rule.enabled;
  j["priority"] = rule.priority;
  // An absent optional is written as null and its key stays, so the items of the list all have the
  // same keys.
  core::json::set_or_null(j, "counterparty_iban_pattern", rule.counterparty_iban_pattern);
  core::json::set_or_null(j, "counterparty_name_pattern", rule.counterparty_name_pattern);
  core::json::set_or_null(j, "description_pattern", rule.description_pattern);
  core::json::set_or_null(j, "amount_min", rule.amount_min);
  core::json::set_or_null(j, "amount_max", rule.amount_max);
  j["direction"] = rule.direction;
  j["target_account_id"] = rule.target_account_id;
  core::json::set_or_null(j, "target_relation_id", rule.target_relation_id);
  core::json::set_or_null(j, "target_vat_code", rule.target_vat_code);
  j["confidence_override"] = rule.confidence_override;
  j["match_mode"] = rule.match_mode;
  core::json::set_or_null(j, "note", rule.note);
  j["created_at"] = rule.created_at;
  j["updated_at"] = rule.updated_at;
  return j;
}

// The answer of a change: {"id", "status"}, or the change's failure.
http::Response bank_rule_change_answer(const storage::Result<void>& done, const std::string& id,
                                       std::string_view status) {
  // An error goes out as its own answer; the id and status word are used only on success.
  if (!done) return error_response(done.error());
  return bank_rule_status_answer(id, status);
}

// Create and update: the query and the body read, the company (the body's,
// else the query's) resolved with `bank.import`, then the payload's checks.
struct CheckedRuleBody {
  banking::BankRuleInput rule;
  std::string company;
};

// The order decides which error a caller sees. An unreadable query or body is answered first, then
// a missing permission, and only then the rule's own checks, so a caller without access to the
// company learns nothing about the rule he sent.
std::expected<CheckedRuleBody, http::Response> read_checked_rule_body(const AppState& state,
                                                                      http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::unexpected(std::move(q.error()));
  auto body = read_json_body(request, read_RulePayload);
  if (!body) return std::unexpected(std::move(body.error()));
  // With "a1" in the body and "b2" in the query, "a1" is authorised and used, and "b2" is ignored.
  // A null in the body counts as absent, so the query decides then.
  const std::optional<std::string>& named = body->company_id ? body->company_id : q->company_id;
  auto company = authorise(state, request, view_of(named), kBankRuleChangeKey);
  if (!company) return std::unexpected(error_response(std::move(company.error())));
  if (auto ok = banking::validate_bank_match_rule(body->rule); !ok) {
    return std::unexpected(error_response(std::move(ok.error())));
  }
  // Carries the authorised company, not the name as sent; handlers must write with this one.
  return CheckedRuleBody{std::move(body->rule), std::move(*company)};
}

}  // namespace

http::Response list_bank_match_rules(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  // Gives the resolved company and a connection together, so this handler has no connection step
  // of its own.
  auto in = scope_request(state, request, std::move(*q), kBankRuleViewKey);
  if (!in) return std::move(in.error());
  auto rules = banking::list_bank_match_rules(*in->conn, in->company);
  if (!rules) return error_response(std::move(rules.error()));
  core::json::Json items = core::json::Json::array();
  // Items keep the order in which the banking function returns the rules.
  for (const banking::StoredBankRule& rule : *rules) items.push_back(bank_match_rule_to_json(rule));
  core::json::Json out = core::json::Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

http::Response create_bank_match_rule(const AppState& state, http::Request& request) {
  auto in = read_checked_rule_body(state, request);
  if (!in) return std::move(in.error());
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // The id comes from the banking function; the client learns it from this answer.
  auto id = banking::create_bank_match_rule(**conn, in->company, in->rule);
  if (!id) return error_response(std::move(id.error()));
  return bank_rule_status_answer(*id, "created");
}

// The rule is replaced as a whole, not merged: the body is read with the same defaults as for
// create. A PUT that leaves out priority hands on 100, even if the rule had 10 before, so a client
// must send the fields it wants to keep.
http::Response update_bank_match_rule(const AppState& state, http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  auto in = read_checked_rule_body(state, request);
  if (!in) return std::move(in.error());
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  return bank_rule_change_answer(
      banking::replace_bank_match_rule(**conn, in->company, id, in->rule), id, "updated");
}

// No body is read, so the company can come only from the query. It is passed on beside the id,
// since an id alone does not show whose rule it is.
http::Response delete_bank_match_rule(const AppState& state, http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kBankRuleChangeKey);
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  return bank_rule_change_answer(banking::delete_bank_match_rule(**conn, *company, id), id,
                                 "deleted");
}

// The request names no wanted state and the answer says only "toggled", so a client that needs to
// know whether the rule is now on must read the list.
http::Response toggle_bank_match_rule(const AppState& state, http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kBankRuleChangeKey);
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  return bank_rule_change_answer(banking::toggle_bank_match_rule(**conn, *company, id), id,
                                 "toggled");
}

// The paths are relative to where the router is mounted. The name in ":id" must match the
// param("id") calls in the handlers; under another name they would go on with an empty id.
http::Router build_bank_match_rules_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_bank_match_rules));
  r.post("/", with_state(state, create_bank_match_rule));
  r.put("/:id", with_state(state, update_bank_match_rule));
  r.del("/:id", with_state(state, delete_bank_match_rule));
  r.post("/:id/toggle", with_state(state, toggle_bank_match_rule));
  return r;
}

}  // namespace tallvane::api::routes::bank_rules
