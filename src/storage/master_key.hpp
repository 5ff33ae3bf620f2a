// The integration master key: 32 bytes under which integration credentials
// (and other secrets the server must replay) are sealed with AES-256-GCM.
// It lives in a key file beside the database, readable by the owner only —
// never in the database it protects. Start-up calls this once, before any
// request or background loop runs; not for concurrent use on one Connection.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/db.hpp"

namespace tallvane::storage {

using MasterKey = std::array<std::uint8_t, 32>;

// The settings row (company `default`) where older installations kept the key.
inline constexpr std::string_view kLegacyMasterKeySetting = "integrations_master_key";

// The key file for the database at `db_path`: the database file name with
// ".key" appended, in the same folder (e.g. data/tallvane.db.key).
std::filesystem::path master_key_path(const std::filesystem::path& db_path);

// Reads the key file; when it is missing, moves the key from the legacy
// settings row into a new key file (then deletes the row), or else creates a
// new key from the secure random source. The file holds the standard Base64
// text of the 32 bytes (padding, optional final line feed) and is created with
// mode 0600; a file found with wider permissions is narrowed to 0600.
// A key file and a legacy row that disagree are an error: the credentials in
// the database were sealed under one of them and picking one silently could
// lose them. Errors are fatal to start-up. The key is never logged.
Result<MasterKey> load_or_create_master_key(const std::filesystem::path& db_path, Connection& conn);

// The values sealed under the master key that the database holds: sealed
// settings (any company), users' TOTP secrets (current and waiting) and
// sign-in providers' client secrets. Without the key none of them opens.
Result<std::uint64_t> count_sealed_secrets(Connection& conn);

// What start-up found: the key, or none because the key file is missing while
// the database holds sealed values (`sealed_without_key` of them). A key drawn
// then would seal new values under a key that opens none of the old ones, and
// the key file that does belong to them could no longer simply be put back,
// so no key is drawn: the server runs without one and says so (log and
// monitor) until the key file is restored.
struct MasterKeyLoad {
  std::optional<MasterKey> key;
  std::uint64_t sealed_without_key = 0;
};
// As load_or_create_master_key, but a missing key file over sealed values is
// the keyless outcome above instead of a new key.
Result<MasterKeyLoad> load_master_key(const std::filesystem::path& db_path, Connection& conn);

// Start-up's finding, kept for the monitor's status answer (process-wide;
// safe from any thread).
struct MasterKeyStatus {
  bool missing = false;             // no key although sealed values exist
  std::uint64_t sealed_values = 0;  // how many values wait for the key
  std::string key_file_name;        // the key file's name (no folder)
};
void set_master_key_status(MasterKeyStatus status);
MasterKeyStatus master_key_status();

// The key a restore brings along travels with the restored database: the
// restore stages it as the key file of `pending_restore.db`, and start-up
// moves it into place together with that file (and the old key aside with
// the old database), so a hand-over that fails or is rolled back never
// leaves a key beside a database it does not belong to.
//
// A pending key file holds two lines: the standard Base64 of the key, and
// "for <device> <inode> <size>" naming the pending database file it was
// written for. Staging writes the database under a temporary name that it
// then renames, which keeps device and inode; a pending key whose line does
// not name the pending file found at start (a crash between the two renames
// of a staging, a file put there by hand) is never installed.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
};
// Writes the pending key file at `path` durably (temporary file, fsync,
// rename over an earlier one, folder sync), mode 0600.
Result<void> write_pending_master_key(const std::filesystem::path& path, const MasterKey& key,
                                      const FileIdentity& database);
// The key of the pending key file at `path` when it names `pending_db` as it
// now stands; nullopt when there is no such file or it names another file.
// An unreadable or malformed file is an error.
Result<std::optional<MasterKey>> read_pending_master_key(const std::filesystem::path& path,
                                                         const std::filesystem::path& pending_db);
// Creates the key file of the database at `db_path` with `key` (durably, mode
// 0600). An existing key file is never replaced: that is an error.
Result<void> install_master_key_file(const std::filesystem::path& db_path, const MasterKey& key);

// How start-up names a key failure after its fatal message: the variant and
// the quoted text, Crypto("...") when a stored key is not a usable key (bad
// Base64, wrong length, a file and a settings row that disagree) and
// Storage("...") when a file or the database could not be read or written.
std::string master_key_diagnostic(const DomainError& error);

}  // namespace tallvane::storage
