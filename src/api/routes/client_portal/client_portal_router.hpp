// client portal module under /api/v1/client: GET /dashboard (counts and the
// latest bookings), GET /transactions (the paged bookings with each one's
// debit total), POST /transactions/:id/toggle-private (marks a booking private
// or business again), POST /upload (receipts into the company's mailbox).
//
// Company: the query's `company_id` ("default" when absent), resolved for the
// caller (session or API key, which acts with its user's keys) before
// anything is read. Keys: `client.view` for the reads, `client.tag_private`
// for the toggle, `client.upload` for the upload, whose body (spooled to a
// file, at most 100 MiB with its framing) is admitted from its head with the
// same check. Uploads count against the action limiter (scope
// "client_upload").
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <cstddef>
#include <string_view>

#include "api/app_state.hpp"
#include "api/router.hpp"
#include "collaboration/portal.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api::routes::client_portal {

inline constexpr std::string_view kClientViewKey = "client.view";
inline constexpr std::string_view kClientTagPrivateKey = "client.tag_private";
inline constexpr std::string_view kClientUploadKey = "client.upload";

inline constexpr std::size_t kClientUploadBodyLimit =
    collaboration::kPortalUploadMaxRequestBytes + kMultipartFramingAllowance;

// The upload's check from its head: the query's company for the caller, with
// `client.upload` there, then the upload's rate limit (counted here, so a
// client over it is refused before any of the body is received).
storage::Result<void> admit_client_upload(const AppState& state, const http::Request& head);

http::Router build_client_portal_router(const SharedState& state);

}  // namespace tallvane::api::routes::client_portal
