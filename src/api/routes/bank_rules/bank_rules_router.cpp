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
#include "api/routes/bank_rules/rule_payload.hpp"
#include "core/json_write.hpp"
#include "core/uuid.hpp"

namespace tallvane::api::routes::bank_rules {

namespace {

constexpr std::string_view kBankRuleChangeKey = "bank.import";
constexpr std::string_view kBankRuleViewKey = "report.view";
constexpr std::string_view kBankRuleEntity = "BankMatchRule";

// {"id", "status"}, in this order.
http::Response bank_rule_status_answer(const std::string& id, std::string_view status) {
  core::json::Json j = core::json::Json::object();
  j["id"] = id;
  j["status"] = status;
  return json_answer(j);
}

// "brule_" and the 32 lower-case hexadecimal digits of a random UUID.
std::string new_bank_rule_id() { return "brule_" + core::new_uuid_v4_simple(); }

// Runs the one statement of a change to an existing rule; no row changed
// means the id names no rule of the company.
http::Response change_existing_bank_rule(const AppState& state, std::string_view sql,
                                         std::vector<storage::Value> params, const std::string& id,
                                         std::string_view status) {
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto changed = (*conn)->execute(sql, params);
  if (!changed) return error_response(std::move(changed.error()));
  if (*changed == 0)
    return error_response(storage::DomainError::not_found(std::string(kBankRuleEntity), id));
  return bank_rule_status_answer(id, status);
}

// Create and update: the query and the body read, the company (the body's,
// else the query's) resolved with `bank.import`, then the payload's checks.
struct CheckedRuleBody {
  RulePayload payload;
  std::string company;
};

std::expected<CheckedRuleBody, http::Response> read_checked_rule_body(const AppState& state,
                                                                      http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::unexpected(std::move(q.error()));
  auto body = read_json_body(request, read_RulePayload);
  if (!body) return std::unexpected(std::move(body.error()));
  const std::optional<std::string>& named = body->company_id ? body->company_id : q->company_id;
  auto company = authorise(state, request, view_of(named), kBankRuleChangeKey);
  if (!company) return std::unexpected(error_response(std::move(company.error())));
  if (auto ok = validate_bank_match_rule(*body); !ok) {
    return std::unexpected(error_response(std::move(ok.error())));
  }
  return CheckedRuleBody{std::move(*body), std::move(*company)};
}

}  // namespace

http::Response list_bank_match_rules(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kBankRuleViewKey);
  if (!in) return std::move(in.error());
  // ORDER BY name compares bytes (SQLite's BINARY collation): "Z" before "a".
  auto rows = in->conn->query(R"(
      SELECT id, name, enabled, priority, counterparty_iban_pattern, counterparty_name_pattern,
             description_pattern, amount_min, amount_max, direction, target_account_id,
             target_relation_id, target_vat_code, confidence_override, match_mode, note,
             created_at, updated_at
        FROM bank_match_rules
       WHERE company_id = ?1
       ORDER BY priority ASC, name ASC)",
                              {in->company});
  if (!rows) return error_response(std::move(rows.error()));
  core::json::Json items = core::json::Json::array();
  for (const storage::Row& row : *rows) {
    auto item = bank_match_rule_row_to_json(row);
    if (!item) return error_response(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  core::json::Json out = core::json::Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

http::Response create_bank_match_rule(const AppState& state, http::Request& request) {
  auto in = read_checked_rule_body(state, request);
  if (!in) return std::move(in.error());
  const std::string id = new_bank_rule_id();
  std::vector<storage::Value> params{id, in->company};
  for (storage::Value& v : stored_rule_values(in->payload)) params.push_back(std::move(v));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto inserted = (*conn)->execute(R"(
      INSERT INTO bank_match_rules
          (id, company_id, name, enabled, priority, counterparty_iban_pattern,
           counterparty_name_pattern, description_pattern, amount_min, amount_max, direction,
           target_account_id, target_relation_id, target_vat_code, confidence_override,
           match_mode, note)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17))",
                                   params);
  if (!inserted) return error_response(std::move(inserted.error()));
  return bank_rule_status_answer(id, "created");
}

http::Response update_bank_match_rule(const AppState& state, http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  auto in = read_checked_rule_body(state, request);
  if (!in) return std::move(in.error());
  std::vector<storage::Value> params = stored_rule_values(in->payload);
  params.emplace_back(in->company);
  params.emplace_back(id);
  return change_existing_bank_rule(state, R"(
      UPDATE bank_match_rules
         SET name = ?1, enabled = ?2, priority = ?3, counterparty_iban_pattern = ?4,
             counterparty_name_pattern = ?5, description_pattern = ?6, amount_min = ?7,
             amount_max = ?8, direction = ?9, target_account_id = ?10,
             target_relation_id = ?11, target_vat_code = ?12, confidence_override = ?13,
             match_mode = ?14, note = ?15, updated_at = datetime('now')
       WHERE company_id = ?16 AND id = ?17)",
                                   std::move(params), id, "updated");
}

http::Response delete_bank_match_rule(const AppState& state, http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kBankRuleChangeKey);
  if (!company) return error_response(std::move(company.error()));
  return change_existing_bank_rule(state,
                                   "DELETE FROM bank_match_rules WHERE company_id = ?1 AND id = ?2",
                                   {*company, id}, id, "deleted");
}

http::Response toggle_bank_match_rule(const AppState& state, http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kBankRuleChangeKey);
  if (!company) return error_response(std::move(company.error()));
  // The new value is computed in the statement, so two toggles at once both count.
  return change_existing_bank_rule(state, R"(
      UPDATE bank_match_rules
         SET enabled = 1 - enabled, updated_at = datetime('now')
       WHERE company_id = ?1 AND id = ?2)",
                                   {*company, id}, id, "toggled");
}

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
