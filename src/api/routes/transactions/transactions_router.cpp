/*
 * Ties the booking paths and their HTTP methods to the handlers, with with_state supplying the
 * shared state to each. No path carries a booking id, so handlers read it from the request, and a
 * new handler is unreachable until it is registered here.
 */
#include "api/routes/transactions/transactions_router.hpp"

#include "api/module.hpp"

namespace tallvane::api::routes::transactions {

http::Router build_transactions_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_transactions));
  r.get("/get", with_state(state, get_transaction_detail));
  r.get("/pdf", with_state(state, download_transaction_pdf));
  r.put("/update", with_state(state, modify_transaction));
  r.del("/delete", with_state(state, erase_transaction));
  r.post("/reverse", with_state(state, reverse_transaction));
  r.post("/review", with_state(state, review_transaction));
  r.post("/bulk", with_state(state, bulk_transaction_action));
  r.post("/quick-book", with_state(state, quick_book));
  return r;
}

}  // namespace tallvane::api::routes::transactions
