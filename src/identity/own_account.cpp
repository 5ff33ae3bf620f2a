/*
 * Runs SQL against the `users` and `sessions` rows behind a user's own settings and the second
 * factor. Nothing is kept between calls: what one step reads, the caller hands to the next, as
 * with the pending secret that `read_pending_totp_secret` gives and `enable_totp_secret` compares
 * again. Where two requests could race, the UPDATE carries the expected old state in its WHERE
 * clause and the count of changed rows decides. Writes are audited on the connection that made
 * them, after the statements have succeeded.
 */
#include "identity/own_account.hpp"

#include <utility>

#include "core/text.hpp"
#include "identity/account_audit.hpp"

namespace tallvane::identity {

namespace {

using storage::DomainError;

// Counted in bytes after trimming, not in characters.
constexpr std::size_t kMaxLocaleBytes = 32;

}  // namespace

// An unknown id and a deactivated user both give no row, so the caller cannot tell them apart.
storage::Result<OwnAccount> read_own_account(storage::Connection& conn, std::string_view user_id) {
  auto row = conn.query_one(
      "SELECT username, password_hash, failed_login_attempts, locked_until, totp_enabled, "
      "totp_secret FROM users WHERE id = ?1 AND active = 1",
      {std::string(user_id)});
  // Two layers are checked: the outer result is a failed query, the inner optional a query that
  // found no row.
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::auth_failed("error.auth.invalid_session"));
  const storage::Row& u = **row;
  // The values are positional, so the SELECT list and the fields of `OwnAccount` must keep the
  // same order. A NULL attempt count reads as 0, and only a stored 1 counts as TOTP enabled;
  // `locked_until` and the secret stay optional, which keeps NULL apart from an empty text.
  return OwnAccount{
      u.str(0), u.str(1), u.integer(2).value_or(0), u.text(3), u.integer(4).value_or(0) == 1,
      u.text(5)};
}

// Takes a finished hash; checking the old password and hashing the new one are left to the caller.
storage::Result<void> change_own_password(storage::Connection& conn, std::string_view user_id,
                                          std::string_view kept_session_id,
                                          std::string_view password_hash) {
  const std::string id(user_id);
  // Immediate takes SQLite's write lock at the start, so no other writer gets between the password
  // change and the end of the other sessions.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  storage::Connection& c = tx->conn();
  auto changed = c.execute("UPDATE users SET password_hash = ?2 WHERE id = ?1",
                           {id, std::string(password_hash)});
  if (!changed) return std::unexpected(std::move(changed.error()));
  // `kept_session_id` must equal the stored `sessions.id`; a value that matches no row ends every
  // session of the user, the current one included.
  auto ended = c.execute("DELETE FROM sessions WHERE user_id = ?1 AND id <> ?2",
                         {id, std::string(kept_session_id)});
  if (!ended) return std::unexpected(std::move(ended.error()));
  audit_account_event(c, kSystemCompany, "change_own_password", "user", id, std::nullopt);
  return tx->commit();
}

storage::Result<std::string> change_own_locale(storage::Connection& conn, std::string_view user_id,
                                               std::string_view locale) {
  const std::string trimmed(core::trim(locale));
  // 32 letters with a blank on either side are 34 bytes on arrival but 32 once trimmed, and pass;
  // 33 letters fail.
  if (trimmed.empty() || trimmed.size() > kMaxLocaleBytes) {
    return storage::fail(DomainError::validation("error.auth.invalid_locale"));
  }
  const std::string id(user_id);
  auto changed = conn.execute("UPDATE users SET locale = ?1 WHERE id = ?2", {trimmed, id});
  if (!changed) return std::unexpected(std::move(changed.error()));
  audit_account_event(conn, kSystemCompany, "change_own_locale", "user", id, trimmed);
  return trimmed;
}

// Leaves `totp_secret` and `totp_enabled` alone, so a factor in force keeps working during a new
// set-up. A second call overwrites the first pending secret.
storage::Result<void> store_pending_totp_secret(storage::Connection& conn, std::string_view user_id,
                                                std::string_view sealed_pending_secret) {
  const std::string id(user_id);
  auto stored = conn.execute("UPDATE users SET totp_pending_secret = ?2 WHERE id = ?1",
                             {id, std::string(sealed_pending_secret)});
  if (!stored) return std::unexpected(std::move(stored.error()));
  audit_account_event(conn, kSystemCompany, "totp_setup_started", "user", id, std::nullopt);
  return {};
}

storage::Result<std::string> read_pending_totp_secret(storage::Connection& conn,
                                                      std::string_view user_id) {
  auto row =
      conn.query_one("SELECT totp_pending_secret FROM users WHERE id = ?1", {std::string(user_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::storage("TOTP confirmation: user row not found"));
  std::optional<std::string> stored = (*row)->text(0);
  // NULL and an empty text both mean that no set-up is waiting.
  if (!stored || stored->empty()) {
    return storage::fail(DomainError::validation("error.auth.totp_not_configured"));
  }
  return std::move(*stored);
}

storage::Result<void> enable_totp_secret(storage::Connection& conn, std::string_view user_id,
                                         std::string_view sealed_secret,
                                         std::string_view stored_pending) {
  const std::string id(user_id);
  // The comparison with ?3 makes this a compare-and-swap. If A is read as pending and another
  // set-up stores B before this runs, A matches no row and B stays pending. Repeating a successful
  // call also changes nothing, since the column is then NULL and NULL equals no value in SQL.
  auto enabled = conn.execute(
      "UPDATE users SET totp_secret = ?2, totp_enabled = 1, totp_pending_secret = NULL "
      "WHERE id = ?1 AND totp_pending_secret = ?3",
      {id, std::string(sealed_secret), std::string(stored_pending)});
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  if (*enabled == 0) return storage::fail(DomainError::auth_failed("error.auth.invalid_totp"));
  audit_account_event(conn, kSystemCompany, "totp_enabled", "user", id, std::nullopt);
  return {};
}

storage::Result<void> disable_totp(storage::Connection& conn, std::string_view user_id) {
  const std::string id(user_id);
  // The pending secret goes too, so a set-up begun earlier can no longer be confirmed.
  auto cleared = conn.execute(
      "UPDATE users SET totp_enabled = 0, totp_secret = NULL, totp_pending_secret = NULL "
      "WHERE id = ?1",
      {id});
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  audit_account_event(conn, kSystemCompany, "totp_disabled", "user", id, std::nullopt);
  return {};
}

// Expiry is not judged here: `expires_at` is handed back as stored, and the caller has to compare
// it.
storage::Result<TotpSignIn> read_totp_sign_in(storage::Connection& conn,
                                              std::string_view session_digest) {
  auto row = conn.query_one(
      "SELECT s.user_id, s.expires_at, s.verified, u.username, u.display_name, u.totp_secret "
      "FROM sessions s JOIN users u ON s.user_id = u.id WHERE s.id = ?1",
      {std::string(session_digest)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::auth_failed("error.auth.invalid_session"));
  const storage::Row& r = **row;
  // A NULL `verified` falls back to 1 and so reads as already verified, not as waiting for a code.
  return TotpSignIn{r.str(0), r.str(1), r.integer(2).value_or(1) != 0,
                    r.str(3), r.str(4), r.text(5)};
}

storage::Result<void> mark_session_verified(storage::Connection& conn,
                                            std::string_view session_digest,
                                            const TotpSignIn& sign_in) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The condition `verified = 0` lets one of two concurrent calls through: the first changes 1
  // row, the second 0 and gets the validation error before any audit row is written.
  auto verified =
      tx->conn().execute("UPDATE sessions SET verified = 1 WHERE id = ?1 AND verified = 0",
                         {std::string(session_digest)});
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (*verified == 0) {
    return storage::fail(DomainError::validation("error.auth.session_already_verified"));
  }
  audit_account_event(tx->conn(), kSystemCompany, "login_2fa_verified", "user", sign_in.user_id,
                      sign_in.username);
  return tx->commit();
}

}  // namespace tallvane::identity
