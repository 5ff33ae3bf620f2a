// identity password resets — the reset codes of `password_reset_tokens`: a
// code is stored only as its SHA-256 digest, lives an hour, is used once, and
// a new one retires the user's earlier ones. Using a code sets the password,
// ends every session of the user and is audited, in one transaction.
// Thread-safety: stateless; Connections are the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/timestamp.hpp"
#include "storage/db.hpp"

namespace tallvane::identity {

struct ResetRecipient {
  std::string id;
  std::string username;
};

// The first active user (in row order) whose address, Unicode lower-cased,
// equals `address` (already trimmed and lower-cased the same way).
storage::Result<std::optional<ResetRecipient>> find_reset_recipient(storage::Connection& conn,
                                                                    const std::string& address);

// Stores the digest of `code` for the user until `expires_at`. Earlier codes
// stop working; should that fail (logged), they stay usable until they
// expire, which is no reason to refuse the new one.
storage::Result<void> store_reset_code(storage::Connection& conn, std::string_view user_id,
                                       std::string_view code, std::string_view expires_at);

// The user a code resets the password of. AuthFailed
// "error.auth.invalid_reset_code" for an unknown or expired code,
// "error.auth.reset_code_used" for a used one.
storage::Result<std::string> reset_code_user(storage::Connection& conn, std::string_view code,
                                             const core::Timestamp& now);

// Uses the code up and gives `user_id` the password `hash`, ending all his
// sessions, in one transaction. The code used meanwhile: AuthFailed
// "error.auth.reset_code_used"; the user gone: "error.auth.invalid_reset_code".
storage::Result<void> complete_password_reset(storage::Connection& conn, std::string_view code,
                                              std::string_view user_id, std::string_view hash);

}  // namespace tallvane::identity
