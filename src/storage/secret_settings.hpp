// Secret settings: values the server must replay (the SMTP password and the
// like) stored in `settings` sealed with AES-256-GCM under the installation's
// master key, never in clear. The key is installed once by start-up (tests
// install their own); without it nothing can be sealed or opened. A sealed
// value is "sealed:v1:" followed by the Base64 of nonce | ciphertext | tag,
// bound to its company and key so a value copied to another row fails to open.
// Opened values are never logged.
// Thread-safety: the key is swapped under a lock; all functions may run on
// many threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/db.hpp"
#include "storage/master_key.hpp"

namespace tallvane::storage {

inline constexpr std::string_view kSealedSettingPrefix = "sealed:v1:";

// The settings stored sealed, in any company.
inline constexpr std::array<std::string_view, 4> kSealedSettingKeys = {
    "smtp_password", "mailbox_imap_password", "backup_encryption_password", "kvk_api_key"};
bool is_sealed_setting(std::string_view key);

// Installs the master key used by the functions below (nullptr: none).
void set_secret_settings_key(std::shared_ptr<const MasterKey> key);
// The installed key (nullptr: none); an encrypted backup carries it.
std::shared_ptr<const MasterKey> secret_settings_key();

// The sealed text of `plaintext` for the row (company_id, key).
Result<std::string> seal_secret_value(std::string_view company_id, std::string_view key,
                                      std::string_view plaintext);

// Seals `plaintext` and stores it as the company's row of `key`.
Result<void> seal_secret_setting(Pool& pool, std::string_view company_id, std::string_view key,
                                 std::string_view plaintext);

// The opened value of the company's own row of `key` (no fallback to another
// company): nullopt when there is no row or it is empty. A stored value that
// is not sealed, or that does not open under the key, is an error; its text
// never holds the value.
Result<std::optional<std::string>> open_secret_setting(Pool& pool, std::string_view company_id,
                                                       std::string_view key);

// Secrets kept in other tables (a user's TOTP secret, a sign-in provider's
// client secret) are sealed the same way and bound to `binding`, a text that
// names their row and column ("totp:<user id>"), so that a value copied to
// another row fails to open.
Result<std::string> seal_bound_secret(std::string_view binding, std::string_view plaintext);
// The opened value; an error (whose text never holds the value) for a stored
// text that is not sealed, is damaged or does not open under the key.
Result<std::string> open_bound_secret(std::string_view binding, std::string_view stored);
// Whether `stored` has the sealed form (it may still fail to open).
bool is_sealed_text(std::string_view stored);

// Seals every stored value of the sealed settings, in any company, that is
// not empty and not sealed yet (left in clear by an older version or written
// by hand); run once by start-up after the key is installed. Gives the number
// of rows sealed. Each row is rewritten only while it still holds the clear
// value that was read. An error stops the pass; rows sealed before it stay so.
Result<std::uint64_t> seal_clear_secret_settings(Pool& pool);

}  // namespace tallvane::storage
