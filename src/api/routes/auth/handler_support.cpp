/*
 * Builds the values that sign-in handlers share: the user object of an answer, the limiter keys
 * and the local-caller check, the last two based on the request's `client_address`.
 */
#include "api/routes/auth/handler_support.hpp"

#include "api/request_context.hpp"

namespace tallvane::api::routes::auth {

core::json::Json user_json(std::string_view id, std::string_view username,
                           std::string_view display_name, const std::vector<std::string>& groups,
                           const std::vector<std::string>& companies,
                           std::optional<std::string_view> locale) {
  core::json::Json user = core::json::Json::object();
  user["id"] = std::string(id);
  user["username"] = std::string(username);
  user["display_name"] = std::string(display_name);
  user["groups"] = groups;
  user["companies"] = companies;
  // Without a locale the member is left out, not set to null.
  if (locale) user["locale"] = std::string(*locale);
  return user;
}

// For account `ann` at address A the keys are A, then `user-at:A` with a line feed and `ann`, then
// `user:ann`. `address` is moved only after `here` has copied it.
SignInKeys sign_in_keys(const http::Request& request, std::string_view account) {
  std::string address = client_address(request);
  // A header value holds no line feed, so the two parts cannot run together.
  std::string here = "user-at:" + address + "\n" + std::string(account);
  return {std::move(address), std::move(here), "user:" + std::string(account)};
}

bool is_local_caller(const http::Request& request) {
  return is_loopback_address(client_address(request));
}

}  // namespace tallvane::api::routes::auth
