// PLACEHOLDER until its helper's branch replaces this file; never landed.
#include "api/routes/bank/bank_router.hpp"

namespace tallvane::api::routes::bank {
http::Response list_bank_profiles(const AppState&, http::Request&) { return http::Response::empty(501); }
http::Response save_bank_profile(const AppState&, http::Request&) { return http::Response::empty(501); }
http::Response delete_bank_profile(const AppState&, http::Request&) { return http::Response::empty(501); }
}  // namespace tallvane::api::routes::bank
