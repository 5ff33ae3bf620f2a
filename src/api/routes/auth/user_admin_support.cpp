#include "api/routes/auth/user_admin_support.hpp"

#include "api/permissions/check.hpp"
#include "api/routes/auth/user_admin_handlers.hpp"

namespace tallvane::api::routes::auth {

storage::Result<std::string> require_user_admin(const AppState& state,
                                                const http::Request& request) {
  auto caller = permissions::require_session_permission(state, request, kUserAdminPermission);
  if (!caller) return caller;
  // Who may do what is changed by people only: a key changes no user.
  if (request.method != "GET") {
    if (auto person = permissions::refuse_api_key(request); !person) {
      return std::unexpected(std::move(person.error()));
    }
  }
  return caller;
}

storage::Result<void> require_user_row(storage::Connection& conn, std::string_view user_id) {
  auto row = conn.query_one("SELECT 1 FROM users WHERE id = ?1", {std::string(user_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(storage::DomainError::not_found("User", std::string(user_id)));
  return {};
}

storage::Result<void> require_known_companies(storage::Connection& conn,
                                              const std::vector<std::string>& company_ids) {
  for (const std::string& company : company_ids) {
    auto row = conn.query_one("SELECT 1 FROM companies WHERE id = ?1", {company});
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return storage::fail(storage::DomainError::validation("error.invalid_company_id"));
  }
  return {};
}

}  // namespace tallvane::api::routes::auth
