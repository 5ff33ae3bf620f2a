#include "api/routes/companies/visibility.hpp"

#include <utility>

#include "api/permissions/check.hpp"
#include "identity/access.hpp"

namespace tallvane::api::routes::companies {

storage::Result<VisibleCompanies> visible_companies_of_user(storage::Connection& conn,
                                                            std::string_view user_id) {
  if (identity::is_administrator(conn, user_id)) return VisibleCompanies();
  auto rows = conn.query(R"(
      SELECT company_id FROM user_companies WHERE user_id = ?1
      UNION
      SELECT ug.company_id FROM user_groups ug
        JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id
       WHERE ug.user_id = ?1 AND g.name = 'Admin')",
                         {std::string(user_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_set<std::string> ids;
  for (const storage::Row& r : *rows) ids.insert(r.str(0));
  return VisibleCompanies(std::move(ids));
}

}  // namespace tallvane::api::routes::companies
