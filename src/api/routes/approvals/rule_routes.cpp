#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "approvals/rules.hpp"
#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/approvals/route_groups.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace tallvane::api::routes::approvals {

namespace {

constexpr std::string_view kManageApprovalRulesKey = "approval.manage_rules";
constexpr std::string_view kApprovalRuleEntity = "ApprovalRule";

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
  r.optional("company_id", p.company_id);
  r.required("name", p.name);
  r.required("trigger", p.trigger, tallvane::approvals::read_rule_trigger);
  r.with_default("approver_group_id", p.approver_group_id, std::string());
  r.with_default("mode", p.mode, std::string());
  r.with_default("enabled", p.enabled, true);
  r.with_default("sort_order", p.sort_order, std::int64_t{0});
  return r.read(v, p);
}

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
  r.required("id", p.id);
  r.optional("company_id", p.company_id);
  r.optional("name", p.name);
  r.optional("trigger", p.trigger, tallvane::approvals::read_rule_trigger);
  r.optional("approver_group_id", p.approver_group_id);
  r.optional("mode", p.mode);
  r.optional("enabled", p.enabled);
  r.optional("sort_order", p.sort_order);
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
  r.optional("company_id", p.company_id);
  return r.read(v, p);
}

// The body's company, else the query's, resolved for the caller with the
// rule-writing key (an API key acts with its user's keys).
template <class Body>
storage::Result<std::string> authorise_rule_write(const AppState& state,
                                                  const http::Request& request, const Body& body,
                                                  const std::optional<std::string>& query_company) {
  const std::optional<std::string>& named = body.company_id ? body.company_id : query_company;
  return authorise(state, request, view_of(named), kManageApprovalRulesKey);
}

std::string trimmed_rule_text(std::string_view text) { return std::string(core::trim(text)); }

// The journal a trigger names, when it names one.
std::optional<std::string> rule_trigger_journal(const tallvane::approvals::RuleTrigger& trigger) {
  if (const auto* j = std::get_if<tallvane::approvals::RuleTrigger::Journal>(&trigger.value))
    return j->journal_id;
  if (const auto* ja = std::get_if<tallvane::approvals::RuleTrigger::JournalAndAmount>(&trigger.value)) {
    return ja->journal_id;
  }
  return std::nullopt;
}

// The rule check, then what it cannot see alone: the deciding group must be
// one of the company's groups, and a journal trigger must name one of its
// journals (byte for byte, as the matching compares).
storage::Result<void> check_approval_rule(storage::Connection& conn,
                                          const tallvane::approvals::ApprovalRule& rule) {
  if (auto key = tallvane::approvals::validate_approval_rule(rule)) {
    return std::unexpected(storage::DomainError::validation(std::string(*key)));
  }
  auto group = conn.query_one("SELECT 1 FROM groups WHERE company_id = ?1 AND id = ?2",
                              {rule.company_id, rule.approver_group_id});
  if (!group) return std::unexpected(std::move(group.error()));
  if (!*group)
    return std::unexpected(storage::DomainError::validation("error.approval.group_unknown"));
  if (auto journal = rule_trigger_journal(rule.trigger)) {
    auto found = conn.query_one("SELECT 1 FROM journals WHERE company_id = ?1 AND id = ?2",
                                {rule.company_id, *journal});
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
      return std::unexpected(storage::DomainError::validation("error.approval.journal_unknown"));
    }
  }
  return {};
}

std::vector<storage::Value> stored_rule_columns(const tallvane::approvals::ApprovalRule& rule) {
  return {rule.name,
          tallvane::approvals::rule_trigger_to_json(rule.trigger),
          rule.approver_group_id,
          std::string(tallvane::approvals::approval_mode_text(rule.mode)),
          std::int64_t{rule.enabled ? 1 : 0},
          rule.sort_order};
}

http::Response status_only_answer(std::string_view status) {
  core::json::Json j = core::json::Json::object();
  j["status"] = status;
  return json_answer(j);
}

http::Response list_approval_rules(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  auto rows = in->conn->query(
      "SELECT " + std::string(tallvane::approvals::kApprovalRuleListColumns) +
          " FROM approval_rules WHERE company_id = ?1 ORDER BY sort_order ASC, name ASC",
      {in->company});
  if (!rows) return error_response(std::move(rows.error()));
  core::json::Json items = core::json::Json::array();
  for (const storage::Row& row : *rows)
    items.push_back(tallvane::approvals::approval_rule_row_to_json(row));
  core::json::Json out = core::json::Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

http::Response create_approval_rule(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, read_create_rule_payload);
  if (!body) return std::move(body.error());
  auto company = authorise_rule_write(state, request, *body, q->company_id);
  if (!company) return error_response(std::move(company.error()));
  tallvane::approvals::ApprovalRule rule;
  rule.id = "aprule_" + core::new_uuid_v4();
  rule.company_id = *company;
  rule.name = trimmed_rule_text(body->name);
  rule.approver_group_id = trimmed_rule_text(body->approver_group_id);
  rule.trigger = std::move(body->trigger);
  rule.mode = tallvane::approvals::approval_mode_from_text(body->mode);
  rule.enabled = body->enabled;
  rule.sort_order = body->sort_order;
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  if (auto ok = check_approval_rule(**conn, rule); !ok)
    return error_response(std::move(ok.error()));
  std::vector<storage::Value> params{rule.id, rule.company_id};
  for (storage::Value& v : stored_rule_columns(rule)) params.push_back(std::move(v));
  auto inserted = (*conn)->execute(
      "INSERT INTO approval_rules (id, company_id, name, trigger_json, approver_group_id, mode, "
      "enabled, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      params);
  if (!inserted) return error_response(std::move(inserted.error()));
  core::json::Json j = core::json::Json::object();
  j["id"] = rule.id;
  j["status"] = "created";
  return json_answer(j);
}

// The stored rule with the given fields laid over it, checked whole as a
// new rule is, and written in one transaction with the read.
storage::Result<void> update_rule_in(storage::Connection& conn, const std::string& company,
                                     UpdateRulePayload& body) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = conn.query_one(
      "SELECT name, trigger_json, approver_group_id, mode, enabled, sort_order "
      "FROM approval_rules WHERE company_id = ?1 AND id = ?2",
      {company, body.id});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    return std::unexpected(
        storage::DomainError::not_found(std::string(kApprovalRuleEntity), body.id));
  }
  const storage::Row& stored = **row;
  tallvane::approvals::ApprovalRule rule;
  rule.id = body.id;
  rule.company_id = company;
  rule.name = body.name ? trimmed_rule_text(*body.name) : stored.str(0);
  rule.approver_group_id =
      body.approver_group_id ? trimmed_rule_text(*body.approver_group_id) : stored.str(2);
  rule.trigger = body.trigger ? std::move(*body.trigger)
                              : tallvane::approvals::stored_rule_trigger(stored.text(1).value_or("{}"));
  rule.mode = tallvane::approvals::approval_mode_from_text(body.mode ? *body.mode : stored.str(3));
  rule.enabled = body.enabled ? *body.enabled : stored.int64(4) != 0;
  rule.sort_order = body.sort_order ? *body.sort_order : stored.int64(5);
  if (auto ok = check_approval_rule(conn, rule); !ok) return ok;
  std::vector<storage::Value> params = stored_rule_columns(rule);
  params.emplace_back(company);
  params.emplace_back(rule.id);
  auto updated = conn.execute(
      "UPDATE approval_rules SET name = ?1, trigger_json = ?2, approver_group_id = ?3, "
      "mode = ?4, enabled = ?5, sort_order = ?6, updated_at = datetime('now') "
      "WHERE company_id = ?7 AND id = ?8",
      params);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return tx->commit();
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
  if (auto ok = update_rule_in(**conn, *company, *body); !ok) {
    return error_response(std::move(ok.error()));
  }
  return status_only_answer("updated");
}

// The rule's requests stay: they remain visible and can still be decided.
http::Response delete_approval_rule(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, read_rule_id_payload);
  if (!body) return std::move(body.error());
  auto company = authorise_rule_write(state, request, *body, q->company_id);
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto deleted = (*conn)->execute("DELETE FROM approval_rules WHERE company_id = ?1 AND id = ?2",
                                  {*company, body->id});
  if (!deleted) return error_response(std::move(deleted.error()));
  if (*deleted == 0) {
    return error_response(
        storage::DomainError::not_found(std::string(kApprovalRuleEntity), body->id));
  }
  return status_only_answer("deleted");
}

}  // namespace

void add_rule_routes(http::Router& r, const SharedState& state) {
  r.get("/rules", with_state(state, list_approval_rules));
  r.post("/rules/create", with_state(state, create_approval_rule));
  r.post("/rules/update", with_state(state, update_approval_rule));
  r.post("/rules/delete", with_state(state, delete_approval_rule));
}

}  // namespace tallvane::api::routes::approvals
