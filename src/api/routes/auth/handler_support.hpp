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

// The limiter keys of a sign-in attempt on `account` (exactly as sent) from
// the caller's address (the socket peer; a forwarded address only from a
// proxy on this machine). Failures count per account at this address, so
// one person's typing refuses no one else behind the same address; per
// account over all addresses; and per address alone under a looser limit,
// so that one address cannot try account name after account name.
struct SignInKeys {
  std::string address;       // the address alone (login_address_limiter)
  std::string account_here;  // the account at this address (login_limiter)
  std::string account;       // "user:" + the account (login_limiter)
};
SignInKeys sign_in_keys(const http::Request& request, std::string_view account);

// Whether the caller sits on this machine: its address (the socket peer, or
// the forwarded client when a local proxy forwards one) is loopback.
bool is_local_caller(const http::Request& request);

}  // namespace tallvane::api::routes::auth
