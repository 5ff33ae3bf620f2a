#include "storage/users.hpp"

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
    values += ", ?" + std::to_string(params.size());
  }
  auto inserted =
      conn.execute("INSERT INTO users (" + columns + ") VALUES (" + values + ")", params);
  if (!inserted) return fail(inserted.error());
  return {};
}

}  // namespace tallvane::storage
