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

// The writes of the journal routes as a service on `conn`, inside the
// caller's transaction or on their own; an approved change is carried out
// through them. Creation or update of the whole journal (an id is required;
// an update needs a stored journal).
storage::Result<void> save_journal_record(storage::Connection& conn,
                                          const storage::Journal& journal, bool create);
// Deletion of a stored journal that no booking uses.
storage::Result<void> remove_journal_record(storage::Connection& conn, std::string_view company_id,
                                            std::string_view id);

http::Response list_company_journals(const AppState& state, http::Request& request);
http::Response create_journal(const AppState& state, http::Request& request);
http::Response modify_journal(const AppState& state, http::Request& request);
http::Response remove_journal(const AppState& state, http::Request& request);
http::Response book_transaction(const AppState& state, http::Request& request);
http::Response book_batch(const AppState& state, http::Request& request);
http::Response import_entries(const AppState& state, http::Request& request);
http::Response parse_saldibalans(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::journals
