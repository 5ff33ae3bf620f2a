/*
 * Builds the router of the bank module, tying each path and method to a handler that receives the
 * shared state through with_state.
 */
#include "api/routes/bank/bank_router.hpp"

#include "api/module.hpp"

namespace tallvane::api::routes::bank {

// Paths are relative to /api/v1/bank. The router is returned by value, and the caller has to place
// it under that prefix.
http::Router build_bank_router(const SharedState& state) {
  http::Router r;
  r.post("/parse", with_state(state, parse_bank_statement_upload));
  r.post("/book", with_state(state, book_staging_lines));
  r.get("/profiles", with_state(state, list_bank_profiles));
  r.post("/profiles", with_state(state, save_bank_profile));
  r.del("/profiles/delete", with_state(state, delete_bank_profile));
  r.get("/open-items", with_state(state, list_open_items));
  r.get("/open-items/summary", with_state(state, open_items_summary));
  r.get("/staging", with_state(state, list_staging_lines));
  r.get("/staging/count", with_state(state, count_staging_lines));
  r.post("/staging/dismiss", with_state(state, dismiss_staging_lines));
  return r;
}

}  // namespace tallvane::api::routes::bank
