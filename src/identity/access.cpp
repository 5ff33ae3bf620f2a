/*
 * Decides who may use which company, and with which permission keys, by building a few SQL texts
 * once and running them on the caller's connection or on one from the pool. One generator makes
 * the access columns and one reader decodes them, so sessions, API keys and plain user ids are
 * judged by the same rules. A query with columns of its own puts them first, and its loader tells
 * the reader where the access columns start. Functions returning a Result hand a failed query to
 * the caller; those returning a plain bool or set answer no or nothing.
 */
#include "identity/access.hpp"

#include <initializer_list>
#include <utility>

#include "storage/settings.hpp"

namespace tallvane::identity {

namespace {

// The company whose groups and links hold in company `{p}`: a scenario's
// users are its parent's (it copies neither groups nor links, and is made to
// let them book what-ifs), so a scenario resolves to its parent.
std::string holding_company(std::string_view p) {
  // The subquery is NULL for an ordinary company, an unknown id or a scenario without a parent,
  // and COALESCE then keeps the id itself. For a scenario S with parent P, S gives P and P gives
  // P. `p` is spliced in as SQL text, so it must be a placeholder or column expression, not a
  // value.
  return "COALESCE((SELECT sc.parent_company_id FROM companies sc WHERE sc.id = " +
         std::string(p) + " AND sc.is_scenario = 1), " + std::string(p) + ")";
}

// Membership of a named group: groups and memberships share company_id. The
// user is `{u}`, the company ?2 and company `default` ?3.
std::string access_columns(std::string_view u) {
  // Yields four columns in the order access_from reads them: administrator, read-only, linked,
  // company admin. The AND NOT EXISTS belongs to the second column and adds none. The first column
  // looks only at ?3 and the second at groups of every company, so just the last two depend on ?2,
  // through {c}. A column added or moved here must be matched there.
  std::string sql =
      "EXISTS (SELECT 1 FROM user_groups ug JOIN groups g "
      "        ON g.company_id = ug.company_id AND g.id = ug.group_id "
      "        WHERE ug.user_id = {u} AND ug.company_id = ?3 AND g.name = 'Admin'), "
      "EXISTS (SELECT 1 FROM user_groups ug JOIN groups g "
      "        ON g.company_id = ug.company_id AND g.id = ug.group_id "
      "        WHERE ug.user_id = {u} AND g.name = 'Readonly') "
      "AND NOT EXISTS (SELECT 1 FROM user_groups ug JOIN groups g "
      "        ON g.company_id = ug.company_id AND g.id = ug.group_id "
      "        WHERE ug.user_id = {u} AND g.name IN ('Admin', 'Boekhouder', 'Api')), "
      "EXISTS (SELECT 1 FROM user_companies WHERE user_id = {u} AND company_id = {c}), "
      "EXISTS (SELECT 1 FROM user_groups ug JOIN groups g "
      "        ON g.company_id = ug.company_id AND g.id = ug.group_id "
      "        WHERE ug.user_id = {u} AND ug.company_id = {c} AND g.name = 'Admin')";
  const std::string company = holding_company("?2");
  for (const auto& [mark, value] : {std::pair<std::string_view, std::string_view>{"{u}", u},
                                    std::pair<std::string_view, std::string_view>{"{c}", company}}) {
    for (std::size_t at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at)) {
      sql.replace(at, mark.size(), value);
      // Going on after the inserted text keeps a value from being searched again. With `u` =
      // s.user_id, the three characters of the mark become nine, and `at` moves on by nine.
      at += value.size();
    }
  }
  return sql;
}

const std::string& access_sql() {
  // Without a FROM this gives one row whatever the ids, so a user with no groups or links gets
  // four zeros rather than no row.
  static const std::string sql = "SELECT " + access_columns("?1");
  return sql;
}

// The session (by its stored id, ?1) with its user and that user's access,
// so the frame reads all it needs in one statement.
const std::string& session_access_sql() {
  // Four columns come before the access columns, which therefore start at index 4. The join drops
  // a session whose user row is gone; expiry, `verified` and `active` are left to
  // load_session_access.
  static const std::string sql =
      "SELECT s.user_id, s.expires_at, s.verified, u.active, " + access_columns("s.user_id") +
      " FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.id = ?1";
  return sql;
}

// The key row (by id, ?1) of an active user with that user's access.
const std::string& key_access_sql() {
  // Inactive keys and owners are filtered out here, so they give no row. Three columns precede the
  // access columns, which start at index 3. ?2 is the company asked about, which may differ from
  // the key's own company_id; both are reported and not compared.
  static const std::string sql = "SELECT k.company_id, k.user_id, k.key_prefix IS NOT NULL, " +
                                 access_columns("k.user_id") +
                                 " FROM api_keys k JOIN users u ON u.id = k.user_id "
                                 "WHERE k.id = ?1 AND k.active = 1 AND u.active = 1";
  return sql;
}

// The keys user ?2 holds in company ?1, through the company's holder.
const std::string& permissions_sql() {
  // DISTINCT because two groups of one user may grant the same key. The numbering differs from the
  // access columns, where the user comes first.
  static const std::string sql =
      "SELECT DISTINCT gp.permission_key FROM user_groups ug JOIN group_permissions gp "
      "ON gp.company_id = ug.company_id AND gp.group_id = ug.group_id "
      "WHERE ug.company_id = " +
      holding_company("?1") + " AND ug.user_id = ?2";
  return sql;
}

// Whether user ?2 holds key ?3 in company ?1.
const std::string& permission_held_sql() {
  // One grant is enough, so LIMIT 1 stops at the first even when several groups give the key.
  static const std::string sql =
      "SELECT 1 FROM user_groups ug JOIN group_permissions gp "
      "ON gp.company_id = ug.company_id AND gp.group_id = ug.group_id "
      "WHERE ug.company_id = " +
      holding_company("?1") + " AND ug.user_id = ?2 AND gp.permission_key = ?3 LIMIT 1";
  return sql;
}

// `first` is the index of the administrator column, and the other three follow it directly. EXISTS
// yields 0 or 1, so no NULL has to be handled.
UserAccess access_from(const storage::Row& r, std::size_t first) {
  UserAccess access;
  access.administrator = r.int64(first) != 0;
  access.read_only = r.int64(first + 1) != 0;
  access.linked = r.int64(first + 2) != 0;
  access.company_admin = r.int64(first + 3) != 0;
  return access;
}

}  // namespace

storage::Result<UserAccess> load_user_access(storage::Connection& conn, std::string_view user_id,
                                             std::string_view company_id) {
  // The values fill ?1, ?2 and ?3 in this order. Both ids are text, so swapping them would still
  // run and quietly answer for the wrong user.
  auto row = conn.query_one(access_sql(), {std::string(user_id), std::string(company_id),
                                           std::string(storage::kDefaultCompany)});
  if (!row) return std::unexpected(std::move(row.error()));
  // Every flag of a fresh UserAccess is false, so this path grants nothing.
  if (!*row) return UserAccess{};
  return access_from(**row, 0);
}

storage::Result<std::optional<SessionAccess>> load_session_access(storage::Connection& conn,
                                                                  std::string_view token,
                                                                  std::string_view company_id,
                                                                  const core::Timestamp& now) {
  // Sessions are looked up by the token's digest, so the presented token itself never goes into
  // the query. The digest is kept for the LiveSession and moved there only after the query has
  // used it.
  std::string digest = session_token_digest(token);
  auto row = conn.query_one(session_access_sql(), {digest, std::string(company_id),
                                                   std::string(storage::kDefaultCompany)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<SessionAccess>{};
  const storage::Row& r = **row;
  // An unknown token, an expired session, an unverified one and an inactive user all give the same
  // nullopt, so a caller cannot tell them apart.
  if (!session_is_live(r.str(1), now)) return std::optional<SessionAccess>{};
  // `verified` must be exactly 1, while any nonzero `active` will do.
  if (r.int64(2) != 1 || r.int64(3) == 0) return std::optional<SessionAccess>{};
  return std::optional<SessionAccess>{
      SessionAccess{LiveSession{std::move(digest), r.str(0)}, access_from(r, 4), r.str(1)}};
}

storage::Result<std::optional<KeyAccess>> load_key_access(storage::Connection& conn,
                                                          std::string_view key_id,
                                                          std::string_view company_id) {
  auto row = conn.query_one(key_access_sql(), {std::string(key_id), std::string(company_id),
                                               std::string(storage::kDefaultCompany)});
  if (!row) return std::unexpected(std::move(row.error()));
  // Covers an unknown id, an inactive key and an inactive owner alike. The key's hash is neither
  // read nor compared here, so a result says nothing about whether the right key was presented.
  if (!*row) return std::optional<KeyAccess>{};
  const storage::Row& r = **row;
  return std::optional<KeyAccess>{
      KeyAccess{r.str(0), r.str(1), r.int64(2) != 0, access_from(r, 3)}};
}

// The prefix only narrows the search: rows without one come back for every prefix, so each
// key_hash still has to be checked. With key A under the prefix asked for, B under another and C
// under none, the result is A, then C.
storage::Result<std::vector<KeyCandidate>> read_key_candidates(storage::Connection& conn,
                                                               std::string_view prefix) {
  // Two branches so the prefixed rows are found through their index.
  auto rows = conn.query(
      "SELECT * FROM ("
      "SELECT k.id, k.key_hash, k.company_id, k.user_id, 1 AS prefixed, k.rowid AS pos "
      "FROM api_keys k JOIN users u ON u.id = k.user_id "
      "WHERE k.key_prefix = ?1 AND k.active = 1 AND u.active = 1 "
      "UNION ALL "
      "SELECT k.id, k.key_hash, k.company_id, k.user_id, 0, k.rowid "
      "FROM api_keys k JOIN users u ON u.id = k.user_id "
      "WHERE k.key_prefix IS NULL AND k.active = 1 AND u.active = 1"
      ") ORDER BY prefixed DESC, pos",
      {std::string(prefix)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<KeyCandidate> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    // Column 4 is the constant of the branch the row came from, not a stored value.
    out.push_back(KeyCandidate{row.str(0), row.str(1), row.str(2), row.str(3), row.int64(4) == 1});
  }
  return out;
}

// The IS NULL test lets calls repeat or race, since the first prefix written stays. Changing no
// row, also for an unknown id, counts as success.
storage::Result<void> set_missing_key_prefix(storage::Connection& conn, std::string_view key_id,
                                             std::string_view prefix) {
  auto done =
      conn.execute("UPDATE api_keys SET key_prefix = ?1 WHERE id = ?2 AND key_prefix IS NULL",
                   {std::string(prefix), std::string(key_id)});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The administrator column reads only ?3, so the company passed here has no effect on the answer.
bool is_administrator(storage::Connection& conn, std::string_view user_id) {
  auto access = load_user_access(conn, user_id, storage::kDefaultCompany);
  return access && access->administrator;
}

storage::Result<bool> is_readonly_user(storage::Connection& conn, std::string_view user_id) {
  // Read-only status spans all companies, so here too the company passed is only a filler.
  auto access = load_user_access(conn, user_id, storage::kDefaultCompany);
  if (!access) return std::unexpected(std::move(access.error()));
  return access->read_only;
}

storage::Result<std::unordered_set<std::string>> load_user_permissions(storage::Connection& conn,
                                                                       std::string_view company_id,
                                                                       std::string_view user_id) {
  std::unordered_set<std::string> keys;
  auto done = conn.for_each(
      permissions_sql(),
      {std::string(company_id), std::string(user_id)}, [&](const storage::Row& r) {
        keys.insert(r.str(0));
        return true;
      });
  // Keys gathered before a failure are dropped, so a caller never takes a partial set for the
  // whole.
  if (!done) return std::unexpected(std::move(done.error()));
  return keys;
}

// An empty set can mean no keys, no connection or a failed query; the overload taking a Connection
// tells a failure apart. This one takes a pool connection of its own, a second one if the caller
// already holds one.
std::unordered_set<std::string> load_user_permissions(storage::Pool& db,
                                                      std::string_view company_id,
                                                      std::string_view user_id) {
  std::unordered_set<std::string> keys;
  auto conn = db.acquire();
  if (!conn) return keys;
  auto rows = (*conn)->query(
      permissions_sql(),
      {std::string(company_id), std::string(user_id)});
  if (!rows) return keys;
  for (const storage::Row& r : *rows) keys.insert(r.str(0));
  return keys;
}

// Looks at group grants alone: being an administrator gives no shortcut here.
bool user_has_permission(storage::Pool& db, std::string_view company_id, std::string_view user_id,
                         std::string_view key) {
  auto conn = db.acquire();
  if (!conn) return false;
  auto row = (*conn)->query_one(
      permission_held_sql(),
      {std::string(company_id), std::string(user_id), std::string(key)});
  // The first test is for a failed query, the second for a missing row; both refuse.
  return row && row->has_value();
}

}  // namespace tallvane::identity
