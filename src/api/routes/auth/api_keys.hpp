// API keys — issuing, listing and revoking the keys programs use instead of a
// person's session. The raw key (two random UUID texts joined by "-", 73
// characters) appears only in the answer to its creation; the row keeps its
// first 8 characters as a look-up prefix and an Argon2id hash of the whole
// key. Every route needs `admin.api_keys` in company `default`; issuing and
// revoking also need a person's session (an API key is refused).
// Thread-safety: stateless handlers; the hash is made without holding a pool
// connection.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::auth {

// POST /api-keys: body {name, company_id, user_id?}; the owner (user_id, else
// the caller) must exist, be active and be allowed to use the company. A key
// for another user only from an installation administrator, and never for a
// user who holds a key in that company the caller lacks.
http::Response create_api_key(const AppState& state, http::Request& request);

// GET /api-keys[?company_id=]: every key (of one company when named), newest
// first, without hash or prefix.
http::Response list_api_keys(const AppState& state, http::Request& request);

// DELETE /api-keys/revoke?id=: deactivates the key and forgets its digest;
// 404 for an id naming none.
http::Response revoke_api_key(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::auth
