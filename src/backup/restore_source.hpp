// Reading a backup for a restore, a preview or a scenario: the look-up of a
// stored backup by its bare file name, and the opener every restore shares.
// A container is opened with the request's password when one is given, else
// with the installation's sealed `backup_encryption_password`; what comes out
// must begin with the SQLite header. The refusals are the coded validation
// texts the front-end knows ("error.backup.invalid_filename",
// "error.backup.password_required", "error.backup.wrong_password",
// "error.backup.decrypt_failed|msg=...", "Dit is geen geldig SQLite
// backup-bestand"). Thread-safety: stateless.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/db.hpp"
#include "storage/domain_error.hpp"
#include "storage/restore_files.hpp"

namespace tallvane::backup {

inline constexpr std::string_view kNotASqliteBackup = "Dit is geen geldig SQLite backup-bestand";

// A bare backup file name as this server writes them: "tallvane_" ...
// ".db" or ".db.enc", with no "/", "\", ".." or NUL.
bool is_stored_backup_name(std::string_view name);

// The path of a stored backup in the backup folder, for every road that
// reads or removes one (download, restore from the list, delete, preview,
// scenario). Only a file this server could have written as a backup passes:
// a bare backup file name (else "error.backup.invalid_filename"), so a
// request never reaches a file outside the folder; a regular file reached
// without following a symbolic link (else NotFound ("Backup", name), which
// names no path); never the master key file; and content that begins with
// the SQLite header or the container magic (else kNotASqliteBackup).
storage::Result<std::filesystem::path> resolve_backup_file(storage::Pool& pool,
                                                           std::string_view name);

// The whole stored file, opened without following a symbolic link and
// checked again to begin like a backup (kNotASqliteBackup otherwise);
// Storage "read backup: {}" when it cannot be read.
storage::Result<std::string> read_backup_file(const std::filesystem::path& path);

// The password a container is opened with: `given` when not empty, else the
// installation's setting; Validation "error.backup.password_required" when
// both are empty.
storage::Result<std::string> container_password(storage::Pool& pool,
                                                const std::optional<std::string>& given);

// The database image of backup content: a container is opened (its refusals
// as coded validation texts), then the image must begin with the SQLite
// header. Plain content is returned as it came.
storage::Result<std::string> open_backup_image(storage::Pool& pool, std::string content,
                                               const std::optional<std::string>& password);
// The same, with the master key a container carried (none for plain content
// and for containers of older versions).
struct OpenedBackupContent {
  std::string image;
  std::optional<storage::MasterKey> master_key;
};
storage::Result<OpenedBackupContent> open_backup_content(
    storage::Pool& pool, std::string content, const std::optional<std::string>& password);

// True when `pieces`, joined, begin with `prefix`.
bool pieces_begin_with(std::span<const std::string_view> pieces, std::string_view prefix);

// Stages a checked image as the pending restore beside the pool's database
// file. Validation kNotASqliteBackup for an image that is no whole database,
// "error.backup.schema_mismatch|objects={}" (the differing objects) for one
// whose schema is not this installation's, Storage "kon pending_restore niet
// schrijven: {}" when it cannot be written. A master key the backup carried is
// staged with it, to be put in place at the next start with the database.
storage::Result<storage::StagedRestore> stage_restore_image(
    storage::Pool& pool, std::span<const std::string_view> pieces,
    const storage::MasterKey* carried_key = nullptr);

}  // namespace tallvane::backup
