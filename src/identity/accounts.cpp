/*
 * Reads and updates user accounts for sign-in and first setup, and checks passwords and TOTP
 * codes. A password sign-in starts from one row lookup, whose hash can be verified here; a failure
 * is then counted in the row and a success clears the count. The lookup only reports the lock and
 * the active flag and does not act on them. Crypto failures become Internal errors, kept apart
 * from a plain mismatch, while database errors pass through unchanged. Setup runs in one
 * transaction, so the account, its company link and its group membership stand or fall together.
 */
#include "identity/accounts.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/password.hpp"
#include "core/totp.hpp"
#include "identity/account_audit.hpp"
#include "identity/sessions.hpp"
#include "storage/users.hpp"

namespace tallvane::identity {

using storage::DomainError;

storage::Result<std::int64_t> count_users(storage::Connection& conn) {
  auto row = conn.query_one("SELECT COUNT(*) FROM users");
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? (*row)->int64(0) : 0;
}

storage::Result<std::vector<std::string>> read_user_group_names(storage::Connection& conn,
                                                                std::string_view user_id) {
  // Group ids belong to a company, so the join needs both columns. DISTINCT merges equal names: a
  // user in Admin of two companies gets Admin once.
  auto rows = conn.query(R"(
    SELECT DISTINCT g.name FROM user_groups ug
    JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id
    WHERE ug.user_id = ?1 ORDER BY g.name
  )",
                         {std::string(user_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> names;
  for (const storage::Row& r : *rows) names.push_back(r.str(0));
  return names;
}

std::vector<std::string> user_group_names(storage::Connection& conn, std::string_view user_id) {
  // A failed read looks like a user without groups here, so use read_user_group_names where that
  // difference matters.
  return read_user_group_names(conn, user_id).value_or(std::vector<std::string>{});
}

storage::Result<std::vector<std::string>> user_company_ids(storage::Connection& conn,
                                                           std::string_view user_id) {
  // Only stored links are read: companies open to the user through an Admin group are not added,
  // and a scenario is not resolved to its parent.
  auto rows = conn.query("SELECT company_id FROM user_companies WHERE user_id = ?1",
                         {std::string(user_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return collect_company_id_column(*rows);
}

storage::Result<std::string> hash_password(std::string_view password) {
  auto hash = core::hash_password(password);
  if (!hash) return storage::fail(DomainError::internal(std::move(hash.error())));
  return std::move(*hash);
}

// Three outcomes: true for a match, false for a mismatch, an error when the check itself failed.
// Test the Result before its value, since a Result holding false is still a success.
storage::Result<bool> verify_password(std::string_view password, std::string_view stored_hash) {
  auto ok = core::verify_password(password, stored_hash);
  if (!ok) return storage::fail(DomainError::internal(std::move(ok.error())));
  return *ok;
}

const std::string& dummy_password_hash() {
  // Made on the first call and shared from then on; the language guarantees that threads arriving
  // together wait for one initialisation. That first call also bears the cost of making the hash.
  static const std::string kHash = [] {
    // A random password nobody knows; the hash is made like every stored one.
    auto secret = core::random_bytes(32);
    auto hash = core::hash_password(secret ? core::hex_encode(*secret) : "tallvane-unknown-user");
    return hash ? std::move(*hash) : std::string();
  }();
  return kHash;
}

storage::Result<std::optional<std::int64_t>> matching_totp_step(std::string_view base32_secret,
                                                                std::string_view code,
                                                                const core::Timestamp& now) {
  auto secret = core::decode_totp_secret(base32_secret);
  if (!secret) return storage::fail(DomainError::internal(std::move(secret.error())));
  const core::TotpParams params;
  const std::int64_t seconds = now.unix_seconds();
  // Integer division gives the number of whole steps since the epoch, with times before it clamped
  // to 0. With 30-second steps, second 65 falls in step 2, so the loop tries 1, 2 and 3.
  const std::int64_t step = (seconds >= 0 ? seconds : 0) / params.step_seconds;
  std::optional<std::int64_t> matched;
  // All three candidates are compared, so the time taken says nothing about
  // which of them (if any) matched.
  for (std::int64_t candidate = step - 1; candidate <= step + 1; ++candidate) {
    // In step 0 the candidate before it is -1, which the unsigned cast below would turn into a
    // huge counter.
    if (candidate < 0) continue;
    const std::string expected = core::hotp_code(*secret, static_cast<std::uint64_t>(candidate),
                                                 params.algorithm, params.digits);
    // No break on a match. Should two steps share a code, the later one is reported.
    if (core::constant_time_equal(expected, code)) matched = candidate;
  }
  return matched;
}

// Drops the matched step, so a caller that must refuse a code used twice needs matching_totp_step
// instead.
storage::Result<bool> verify_totp_code(std::string_view base32_secret, std::string_view code,
                                       const core::Clock& clock) {
  auto step = matching_totp_step(base32_secret, code, clock.now());
  if (!step) return std::unexpected(std::move(step.error()));
  return step->has_value();
}

storage::Result<void> require_password_length(std::string_view password) {
  // size() counts bytes, not characters: three two-byte letters make 6 and pass, while five ASCII
  // letters do not.
  if (password.size() < kMinPasswordBytes) {
    return storage::fail(storage::DomainError::validation("error.auth.password_min_length"));
  }
  return {};
}

namespace {

// Reads by column name because the two queries using it list their columns in different orders.
// Fields it does not set keep their defaults, and a NULL totp_enabled counts as off.
SignInAccount sign_in_account_from(const storage::Row& u) {
  SignInAccount account;
  account.id = u.str("id");
  account.username = u.str("username");
  account.display_name = u.str("display_name");
  account.locale = u.text("locale");
  account.totp_enabled = u.integer("totp_enabled").value_or(0) == 1;
  return account;
}

}  // namespace

storage::Result<std::optional<SignInAccount>> find_sign_in_account(storage::Connection& conn,
                                                                   std::string_view username) {
  auto row = conn.query_one(
      "SELECT id, username, password_hash, display_name, active, failed_login_attempts, "
      "locked_until, totp_enabled, locale FROM users WHERE username = ?1",
      {std::string(username)});
  if (!row) return std::unexpected(std::move(row.error()));
  // An unknown username is an empty optional, not an error, so the caller can still spend the time
  // of a password check on it.
  if (!*row) return std::optional<SignInAccount>();
  const storage::Row& u = **row;
  SignInAccount account = sign_in_account_from(u);
  // These are read by position, so the SELECT list must keep its order: 2 is password_hash, 4
  // active, 5 failed_login_attempts and 6 locked_until.
  account.password_hash = u.str(2);
  account.active = u.int64(4) != 0;
  account.failed_attempts = u.int64(5);
  account.locked_until = u.text(6);
  return std::optional<SignInAccount>(std::move(account));
}

storage::Result<std::optional<SignInAccount>> find_first_admin_account(storage::Connection& conn) {
  // EXISTS rather than a join keeps a user in several Admin groups to one row. The id breaks ties
  // between equal creation times, so the choice is stable.
  auto row = conn.query_one(
      "SELECT u.id, u.username, u.display_name, u.locale, u.totp_enabled FROM users u "
      "WHERE u.active = 1 AND EXISTS (SELECT 1 FROM user_groups ug JOIN groups g "
      "ON g.company_id = ug.company_id AND g.id = ug.group_id "
      "WHERE ug.user_id = u.id AND g.name = 'Admin') "
      "ORDER BY u.created_at ASC, u.id ASC LIMIT 1");
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<SignInAccount>();
  // `active` keeps its default of true, which holds because the query selects only active users.
  return std::optional<SignInAccount>(sign_in_account_from(**row));
}

storage::Result<std::optional<std::int64_t>> add_failed_sign_in(storage::Connection& conn,
                                                                std::string_view user_id,
                                                                std::string_view lock_until,
                                                                std::int64_t lock_threshold) {
  // Expressions in an UPDATE see the old row, hence the + 1 in the CASE, while RETURNING gives the
  // new count. With a threshold of 5 and 4 failures stored, 5 >= 5 sets the lock and 5 is
  // returned. Below the threshold locked_until stays as it was; each failure from there on sets it
  // anew.
  auto updated = conn.query_one(
      "UPDATE users SET failed_login_attempts = failed_login_attempts + 1, "
      "locked_until = CASE WHEN failed_login_attempts + 1 >= ?3 THEN ?2 ELSE locked_until END "
      "WHERE id = ?1 RETURNING failed_login_attempts",
      {std::string(user_id), std::string(lock_until), lock_threshold});
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (!*updated) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>((*updated)->int64(0));
}

// Count and lock are cleared together: with the old count left in place, the next wrong password
// could lock the account again at once.
storage::Result<void> clear_failed_sign_ins(storage::Connection& conn, std::string_view user_id) {
  auto done =
      conn.execute("UPDATE users SET failed_login_attempts = 0, locked_until = NULL WHERE id = ?1",
                   {std::string(user_id)});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

storage::Result<void> create_first_admin(storage::Connection& conn, std::string_view user_id,
                                         std::string_view username, std::string_view password_hash,
                                         std::string_view display_name) {
  const std::string id(user_id);
  // The users table may or may not have a role column, and naming a missing one would fail the
  // insert. Both statements take the same four parameters.
  const bool has_role = storage::users_have_role_column(conn);
  // Immediate mode takes the write lock at the start, so no other writer can come between here and
  // the commit. Every statement below must go through `c` to be part of it.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  // Inserts only into an empty table: of two setups racing, one writes.
  auto inserted =
      c.execute(has_role ? "INSERT INTO users (id, username, password_hash, display_name, role) "
                           "SELECT ?1, ?2, ?3, ?4, 'Admin' WHERE (SELECT COUNT(*) FROM users) = 0"
                         : "INSERT INTO users (id, username, password_hash, display_name) "
                           "SELECT ?1, ?2, ?3, ?4 WHERE (SELECT COUNT(*) FROM users) = 0",
                {id, std::string(username), std::string(password_hash), std::string(display_name)});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // No row inserted means the table already held a user, even an inactive one. Returning without a
  // commit leaves nothing behind, here and in the failures below.
  if (*inserted == 0) {
    return storage::fail(DomainError::validation("error.auth.setup_already_done"));
  }
  // OR IGNORE accepts a link that already exists for this id.
  auto linked = c.execute(
      "INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, 'default')", {id});
  if (!linked) return std::unexpected(std::move(linked.error()));
  // The group's id is looked up by name, and is_system = 1 keeps an ordinary group that happens to
  // be called Admin from being used.
  auto admin = c.execute(
      "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
      "SELECT 'default', ?1, id FROM groups "
      "WHERE company_id = 'default' AND name = 'Admin' AND is_system = 1",
      {id});
  if (!admin) return std::unexpected(std::move(admin.error()));
  // A setup that cannot make its user an administrator leaves an installation
  // nobody can manage.
  if (*admin == 0) {
    return storage::fail(DomainError::internal(
        "company 'default' has no built-in group 'Admin'; the first administrator would have "
        "no rights"));
  }
  // Written before the commit, so the audit row is kept only if the account is. A failure to write
  // it is logged and does not stop the setup.
  audit_account_event(c, kSystemCompany, "setup_admin", "user", id, username);
  return tx->commit();
}

}  // namespace tallvane::identity
