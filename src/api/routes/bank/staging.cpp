// PLACEHOLDER until its helper's branch replaces this file; never landed.
#include "api/routes/bank/bank_router.hpp"

namespace tallvane::api::routes::bank {
http::Response list_staging_lines(const AppState&, http::Request&) { return http::Response::empty(501); }
http::Response count_staging_lines(const AppState&, http::Request&) { return http::Response::empty(501); }
http::Response dismiss_staging_lines(const AppState&, http::Request&) { return http::Response::empty(501); }
}  // namespace tallvane::api::routes::bank
