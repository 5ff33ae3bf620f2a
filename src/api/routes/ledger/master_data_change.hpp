// The steps every change of master data (ledger accounts, relations) shares
// after its body is read and checked: the company from the request context,
// the `*.manage` permission there, and the approval step, whose outcome is
// either "go ahead" or a finished answer (held, or a failed step refused).
// Thread-safety: stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "api/approvals/seam.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api::routes::master_data {

// Resolves the company named by the request (body or query) for the caller and
// requires `permission` there. Refusals: AccessDenied, the permission errors.
storage::Result<std::string> authorise_change(const AppState& state, const http::Request& request,
                                              std::optional<std::string_view> company,
                                              std::string_view permission);

// Runs the approval step. None: go ahead. Otherwise the answer to give: 200
// {"status":"pending_approval","pending_change_id":...} when held, or the
// storage error carrying the step's text when it failed (nothing applied).
std::optional<http::Response> approval_gate(const AppState& state,
                                            const approvals::EntityChangeRequest& change);

// {"status": status} or {"status": status, "id": id}.
http::Response status_answer(std::string_view status, std::optional<std::string_view> id = {});

}  // namespace tallvane::api::routes::master_data
