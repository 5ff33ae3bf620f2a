#include "identity/password_resets.hpp"

#include "core/logging.hpp"
#include "core/password.hpp"
#include "core/text.hpp"
#include "identity/account_audit.hpp"
#include "identity/sessions.hpp"

namespace tallvane::identity {

using storage::DomainError;

// SQLite's LOWER folds ASCII only, so the comparison is made here; the query
// narrows the rows to the ASCII-equal ones and those holding any byte outside
// printable ASCII, the only ones whose Unicode lower case can differ.
storage::Result<std::optional<ResetRecipient>> find_reset_recipient(storage::Connection& conn,
                                                                    const std::string& address) {
  auto rows = conn.query(
      "SELECT id, username, email FROM users WHERE active = 1 AND email IS NOT NULL "
      "AND (LOWER(email) = ?1 OR email GLOB '*[^ -~]*') ORDER BY rowid",
      {address});
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const storage::Row& row : *rows) {
    if (core::to_lowercase(row.str(2)) == address) {
      return std::optional<ResetRecipient>(ResetRecipient{row.str(0), row.str(1)});
    }
  }
  return std::optional<ResetRecipient>();
}

storage::Result<void> store_reset_code(storage::Connection& conn, std::string_view user_id,
                                       std::string_view code, std::string_view expires_at) {
  auto retired =
      conn.execute("UPDATE password_reset_tokens SET used = 1 WHERE user_id = ?1 AND used = 0",
                   {std::string(user_id)});
  if (!retired) {
    TV_WARN("tallvane::auth", "Earlier reset codes of user {} not retired: {}", user_id,
            retired.error().display());
  }
  auto stored = conn.execute(
      "INSERT INTO password_reset_tokens (token, user_id, expires_at) VALUES (?1, ?2, ?3)",
      {core::sha256_hex(code), std::string(user_id), std::string(expires_at)});
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

storage::Result<std::string> reset_code_user(storage::Connection& conn, std::string_view code,
                                             const core::Timestamp& now) {
  auto row = conn.query_one(
      "SELECT token, user_id, expires_at, used FROM password_reset_tokens WHERE token = ?1",
      {core::sha256_hex(code)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::auth_failed("error.auth.invalid_reset_code"));
  const storage::Row& r = **row;
  if (r.int64(3) != 0) return storage::fail(DomainError::auth_failed("error.auth.reset_code_used"));
  // An expired code answers like an unknown one.
  if (!session_is_live(r.str(2), now)) {
    return storage::fail(DomainError::auth_failed("error.auth.invalid_reset_code"));
  }
  return r.str(1);
}

storage::Result<void> complete_password_reset(storage::Connection& conn, std::string_view code,
                                              std::string_view user_id, std::string_view hash) {
  const std::string digest = core::sha256_hex(code);
  const std::string user(user_id);
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  // Using the code up first makes a second, concurrent reset with the same
  // code fail here.
  auto used = c.execute("UPDATE password_reset_tokens SET used = 1 WHERE token = ?1 AND used = 0",
                        {digest});
  if (!used) return std::unexpected(std::move(used.error()));
  if (*used == 0) return storage::fail(DomainError::auth_failed("error.auth.reset_code_used"));
  auto changed =
      c.execute("UPDATE users SET password_hash = ?2 WHERE id = ?1", {user, std::string(hash)});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) {
    // The user went away since the code was read (the code row would have
    // gone with it); nothing is changed.
    return storage::fail(DomainError::auth_failed("error.auth.invalid_reset_code"));
  }
  auto ended = c.execute("DELETE FROM sessions WHERE user_id = ?1", {user});
  if (!ended) return std::unexpected(std::move(ended.error()));
  audit_account_event(c, kSystemCompany, "password_reset_completed", "user", user, std::nullopt);
  return tx->commit();
}

}  // namespace tallvane::identity
