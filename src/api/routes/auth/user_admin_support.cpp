#include "api/routes/auth/user_admin_support.hpp"

#include "api/permissions/check.hpp"
#include "api/routes/auth/user_admin_handlers.hpp"

namespace tallvane::api::routes::auth {

storage::Result<std::string> require_user_admin(const AppState& state,
                                                const http::Request& request) {
  auto caller = permissions::require_session_permission(state, request, kUserAdminPermission);
  if (!caller) return caller;
  // Who may do what is changed by people only: a key changes no user. A HEAD
  // is answered by the GET handler and reads as much.
  if (request.method != "GET" && request.method != "HEAD") {
    if (auto person = permissions::refuse_api_key(request); !person) {
      return std::unexpected(std::move(person.error()));
    }
  }
  return caller;
}

}  // namespace tallvane::api::routes::auth
