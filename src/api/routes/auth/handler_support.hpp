// auth handler support — what the sign-in handlers share and nothing outside
// routes/auth uses: audit rows on the handler's own connection, the signed-in
// user object, and the login limiter's keys (the JSON answers are the API's,
// api/handler_support.hpp).
// Thread-safety: stateless.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/app_state.hpp"
#include "api/handler_support.hpp"
#include "core/json_write.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::auth {

inline constexpr std::string_view kSystemCompany = "system";

// Writes one audit row now, on `conn` (inside the caller's transaction when
// there is one). A failed write is logged and never changes the answer.
void audit(storage::Connection& conn, std::string_view company_id, std::string_view action,
           std::string_view entity_type, std::string_view entity_id,
           std::optional<std::string_view> details);

// The user object of a sign-in answer: id, username, display_name, groups,
// companies and, when given, locale.
core::json::Json user_json(std::string_view id, std::string_view username,
                           std::string_view display_name, const std::vector<std::string>& groups,
                           const std::vector<std::string>& companies,
                           std::optional<std::string_view> locale);

// The login limiter's keys for a sign-in attempt on `account`: the caller's
// address (the socket peer; a forwarded address only from a proxy on this
// machine) and "user:" with the account exactly as sent.
std::array<std::string, 2> sign_in_keys(const http::Request& request, std::string_view account);

}  // namespace tallvane::api::routes::auth
