/*
 * Encrypts secret texts with AES-256-GCM under one key shared by the whole process, and stores
 * them as a fixed prefix followed by base64. Sealing and opening each go through one helper that
 * takes a binding, the additional data tying a text to its place, so both sides must build the
 * same binding. Settings rows are bound to company and key, other secrets to a string the caller
 * picks. The key has to be installed with set_secret_settings_key first; until then sealing and
 * opening return an error.
 */
#include "storage/secret_settings.hpp"

#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tallvane::storage {

namespace {

std::mutex& secret_key_mutex() {
  static std::mutex m;
  return m;
}
// Hands out the shared slot itself, so a caller must hold secret_key_mutex while using the
// reference.
std::shared_ptr<const MasterKey>& installed_secret_key() {
  static std::shared_ptr<const MasterKey> key;
  return key;
}

// The returned copy keeps the key alive for its holder even if another thread installs a new one,
// so no lock is held while encrypting.
std::shared_ptr<const MasterKey> current_secret_key() {
  std::lock_guard lock(secret_key_mutex());
  return installed_secret_key();
}

// The additional data of a sealed row: which row it belongs to.
std::string secret_row_binding(std::string_view company_id, std::string_view key) {
  // The zero byte keeps the two parts apart: without it company "ab" with key "c" and company "a"
  // with key "bc" would share one binding. Changing this layout makes rows sealed earlier
  // impossible to open.
  std::string aad = "setting:";
  aad += company_id;
  aad.push_back('\0');
  aad += key;
  return aad;
}

// A view of the caller's memory, not a copy, so the text must outlive it.
core::ByteView secret_text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result<std::string> seal_with_binding(std::string_view aad, std::string_view plaintext) {
  const std::shared_ptr<const MasterKey> master = current_secret_key();
  if (!master) return std::unexpected(DomainError::internal("master key not loaded"));
  auto blob =
      core::aes256gcm_seal_blob(*master, secret_text_bytes(plaintext), secret_text_bytes(aad));
  if (!blob) return std::unexpected(DomainError::internal("sealing failed: " + blob.error()));
  // Base64 lets the binary blob live in a text column; open_with_binding strips the prefix and
  // decodes in reverse.
  return std::string(kSealedSettingPrefix) + core::base64_encode(*blob);
}

// `what` names the secret in error texts, which never hold its value.
Result<std::string> open_with_binding(std::string_view aad, std::string_view stored,
                                      const std::string& what) {
  // Clear text is an error here and is never handed back as if it had been opened.
  if (!stored.starts_with(kSealedSettingPrefix)) {
    return std::unexpected(DomainError::internal(what + " is not sealed"));
  }
  const std::shared_ptr<const MasterKey> master = current_secret_key();
  if (!master) return std::unexpected(DomainError::internal("master key not loaded"));
  auto blob = core::base64_decode(stored.substr(kSealedSettingPrefix.size()));
  if (!blob) return std::unexpected(DomainError::internal(what + " is damaged"));
  // GCM authenticates as well as decrypts, so another key, another binding or one altered byte all
  // end in the same error.
  auto opened = core::aes256gcm_open_blob(*master, *blob, secret_text_bytes(aad));
  if (!opened) {
    return std::unexpected(DomainError::internal(what + " does not open under the master key"));
  }
  return std::string(opened->begin(), opened->end());
}

// The leading word differs from the "setting:" of rows, so a text sealed for one use never opens
// as the other.
std::string bound_secret_aad(std::string_view binding) { return "bound:" + std::string(binding); }

}  // namespace

bool is_sealed_setting(std::string_view key) {
  for (std::string_view k : kSealedSettingKeys) {
    if (k == key) return true;
  }
  return false;
}

// Stops at the first error. Rows sealed before it stay sealed, and a later run skips them because
// the query leaves out values with the prefix.
Result<std::uint64_t> seal_clear_secret_settings(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The four placeholders stand for the entries of kSealedSettingKeys, so a further key needs one
  // more. The 10 must equal the prefix's length, or sealed values would look clear and be sealed
  // twice.
  auto rows = (*conn)->query(
      "SELECT company_id, key, value FROM settings WHERE key IN (?1, ?2, ?3, ?4) "
      "AND value <> '' AND substr(value, 1, 10) <> ?5",
      {std::string(kSealedSettingKeys[0]), std::string(kSealedSettingKeys[1]),
       std::string(kSealedSettingKeys[2]), std::string(kSealedSettingKeys[3]),
       std::string(kSealedSettingPrefix)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::uint64_t sealed_rows = 0;
  for (const Row& row : *rows) {
    const std::string company = row.text(0).value_or("");
    const std::string key = row.text(1).value_or("");
    const std::string clear = row.text(2).value_or("");
    auto sealed = seal_secret_value(company, key, clear);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // Comparing the old value protects a change made since the read: the update then touches no
    // row and is not counted.
    auto written = (*conn)->execute(
        "UPDATE settings SET value = ?4 WHERE company_id = ?1 AND key = ?2 AND value = ?3",
        {company, key, clear, std::move(*sealed)});
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written > 0) ++sealed_rows;
  }
  return sealed_rows;
}

// A null pointer uninstalls the key. Calls already running finish with the copy they took.
void set_secret_settings_key(std::shared_ptr<const MasterKey> key) {
  std::lock_guard lock(secret_key_mutex());
  installed_secret_key() = std::move(key);
}

std::shared_ptr<const MasterKey> secret_settings_key() { return current_secret_key(); }

Result<std::string> seal_secret_value(std::string_view company_id, std::string_view key,
                                      std::string_view plaintext) {
  return seal_with_binding(secret_row_binding(company_id, key), plaintext);
}

Result<std::string> seal_bound_secret(std::string_view binding, std::string_view plaintext) {
  return seal_with_binding(bound_secret_aad(binding), plaintext);
}

Result<std::string> open_bound_secret(std::string_view binding, std::string_view stored) {
  return open_with_binding(bound_secret_aad(binding), stored, "sealed secret");
}

// Looks at the prefix only; a damaged text that still begins with it counts as sealed.
bool is_sealed_text(std::string_view stored) { return stored.starts_with(kSealedSettingPrefix); }

Result<void> seal_secret_setting(Pool& pool, std::string_view company_id, std::string_view key,
                                 std::string_view plaintext) {
  // Sealing comes first, so a failure there neither takes a connection nor touches the stored
  // value.
  auto sealed = seal_secret_value(company_id, key, plaintext);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto written = (*conn)->execute(
      "INSERT INTO settings (company_id, key, value) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(company_id, key) DO UPDATE SET value = excluded.value",
      {std::string(company_id), std::string(key), std::move(*sealed)});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

Result<std::optional<std::string>> open_secret_setting(Pool& pool, std::string_view company_id,
                                                       std::string_view key) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto row = (*conn)->query_one("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2",
                                {std::string(company_id), std::string(key)});
  if (!row) return std::unexpected(std::move(row.error()));
  // No row, a NULL and an empty value all mean "not set" and give an empty optional, not an error.
  if (!*row) return std::optional<std::string>();
  const std::string stored = (*row)->text(0).value_or("");
  if (stored.empty()) return std::optional<std::string>();
  auto opened = open_with_binding(secret_row_binding(company_id, key), stored,
                                  "secret setting " + std::string(key));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::optional<std::string>(std::move(*opened));
}

}  // namespace tallvane::storage
