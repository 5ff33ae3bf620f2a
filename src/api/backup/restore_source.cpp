/*
 * Takes a backup from a requested name to a staged restore. The name is checked and resolved to a
 * path, the file is read whole, a container is decrypted, and the resulting image is handed to
 * storage for staging. Problems the requester can act on come back as validation or not-found
 * errors, and read or staging failures as storage errors.
 */
#include "api/backup/restore_source.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "api/backup/backup_container.hpp"
#include "api/backup/backup_files.hpp"
#include "core/logging.hpp"
#include "platform/file_io.hpp"

namespace tallvane::api::backup {

namespace {

using storage::DomainError;

// The name must be a single path component, since it is appended to the backup folder. Any ".." is
// refused, even inside a longer name, as are both kinds of slash.
bool backup_name_is_bare(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.size() >= kBackupNamePrefix.size() && name.starts_with(kBackupNamePrefix) &&
         (name.ends_with(".db") || name.ends_with(".db.enc"));
}

}  // namespace

storage::Result<std::filesystem::path> resolve_backup_file(storage::Pool& pool,
                                                           std::string_view name) {
  if (!backup_name_is_bare(name)) {
    return std::unexpected(DomainError::validation("error.backup.invalid_filename"));
  }
  const std::filesystem::path path = backup_folder(pool) / std::string(name);
  std::error_code ec;
  // Only a file counts: a folder of a backup's name is no backup.
  const auto status = std::filesystem::status(path, ec);
  // A missing file, a failed status call and a non-regular file all give the same not-found
  // answer.
  if (ec || !std::filesystem::is_regular_file(status)) {
    return std::unexpected(DomainError::not_found("Backup", std::string(name)));
  }
  return path;
}

storage::Result<std::string> read_backup_file(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    return std::unexpected(
        DomainError::storage(fmt::format("read backup: {}", bytes.error().message())));
  }
  return std::move(*bytes);
}

storage::Result<std::string> container_password(storage::Pool& pool,
                                                const std::optional<std::string>& given) {
  // An empty password counts as none given, so the stored one is used; a non-empty one wins
  // without the stored one being read.
  if (given && !given->empty()) return *given;
  auto stored = backup_password(pool);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->empty()) {
    return std::unexpected(DomainError::validation("error.backup.password_required"));
  }
  return std::move(*stored);
}

storage::Result<std::string> open_backup_image(storage::Pool& pool, std::string content,
                                               const std::optional<std::string>& password) {
  // A plain image skips this block, and any password given is then ignored.
  if (is_backup_container(content)) {
    auto key = container_password(pool, password);
    if (!key) return std::unexpected(std::move(key.error()));
    auto opened = decrypt_backup(content, *key);
    if (!opened) {
      // A wrong password has its own error key, so it can be told apart from a container that
      // fails to decrypt for another reason.
      if (opened.error().kind == BackupCryptoKind::WrongPassword) {
        return std::unexpected(DomainError::validation("error.backup.wrong_password"));
      }
      return std::unexpected(DomainError::validation(
          fmt::format("error.backup.decrypt_failed|msg={}", opened.error().display_text())));
    }
    content = std::move(*opened);
  }
  // Checked for plain and decrypted content alike, so a container holding something else is
  // refused too.
  if (!content.starts_with(storage::kSqliteFileHeader)) {
    return std::unexpected(DomainError::validation(std::string(kNotASqliteBackup)));
  }
  return content;
}

// Matches a prefix that may be split over pieces, without joining them. For "ABCDEF" and the
// pieces "ABCD" and "EFGH", the first uses up four characters and the second is compared with
// "EF". Empty pieces are passed over, and pieces that end before the prefix does give false.
bool pieces_begin_with(std::span<const std::string_view> pieces, std::string_view prefix) {
  for (std::string_view piece : pieces) {
    if (prefix.empty()) return true;
    const std::size_t n = std::min(piece.size(), prefix.size());
    if (piece.substr(0, n) != prefix.substr(0, n)) return false;
    prefix.remove_prefix(n);
  }
  return prefix.empty();
}

storage::Result<storage::StagedRestore> stage_restore_image(
    storage::Pool& pool, std::span<const std::string_view> pieces) {
  // Done first, so an image with the wrong header is refused before anything is staged.
  if (!pieces_begin_with(pieces, storage::kSqliteFileHeader)) {
    return std::unexpected(DomainError::validation(std::string(kNotASqliteBackup)));
  }
  const std::filesystem::path db_file = database_file_path(pool);
  if (db_file.empty()) {
    return std::unexpected(
        DomainError::storage("kon pending_restore niet schrijven: the database is not a file"));
  }
  auto staged = storage::stage_pending_restore(db_file, pieces);
  if (!staged) {
    // The requester gets the same answer as for a wrong header; the detail goes only to the log.
    if (staged.error().kind == storage::StageFailure::NotADatabase) {
      core::log::get("tallvane").warn("Restore refused: {}", staged.error().detail);
      return std::unexpected(DomainError::validation(std::string(kNotASqliteBackup)));
    }
    return std::unexpected(DomainError::storage(
        fmt::format("kon pending_restore niet schrijven: {}", staged.error().detail)));
  }
  return std::move(*staged);
}

}  // namespace tallvane::api::backup
