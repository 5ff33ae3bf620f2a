/*
 * Writes account rows, replaces the companies an account is linked to, and answers whether an
 * account is a client of a company's portal. The insert first asks the schema which columns it may
 * name, and the company replacement depends on the order of its three statements. Nothing here
 * opens a transaction. Apart from the schema check, which answers with a plain bool, a database
 * error comes back in the Result.
 */
#include "storage/users.hpp"

#include "core/json_write.hpp"

namespace tallvane::storage {

bool users_have_role_column(Connection& conn) {
  auto row = conn.query_one("SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'role'");
  return row && *row && (*row)->int64(0) > 0;
}

Result<void> insert_user(Connection& conn, const NewUser& user) {
  // Only the columns given are named: the oldest tables have no `email`.
  std::string columns = "id, username, password_hash, display_name";
  std::string values = "?1, ?2, ?3, ?4";
  std::vector<Value> params = {user.id, user.username, user.password_hash, user.display_name};
  if (user.email) {
    columns += ", email";
    params.emplace_back(*user.email);
    values += ", ?" + std::to_string(params.size());
  }
  if (users_have_role_column(conn)) {
    columns += ", role";
    params.emplace_back(user.legacy_role);
    // The value is already in `params`, so its size is the placeholder's number: the role is ?6
    // after an e-mail and ?5 without one.
    values += ", ?" + std::to_string(params.size());
  }
  auto inserted =
      conn.execute("INSERT INTO users (" + columns + ") VALUES (" + values + ")", params);
  if (!inserted) return fail(inserted.error());
  return {};
}

Result<void> replace_user_companies(Connection& conn, const std::string& user_id,
                                    const std::vector<std::string>& companies) {
  const std::string listed = core::json::dump(companies);
  // Must run while `user_companies` still holds the old links, because the subquery reads them.
  // Going from A and B to B and C ends the groups in A; an empty list ends the groups in every
  // linked company.
  auto ended = conn.execute(
      "DELETE FROM user_groups WHERE user_id = ?1 AND company_id IN "
      "(SELECT company_id FROM user_companies WHERE user_id = ?1) "
      "AND company_id NOT IN (SELECT value FROM json_each(?2))",
      {user_id, listed});
  if (!ended) return fail(ended.error());
  auto cleared = conn.execute("DELETE FROM user_companies WHERE user_id = ?1", {user_id});
  if (!cleared) return fail(cleared.error());
  auto linked = conn.execute(
      "INSERT OR IGNORE INTO user_companies (user_id, company_id) "
      "SELECT ?1, value FROM json_each(?2)",
      {user_id, listed});
  if (!linked) return fail(linked.error());
  return {};
}

Result<bool> is_client_portal_user(Connection& conn, std::string_view user_id,
                                   std::string_view company) {
  // Admin in the company 'default' rules a client out just as Admin in the company itself does.
  auto row = conn.query_one(
      "SELECT EXISTS (SELECT 1 FROM user_groups ug JOIN groups g "
      "  ON g.company_id = ug.company_id AND g.id = ug.group_id "
      "  WHERE ug.user_id = ?1 AND ug.company_id = ?2 AND g.name = 'Klant' AND g.is_system = 1) "
      "AND NOT EXISTS (SELECT 1 FROM user_groups ug JOIN groups g "
      "  ON g.company_id = ug.company_id AND g.id = ug.group_id "
      "  WHERE ug.user_id = ?1 AND g.name = 'Admin' AND ug.company_id IN (?2, 'default'))",
      {std::string(user_id), std::string(company)});
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value() && (*row)->int64(0) != 0;
}

}  // namespace tallvane::storage
