// identity own account — what a signed-in user changes on his own account
// (password, locale, the TOTP second factor's set-up and switching it off),
// and the rows the second factor's sign-in and confirmation read and write.
// A TOTP secret is stored sealed (identity/totp_secrets.hpp): a new one waits
// as pending until a first code confirms it, and only then replaces the one
// in force. Every change leaves an account audit row.
// Thread-safety: stateless; Connections are the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::identity {

// The caller's active row as the password and TOTP checks need it;
// AuthFailed "error.auth.invalid_session" when the user is gone or inactive.
struct OwnAccount {
  std::string username;
  std::string password_hash;
  std::int64_t failed_attempts = 0;
  std::optional<std::string> locked_until;
  bool totp_enabled = false;
  std::optional<std::string> totp_secret;  // sealed, the secret in force
};
storage::Result<OwnAccount> read_own_account(storage::Connection& conn, std::string_view user_id);

// The new password's hash; whoever else was signed in with the old password
// is signed out, the session `kept_session_id` goes on. One transaction.
storage::Result<void> change_own_password(storage::Connection& conn, std::string_view user_id,
                                          std::string_view kept_session_id,
                                          std::string_view password_hash);

// Stores the locale trimmed and gives it; Validation "error.auth.invalid_locale"
// for one empty or longer than 32 bytes.
storage::Result<std::string> change_own_locale(storage::Connection& conn, std::string_view user_id,
                                               std::string_view locale);

// A new secret (sealed as pending) waiting for confirmation.
storage::Result<void> store_pending_totp_secret(storage::Connection& conn, std::string_view user_id,
                                                std::string_view sealed_pending_secret);

// The user's sealed pending secret; Validation "error.auth.totp_not_configured"
// when none waits.
storage::Result<std::string> read_pending_totp_secret(storage::Connection& conn,
                                                      std::string_view user_id);

// Puts the confirmed secret in force, only while `stored_pending` is still the
// pending one (a set-up that ran meanwhile made it obsolete: AuthFailed
// "error.auth.invalid_totp").
storage::Result<void> enable_totp_secret(storage::Connection& conn, std::string_view user_id,
                                         std::string_view sealed_secret,
                                         std::string_view stored_pending);

// Clears both secrets.
storage::Result<void> disable_totp(storage::Connection& conn, std::string_view user_id);

// A session waiting for its second factor, with its user.
struct TotpSignIn {
  std::string user_id;
  std::string expires_at;  // as stored
  bool verified = false;
  std::string username;
  std::string display_name;
  std::optional<std::string> totp_secret;  // sealed
};
// By the session's token digest; AuthFailed "error.auth.invalid_session"
// when it names none.
storage::Result<TotpSignIn> read_totp_sign_in(storage::Connection& conn,
                                              std::string_view session_digest);

// Makes the session usable, once: Validation "error.auth.session_already_verified"
// when it was verified already.
storage::Result<void> mark_session_verified(storage::Connection& conn,
                                            std::string_view session_digest,
                                            const TotpSignIn& sign_in);

}  // namespace tallvane::identity
