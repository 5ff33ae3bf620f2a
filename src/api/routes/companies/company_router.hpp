// companies module — the administrations themselves under /api/v1/companies:
// the list of the companies a caller may see, creation with the periods of the
// current fiscal year, details and master-data update, purge, and the two
// database downloads, the workflow status and the dashboard. Installation-wide actions need their
// key in company `default`; company `system` is never shown, created, changed or purged, and
// company `default` is never purged. Creation and update pass the approval
// step of company `default` (api/approvals/seam.hpp).
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/app_state.hpp"
#include "api/routes/companies/company_records.hpp"
#include "http/router.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::companies {

http::Router build_company_router(const SharedState& state);

// The writes of the company routes as services on `conn`, inside the caller's
// transaction or on their own; an approved change is carried out through
// them. A creation needs an id and a name (company `system` is refused).
// A new company's id: 1 to 64 ASCII letters, digits, '-' and '_'.
bool is_valid_new_company_id(std::string_view id);
storage::Result<void> check_company_create(const CreateCompanyBody& body);
// Creates the company with its groups and periods of `fiscal_year`, with
// `creator` as its administrator.
storage::Result<void> create_company_record(storage::Connection& conn,
                                            const CreateCompanyBody& body, std::int32_t fiscal_year,
                                            const std::optional<std::string>& creator);
// The company `id` is stored (and is not `system`): NotFound otherwise.
storage::Result<void> company_exists(storage::Connection& conn, const std::string& id);
// The update route's change of a stored company: given fields only.
storage::Result<void> update_company_record(storage::Connection& conn, const std::string& id,
                                            const UpdateCompanyBody& body);
// Removes every row of the stored company `id` (never `default` or `system`).
storage::Result<void> purge_company_record(storage::Connection& conn, const std::string& id);

}  // namespace tallvane::api::routes::companies
