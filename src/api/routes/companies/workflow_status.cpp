/*
 * Sets a company's workflow status after two separate permission checks, then records the change
 * in the audit trail. The status text is passed to the store as received, and a failure there ends
 * the request before an audit entry is written.
 */
#include "api/routes/companies/workflow_status.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "audit/audit_store.hpp"
#include "companies/company_store.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::companies {

namespace {

using core::json::Json;
using storage::DomainError;

// The note is optional and reaches the store as an unset value when absent.
struct WorkflowBody {
  std::string status;
  std::optional<std::string> note;
};

core::json::Result<WorkflowBody> read_WorkflowBody(core::json::Value v) {
  WorkflowBody b;
  core::json::RecordReader r("WorkflowBody");
  r.required("status", b.status);
  r.optional("note", b.note);
  return r.read(v, b);
}

}  // namespace

http::Response set_workflow_status(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_WorkflowBody);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id").value_or(""));
  // Both checks must pass: access to the company being changed, then `booking.review` in the
  // default company. The second alone would not show that the caller may reach this company.
  if (auto ok = permissions::require_company_access(state, request, id); !ok) {
    return error_response(std::move(ok.error()));
  }
  // The accountants' rights live in the practice's own administration.
  if (auto ok = permissions::require_permission(state, request, storage::kDefaultCompany,
                                                "booking.review");
      !ok) {
    return error_response(std::move(ok.error()));
  }
  const std::optional<std::string> user = current_session_user_id(state, request);
  // Taken once, so the stored time and the one in the answer are the same.
  const std::string at = state.clock->now_rfc3339();
  {
    // The block gives the connection back before the audit entry is written through the database
    // object.
    auto conn = state.db->acquire();
    if (!conn) return error_response(std::move(conn.error()));
    if (auto ok = tallvane::companies::set_workflow_status(**conn, id, body->status, at, user,
                                                           body->note);
        !ok) {
      return error_response(std::move(ok.error()));
    }
  }
  // JSON quoting keeps a quote inside the id from ending the text early: user u1 gives
  // `Some("u1")`, and no session user gives `None`.
  const std::string by = user ? "Some(" + Json(*user).dump() + ")" : std::string("None");
  // The joined text is a temporary that lives until the call ends, so the view must not be kept
  // beyond it.
  audit::write_audit_entry(*state.db, id, "workflow_status_change", "company", id,
                           std::optional<std::string_view>("status=" + body->status + " by=" + by));
  Json out = Json::object();
  out["status"] = "updated";
  out["id"] = id;
  out["workflow_status"] = body->status;
  out["workflow_status_at"] = at;
  return json_answer(out);
}

}  // namespace tallvane::api::routes::companies
