#include "identity/admin_guard.hpp"

#include "storage/settings.hpp"

namespace tallvane::identity {

storage::Result<bool> administrator_remains(storage::Connection& conn) {
  auto row = conn.query_one(
      "SELECT EXISTS (SELECT 1 FROM users u "
      "  JOIN user_groups ug ON ug.user_id = u.id AND ug.company_id = ?1 "
      "  JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id "
      "  WHERE u.active = 1 AND g.name = 'Admin' AND EXISTS ("
      "    SELECT 1 FROM user_groups k JOIN group_permissions gp "
      "      ON gp.company_id = k.company_id AND gp.group_id = k.group_id "
      "    WHERE k.user_id = u.id AND k.company_id = ?1 AND gp.permission_key = 'admin.users'))",
      {std::string(storage::kDefaultCompany)});
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && (**row).int64(0) != 0;
}

storage::Result<AdminGuard> AdminGuard::before_change(storage::Connection& conn) {
  auto had = administrator_remains(conn);
  if (!had) return std::unexpected(std::move(had.error()));
  return AdminGuard(*had);
}

storage::Result<void> AdminGuard::after_change(storage::Connection& conn,
                                               std::string_view refusal_key) const {
  if (!had_administrator_) return {};
  auto remains = administrator_remains(conn);
  if (!remains) return std::unexpected(std::move(remains.error()));
  if (!*remains) return storage::fail(storage::DomainError::validation(std::string(refusal_key)));
  return {};
}

}  // namespace tallvane::identity
