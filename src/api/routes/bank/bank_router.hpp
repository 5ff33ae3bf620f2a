// The bank module under /api/v1/bank: statement upload and the staging lines
// it stores, booking and dismissing those lines, the installation's CSV
// profiles and the open invoice items that payments settle.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::bank {

// Statement upload and staging lines (upload.cpp, staging.cpp).
http::Response parse_bank_statement_upload(const AppState& state, http::Request& request);
http::Response list_staging_lines(const AppState& state, http::Request& request);
http::Response count_staging_lines(const AppState& state, http::Request& request);
http::Response dismiss_staging_lines(const AppState& state, http::Request& request);

// Booking staging lines (book_staging.cpp).
http::Response book_staging_lines(const AppState& state, http::Request& request);

// CSV profiles (profiles.cpp).
http::Response list_bank_profiles(const AppState& state, http::Request& request);
http::Response save_bank_profile(const AppState& state, http::Request& request);
http::Response delete_bank_profile(const AppState& state, http::Request& request);

// Open invoice items (open_items.cpp).
http::Response list_open_items(const AppState& state, http::Request& request);
http::Response open_items_summary(const AppState& state, http::Request& request);

http::Router build_bank_router(const SharedState& state);

}  // namespace tallvane::api::routes::bank
