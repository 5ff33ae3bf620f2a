// The steps every change of master data (ledger accounts, relations,
// journals) shares after its body is read, checked and authorised (see
// api/handler_support.hpp): the approval step, whose outcome is either "go
// ahead" or a finished answer (held, or a failed step refused), and the status
// answer. Thread-safety: stateless functions.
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

// Runs the approval step. None: go ahead. Otherwise the answer to give: 200
// {"status":"pending_approval","pending_change_id":...} when held, or the
// storage error carrying the step's text when it failed (nothing applied).
std::optional<http::Response> approval_gate(const AppState& state,
                                            const approvals::EntityChangeRequest& change);

// The answer when a change does not fit what is stored: a creation needs a
// free id (AlreadyExists), an update or a deletion a stored one (NotFound); a
// failing look-up answers its error. None: go ahead.
std::optional<http::Response> refuse_unless_fits(const storage::Result<bool>& stored,
                                                 bool must_exist, std::string_view entity,
                                                 const std::string& id);

// {"status": status} or {"status": status, "id": id}.
http::Response status_answer(std::string_view status, std::optional<std::string_view> id = {});

}  // namespace tallvane::api::routes::master_data
