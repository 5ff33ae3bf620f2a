#include "api/routes/ledger/master_data_change.hpp"

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::master_data {

std::optional<http::Response> approval_gate(const AppState& state,
                                            const approvals::EntityChangeRequest& change) {
  const approvals::EntityApprovalOutcome outcome =
      approvals::request_entity_change_approval(*state.db, change);
  switch (outcome.kind) {
    case approvals::EntityApprovalOutcome::Kind::GoAhead:
      return std::nullopt;
    case approvals::EntityApprovalOutcome::Kind::Held: {
      core::json::Json body = core::json::Json::object();
      body["status"] = "pending_approval";
      body["pending_change_id"] = outcome.text;
      return json_answer(body);
    }
    case approvals::EntityApprovalOutcome::Kind::Failed:
      break;
  }
  return error_response(storage::DomainError::storage(outcome.text));
}

std::optional<http::Response> refuse_unless_fits(const storage::Result<bool>& stored,
                                                 bool must_exist, std::string_view entity,
                                                 const std::string& id) {
  if (!stored) return error_response(stored.error());
  if (*stored == must_exist) return std::nullopt;
  return error_response(must_exist ? storage::DomainError::not_found(std::string(entity), id)
                                   : storage::DomainError::already_exists(std::string(entity), id));
}

http::Response status_answer(std::string_view status, std::optional<std::string_view> id) {
  core::json::Json body = core::json::Json::object();
  body["status"] = status;
  if (id) body["id"] = *id;
  return json_answer(body);
}

}  // namespace tallvane::api::routes::master_data
