// PLACEHOLDER until its helper's branch replaces this file; never landed.
#include "api/routes/bank/bank_router.hpp"

namespace tallvane::api::routes::bank {
http::Response list_open_items(const AppState&, http::Request&) { return http::Response::empty(501); }
http::Response open_items_summary(const AppState&, http::Request&) { return http::Response::empty(501); }
}  // namespace tallvane::api::routes::bank
