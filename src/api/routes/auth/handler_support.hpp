// auth handler support — what the sign-in handlers share and nothing outside
// routes/auth uses: the signed-in user object, the login limiter's keys and
// whether a caller is on this machine (the JSON answers are the API's,
// api/handler_support.hpp; audit rows are identity/account_audit.hpp).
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
#include "identity/account_audit.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::auth {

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

// Whether the caller sits on this machine: its address (the socket peer, or
// the forwarded client when a local proxy forwards one) is loopback.
bool is_local_caller(const http::Request& request);

}  // namespace tallvane::api::routes::auth
