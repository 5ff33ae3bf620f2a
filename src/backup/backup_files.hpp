// Backup files: where the live database and the backups lie, what backups are
// called, how one is written, how old ones are pruned and how the folder is
// listed. A backup is taken through SQLite's online-backup interface from a
// pooled connection, so it holds every committed transaction (also those still
// in the write-ahead log) and never a half-checkpointed file. It is written
// under a temporary name that no listing or pruning recognises, made durable
// and only then renamed to its `tallvane_<%Y-%m-%d_%H-%M>.db[.enc]` name, so a
// crash leaves no truncated backup behind. Backups are owner-only files.
// Installation-wide settings (folder, keep count, password) are those of
// company `default`; the password is read only as a sealed secret. An
// encrypted backup carries the installed master key inside its container
// (backup_container.hpp); a plain one does not.
// Thread-safety: stateless; backups and prunings may run at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "storage/db.hpp"

namespace tallvane::backup {

inline constexpr std::string_view kBackupNamePrefix = "tallvane_";
inline constexpr std::uint64_t kDefaultKeepCount = 7;

// The live database file of the pool; empty for an in-memory database.
std::filesystem::path database_file_path(const storage::Pool& pool);

// `backups` beside the database file ("./backups" for a bare file name).
std::filesystem::path default_backup_folder(const std::filesystem::path& db_file);

// Setting `backup_path` of company `default` when not empty, else the default
// folder beside the pool's database. Never creates the folder.
std::filesystem::path backup_folder(storage::Pool& pool);

// "tallvane_" + local "%Y-%m-%d_%H-%M" + ".db" (".db.enc" when encrypted).
std::string backup_file_name(const core::CivilTime& local_time, bool encrypted);

// Begins with "tallvane_" and ends with ".db" or ".db.enc".
bool is_backup_file_name(std::string_view name);

// An unsigned 64-bit decimal with an optional leading "+" and nothing else;
// anything else (empty, spaces, a minus, too large) gives `fallback`.
std::uint64_t parse_unsigned_setting(std::string_view text, std::uint64_t fallback);

// `backup_keep_count` of company `default` (7 when unset or not a number).
std::uint64_t backup_keep_count(storage::Pool& pool);

// `backup_encryption_password` of company `default`, opened from its sealed
// form: empty when unset. A value that is stored in clear or does not open is
// an error (its text never holds the value), so a backup that should be
// encrypted is never silently written in clear.
storage::Result<std::string> backup_password(storage::Pool& pool);

enum class BackupStage {
  CreateFolder,  // the folder could not be created
  ReadDatabase,  // the database image could not be taken (encrypted backups)
  Encrypt,       // sealing failed (the container's display text)
  WriteFile,     // the container could not be written
  Copy,          // the plain backup could not be written
};

struct BackupFailure {
  BackupStage stage;
  std::string reason;  // the system's, SQLite's or the container's text
};

struct WrittenBackup {
  std::string file_name;  // without folder
  std::filesystem::path path;
  std::uint64_t bytes = 0;  // size of the file written
  bool encrypted = false;
};

// Creates the folder, takes the image and writes one backup file named after
// `local_time`, replacing a file of that name; sealed when `password` is not
// empty. Logs nothing and prunes nothing.
std::expected<WrittenBackup, BackupFailure> create_backup_file(storage::Pool& pool,
                                                               const std::filesystem::path& folder,
                                                               std::string_view password,
                                                               const core::CivilTime& local_time);

// The scheduled writer: create_backup_file at the clock's local time, logged
// ("Backup created: {}", "Encrypted backup created: {}", "Failed to create
// backup directory: {}", "Backup failed: {}"), then prune_backups. Error
// texts: "Failed to create backup directory: {}", "Failed to read db: {}",
// "Failed to encrypt backup: {}", "Failed to write encrypted backup: {}",
// "Backup failed: {}".
std::expected<WrittenBackup, std::string> write_backup(
    storage::Pool& pool, const std::filesystem::path& folder, std::uint64_t keep_count,
    std::string_view password, const core::Clock& clock = core::system_clock());

// Removes the oldest backup files (by name, byte order) until `keep_count`
// remain. At least one is always kept, and `just_written` (when given) is
// never removed, so pruning can never take away the backup it follows.
// Leftover temporary files of interrupted writes older than a day are removed
// too. With `log_removals` each removal is logged ("Removed old backup: {}")
// and each failure warned ("Failed to remove old backup {}: {}"); failures
// are never returned.
void prune_backups(const std::filesystem::path& folder, std::uint64_t keep_count,
                   const std::filesystem::path& just_written = {}, bool log_removals = true);

struct BackupFileInfo {
  std::string file_name;
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  // Last modification in UTC; nullopt when unreadable or before 1970.
  std::optional<std::chrono::system_clock::time_point> modified;
};

// The last modification of the file at `path` as RFC 3339 UTC; nullopt when
// it cannot be read.
std::optional<std::string> file_modified_time(const std::filesystem::path& path);

// The backup files directly in `folder`, newest name first (descending byte
// order, so for one time stamp ".db.enc" before ".db"). A folder that does
// not exist gives an empty list; one that cannot be read gives its error text.
std::expected<std::vector<BackupFileInfo>, std::string> list_backup_files(
    const std::filesystem::path& folder);

}  // namespace tallvane::backup
