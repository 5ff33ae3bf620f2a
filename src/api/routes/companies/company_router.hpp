// companies module — the administrations themselves under /api/v1/companies:
// the list of the companies a caller may see, creation with the periods of the
// current fiscal year, details and master-data update, purge, and the two
// database downloads, the workflow status and the dashboard. Installation-wide actions need their
// key in company `default`; company `system` is never shown, created, changed or purged, and
// company `default` is never purged. Creation and update pass the approval
// step of company `default` (approvals/seam.hpp); the records and their service live in
// companies/company_store.hpp. Thread-safety: handlers share the state read-only; any thread may
// run them.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::companies {

http::Router build_company_router(const SharedState& state);

}  // namespace tallvane::api::routes::companies
