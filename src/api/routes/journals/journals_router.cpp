/*
 * Binds the journal handlers and the booking-entry handlers to their verbs and paths, each wrapped
 * with the shared state. The path "/" serves two of them: GET lists the journals and POST creates
 * one.
 */
#include "api/routes/journals/journals_router.hpp"

#include "api/module.hpp"

namespace tallvane::api::routes::journals {

http::Router build_journals_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_company_journals));
  r.post("/", with_state(state, create_journal));
  r.put("/update", with_state(state, modify_journal));
  r.del("/delete", with_state(state, remove_journal));
  r.post("/book", with_state(state, book_transaction));
  r.post("/book-batch", with_state(state, book_batch));
  r.post("/import-entries", with_state(state, import_entries));
  r.post("/parse-saldibalans", with_state(state, parse_saldibalans));
  return r;
}

}  // namespace tallvane::api::routes::journals
