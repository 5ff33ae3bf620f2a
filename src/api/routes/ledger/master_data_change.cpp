#include "api/routes/ledger/master_data_change.hpp"

#include "api/error_response.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::master_data {

storage::Result<std::string> authorise_change(const AppState& state, const http::Request& request,
                                              std::optional<std::string_view> company,
                                              std::string_view permission) {
  auto resolved = resolve_request_context(state, request, company);
  if (!resolved) return resolved;
  if (auto ok = permissions::require_permission(state, request, *resolved, permission); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return resolved;
}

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
      return http::Response::json_text(200, core::json::dump(body));
    }
    case approvals::EntityApprovalOutcome::Kind::Failed:
      break;
  }
  return error_response(storage::DomainError::storage(outcome.text));
}

http::Response status_answer(std::string_view status, std::optional<std::string_view> id) {
  core::json::Json body = core::json::Json::object();
  body["status"] = status;
  if (id) body["id"] = *id;
  return http::Response::json_text(200, core::json::dump(body));
}

}  // namespace tallvane::api::routes::master_data
