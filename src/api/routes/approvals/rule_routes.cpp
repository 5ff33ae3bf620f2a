/*
 * Lets a company's approval rules be listed, created, changed and deleted over HTTP. The three
 * writing handlers run in one order: read the query, read the body, settle the company with the
 * rule-writing key, take a connection, then call the rule store. Input errors therefore come
 * before permission errors, and nothing is stored for a caller who fails either. The handlers are
 * local to this file and are reached through the routes added at its end.
 */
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
#include "api/routes/approvals/route_groups.hpp"
#include "approvals/rule_store.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::approvals {

namespace {

// Asked for by the three writes through `authorise_rule_write`. Listing passes no key.
constexpr std::string_view kManageApprovalRulesKey = "approval.manage_rules";

// The bodies below read as objects, or as arrays of their values in field
// order, where fields with a default or none may be left off the end.

struct CreateRulePayload {
  std::optional<std::string> company_id;
  std::string name;
  tallvane::approvals::RuleTrigger trigger;
  std::string approver_group_id;
  std::string mode;
  bool enabled = true;
  std::int64_t sort_order = 0;
};

core::json::Result<CreateRulePayload> read_create_rule_payload(core::json::Value v) {
  CreateRulePayload p;
  core::json::RecordReader r("CreateRulePayload");
  // The calls follow the order of the struct's fields, which the array form depends on. An array
  // of company, name and trigger may stop there: the group and the mode are then empty, enabled is
  // true and sort_order is 0. Reordering these calls or the fields would change what existing
  // arrays mean.
  r.optional("company_id", p.company_id).has_default();
  r.required("name", p.name);
  r.required("trigger", p.trigger, tallvane::approvals::read_rule_trigger);
  r.with_default("approver_group_id", p.approver_group_id, std::string());
  r.with_default("mode", p.mode, std::string());
  r.with_default("enabled", p.enabled, true);
  r.with_default("sort_order", p.sort_order, std::int64_t{0});
  return r.read(v, p);
}

// Each changeable field is optional so that "not sent" stays distinct from a value. A body with id
// "r1" and enabled false sets just `enabled`, to false; the other fields stay empty and reach the
// store as empty optionals.
struct UpdateRulePayload {
  std::string id;
  std::optional<std::string> company_id;
  std::optional<std::string> name;
  std::optional<tallvane::approvals::RuleTrigger> trigger;
  std::optional<std::string> approver_group_id;
  std::optional<std::string> mode;
  std::optional<bool> enabled;
  std::optional<std::int64_t> sort_order;
};

core::json::Result<UpdateRulePayload> read_update_rule_payload(core::json::Value v) {
  UpdateRulePayload p;
  core::json::RecordReader r("UpdateRulePayload");
  // The id comes first here, whereas the array form of a create body begins with the company.
  r.required("id", p.id);
  r.optional("company_id", p.company_id).has_default();
  r.optional("name", p.name).has_default();
  // Uses the same trigger reader as the create body, so both routes accept the same trigger
  // shapes.
  r.optional("trigger", p.trigger, tallvane::approvals::read_rule_trigger).has_default();
  r.optional("approver_group_id", p.approver_group_id).has_default();
  r.optional("mode", p.mode).has_default();
  r.optional("enabled", p.enabled).has_default();
  r.optional("sort_order", p.sort_order).has_default();
  return r.read(v, p);
}

struct RuleIdPayload {
  std::string id;
  std::optional<std::string> company_id;
};

core::json::Result<RuleIdPayload> read_rule_id_payload(core::json::Value v) {
  RuleIdPayload p;
  core::json::RecordReader r("IdPayload");
  r.required("id", p.id);
  r.optional("company_id", p.company_id).has_default();
  return r.read(v, p);
}

// The body's company, else the query's, resolved for the caller with the
// rule-writing key (an API key acts with its user's keys).
template <class Body>
storage::Result<std::string> authorise_rule_write(const AppState& state,
                                                  const http::Request& request, const Body& body,
                                                  const std::optional<std::string>& query_company) {
  // Body "a" with query "b" gives "a"; a body without a company gives "b"; with neither, an empty
  // optional goes to `authorise`. Both operands are const lvalues of one type, so this binds to
  // the original without a copy, and the body and the query must outlive the call.
  const std::optional<std::string>& named = body.company_id ? body.company_id : query_company;
  return authorise(state, request, view_of(named), kManageApprovalRulesKey);
}

// One rule object of the API: the stored trigger as a plain JSON value (null
// when it is not JSON), no company_id.
core::json::Json approval_rule_row_to_json(const tallvane::approvals::ListedApprovalRule& rule) {
  core::json::Json o = core::json::Json::object();
  o["id"] = rule.id;
  o["name"] = rule.name;
  // The trigger is stored as text and parsed again for the answer. Text that does not parse
  // becomes null for that rule alone, so one unreadable trigger does not fail the whole list.
  auto trigger = core::json::read_text_as<core::json::Json>(rule.trigger_json);
  o["trigger"] = trigger ? std::move(*trigger) : core::json::Json(nullptr);
  o["approver_group_id"] = rule.approver_group_id;
  o["mode"] = rule.mode;
  o["enabled"] = rule.enabled;
  o["sort_order"] = rule.sort_order;
  o["created_at"] = rule.created_at;
  o["updated_at"] = rule.updated_at;
  return o;
}

// Update and delete answer with the status alone, as the caller already named the rule; creating
// also returns the new id and builds its own object.
http::Response status_only_answer(std::string_view status) {
  core::json::Json j = core::json::Json::object();
  j["status"] = status;
  return json_answer(j);
}

http::Response list_approval_rules(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  // With no key given, access to the company is enough to see its rules, even for callers who may
  // not change them.
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  auto rules = tallvane::approvals::list_approval_rules(*in->conn, in->company);
  if (!rules) return error_response(std::move(rules.error()));
  core::json::Json items = core::json::Json::array();
  for (const auto& rule : *rules) items.push_back(approval_rule_row_to_json(rule));
  core::json::Json out = core::json::Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

http::Response create_approval_rule(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, read_create_rule_payload);
  if (!body) return std::move(body.error());
  // Must run before the moves below, since it reads the company out of the body.
  auto company = authorise_rule_write(state, request, *body, q->company_id);
  if (!company) return error_response(std::move(company.error()));
  tallvane::approvals::ApprovalRule rule;
  // The resolved company is stored, not the body's optional one, so the rule belongs to the
  // company that the permission was checked for.
  rule.company_id = *company;
  rule.name = std::move(body->name);
  rule.approver_group_id = std::move(body->approver_group_id);
  rule.trigger = std::move(body->trigger);
  // The body carries the mode as text. A body that left it out arrives here with the empty
  // default, so this conversion also settles the mode for that case.
  rule.mode = tallvane::approvals::approval_mode_from_text(body->mode);
  rule.enabled = body->enabled;
  rule.sort_order = body->sort_order;
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto id = tallvane::approvals::create_approval_rule(**conn, std::move(rule));
  if (!id) return error_response(std::move(id.error()));
  core::json::Json j = core::json::Json::object();
  j["id"] = std::move(*id);
  j["status"] = "created";
  return json_answer(j);
}

http::Response update_approval_rule(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, read_update_rule_payload);
  if (!body) return std::move(body.error());
  auto company = authorise_rule_write(state, request, *body, q->company_id);
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // Filled by position, so the order must match the fields of `ApprovalRuleUpdate`. The group and
  // the mode stand side by side and are both optional strings: swapping them would still compile
  // and would write each into the other's place.
  tallvane::approvals::ApprovalRuleUpdate update{std::move(body->name),
                                                 std::move(body->trigger),
                                                 std::move(body->approver_group_id),
                                                 std::move(body->mode),
                                                 body->enabled,
                                                 body->sort_order};
  // The id was not among the values moved above, so it can still be read from the body. It goes in
  // beside the resolved company and is not itself part of the update.
  if (auto ok =
          tallvane::approvals::update_approval_rule(**conn, *company, body->id, std::move(update));
      !ok) {
    return error_response(std::move(ok.error()));
  }
  return status_only_answer("updated");
}

// The rule's requests stay (delete_approval_rule).
http::Response delete_approval_rule(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, read_rule_id_payload);
  if (!body) return std::move(body.error());
  auto company = authorise_rule_write(state, request, *body, q->company_id);
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // The store gets the company the caller was authorised for together with the id, not the id
  // alone.
  if (auto ok = tallvane::approvals::delete_approval_rule(**conn, *company, body->id); !ok) {
    return error_response(std::move(ok.error()));
  }
  return status_only_answer("deleted");
}

}  // namespace

// The three writes use POST, each with its own path, and take the rule's id from the body. The
// paths are relative to the prefix under which the approvals router is mounted.
void add_rule_routes(http::Router& r, const SharedState& state) {
  r.get("/rules", with_state(state, list_approval_rules));
  r.post("/rules/create", with_state(state, create_approval_rule));
  r.post("/rules/update", with_state(state, update_approval_rule));
  r.post("/rules/delete", with_state(state, delete_approval_rule));
}

}  // namespace tallvane::api::routes::approvals
