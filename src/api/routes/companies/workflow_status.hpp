// company workflow status — the accountant's progress status of one
// administration (intake … closed), with a note, when and by whom it was set.
// Setting it needs access to the company and the key `booking.review` in
// company `default`, where the accountants' rights live; every change is
// audited.
// Thread-safety: stateless; any handler thread may run it.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::companies {

http::Response set_workflow_status(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::companies
