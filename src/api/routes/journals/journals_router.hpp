// The router of /api/v1/journals: the journals of a company and the ways of
// entering bookings (one booking, a batch, imported entries) plus the
// trial-balance upload. Handlers take the shared state and the request.
// Thread-safety: handlers are stateless; any thread may run them.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "storage/db.hpp"
#include "storage/records/journal.hpp"

namespace tallvane::api::routes::journals {

http::Router build_journals_router(const SharedState& state);

http::Response list_company_journals(const AppState& state, http::Request& request);
http::Response create_journal(const AppState& state, http::Request& request);
http::Response modify_journal(const AppState& state, http::Request& request);
http::Response remove_journal(const AppState& state, http::Request& request);
http::Response book_transaction(const AppState& state, http::Request& request);
http::Response book_batch(const AppState& state, http::Request& request);
http::Response import_entries(const AppState& state, http::Request& request);
http::Response parse_saldibalans(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::journals
