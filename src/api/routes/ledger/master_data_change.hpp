// The steps every change of master data (ledger accounts, relations,
// journals, companies) shares after its body is read, checked and authorised
// (see api/handler_support.hpp): the approval step, the write in one
// transaction with the confirmation of a change that only soft rules matched,
// the approvers' mail, and the status answer.
// Thread-safety: stateless functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "approvals/seam.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api::routes::master_data {

// The write of a change on the connection it is handed, inside the
// transaction that carry_out_change holds.
using ChangeWrite = std::function<storage::Result<void>(storage::Connection&)>;

// Runs the approval step for `change`, then:
// - held: answers 200 {"status":"pending_approval","pending_change_id":...};
// - failed step: the storage error carrying the step's text (nothing written;
//   approvals fail closed); a step refused by a long write of the company
//   answers that refusal, as the write itself would be;
// - go ahead: runs `write` in one write transaction, together with the
//   confirmation of a change that only soft rules matched (so that change is
//   recorded as carried out only when its write succeeded), tells the
//   approvers after the commit and answers `done()`; a failed write answers
//   its error and leaves the recorded change "not carried out".
http::Response carry_out_change(const AppState& state,
                                const tallvane::approvals::EntityChangeRequest& change,
                                const ChangeWrite& write,
                                const std::function<http::Response()>& done);

// ledger::require_fit as an answer: none to go ahead.
std::optional<http::Response> refuse_unless_fits(const storage::Result<bool>& stored,
                                                 bool must_exist, std::string_view entity,
                                                 const std::string& id);

// {"status": status} or {"status": status, "id": id}.
http::Response status_answer(std::string_view status, std::optional<std::string_view> id = {});

}  // namespace tallvane::api::routes::master_data
