// The router of /api/v1/transactions: list, read, print, change, delete,
// reverse and review bookings, bulk actions and quick booking. Handlers take
// the shared state and the request. Thread-safety: stateless handlers.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::transactions {

http::Router build_transactions_router(const SharedState& state);

http::Response list_transactions(const AppState& state, http::Request& request);
http::Response get_transaction_detail(const AppState& state, http::Request& request);
http::Response download_transaction_pdf(const AppState& state, http::Request& request);
http::Response modify_transaction(const AppState& state, http::Request& request);
http::Response erase_transaction(const AppState& state, http::Request& request);
http::Response reverse_transaction(const AppState& state, http::Request& request);
http::Response review_transaction(const AppState& state, http::Request& request);
http::Response bulk_transaction_action(const AppState& state, http::Request& request);
http::Response quick_book(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::transactions
