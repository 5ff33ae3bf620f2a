/*
 * Takes a backup from a requested name to a staged restore. The path from resolve_backup_file
 * feeds read_backup_file, its bytes go through open_backup_content, which decrypts a container,
 * and the resulting image and any master key it carried suit stage_restore_image. Each stage tests
 * the start of the bytes again instead of relying on the one before. Bad names, contents and
 * passwords come back as validation errors, failed reads and writes as storage errors.
 */
#include "backup/restore_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "backup/backup_container.hpp"
#include "backup/backup_files.hpp"
#include "core/logging.hpp"
#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"
#include "storage/master_key.hpp"

namespace tallvane::backup {

namespace {

using storage::DomainError;

// Opens a stored file for reading without following a symbolic link at its
// last step, and without waiting on a pipe; only a regular file is kept.
std::expected<platform::UniqueFd, int> open_stored_backup(const std::filesystem::path& path) {
  // The type is checked on the open descriptor, not on the path, so the check and later reads
  // through it concern the same file even if the name changes hands.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // A folder opens without error under O_RDONLY, so it has to be turned away here. The errno value
  // chosen becomes the message text in read_backup_file.
  if (!S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return fd;
}

// Whether `bytes` (the start of a file) are the start of a backup this server
// writes: an SQLite database or the encrypted container.
bool begins_like_a_backup(std::string_view bytes) {
  return bytes.starts_with(storage::kSqliteFileHeader) || bytes.starts_with(kBackupMagic);
}

// The rest of the file from the current offset, appended to `out`.
bool read_rest(int fd, std::string& out) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt a read before any data arrives; that is no failure, so it is tried
    // again. On a real failure errno is left for the caller's message, and `out` may already hold
    // part of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// True when both paths name the same file (device and inode).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  // An inode number is unique only within its device, hence both are compared. A path that cannot
  // be examined, such as a key file that does not exist, counts as a different file.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The objects named in a refusal, kept to a readable length, with the
// characters that separate a coded text's parameters percent-encoded.
std::string coded_param_value(std::string_view text) {
  // The limit counts bytes of the input before encoding, so the result can be longer. "a|b=c"
  // becomes "a%7Cb%3Dc"; the percent sign is encoded too, so decoding stays unambiguous.
  constexpr std::size_t kMaxNamedChars = 1000;
  std::string out;
  for (const char c : text.substr(0, kMaxNamedChars)) {
    if (c == '%' || c == '&' || c == '|' || c == '=' || static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  if (text.size() > kMaxNamedChars) out += " ...";
  return out;
}

}  // namespace

// Without separators or ".." the name stays directly inside the folder it is joined to. A NUL is
// refused because the system calls would stop reading the path there, and so open another name
// than the one checked.
bool is_stored_backup_name(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.size() >= kBackupNamePrefix.size() &&
         name.starts_with(kBackupNamePrefix) &&
         (name.ends_with(".db") || name.ends_with(".db.enc"));
}

storage::Result<std::filesystem::path> resolve_backup_file(storage::Pool& pool,
                                                           std::string_view name) {
  if (!is_stored_backup_name(name)) {
    return std::unexpected(DomainError::validation("error.backup.invalid_filename"));
  }
  const std::filesystem::path path = backup_folder(pool) / std::string(name);
  // Only a regular file reached without a symbolic link counts: a folder of a
  // backup's name, or a link to another file, is no backup.
  auto fd = open_stored_backup(path);
  // Whatever made the open fail, a missing file, a link or a lack of rights, the answer is the
  // same "not found".
  if (!fd) return std::unexpected(DomainError::not_found("Backup", std::string(name)));
  const std::filesystem::path db_file = database_file_path(pool);
  // A hard link to the master key file is a regular file and passes the open above, so it is
  // recognised by device and inode instead. Without a database file there is no key path to
  // compare with.
  if (!db_file.empty() && same_file(path, storage::master_key_path(db_file))) {
    return std::unexpected(DomainError::validation("error.backup.invalid_filename"));
  }
  std::string head;
  // Only this many bytes are looked at, so a container is recognised here only while kBackupMagic
  // is no longer than the SQLite header.
  head.resize(storage::kSqliteFileHeader.size());
  const ssize_t n = ::pread(fd->get(), head.data(), head.size(), 0);
  // A short file shrinks the head and a failed read empties it; either way it no longer matches a
  // full header.
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!begins_like_a_backup(head)) {
    return std::unexpected(DomainError::validation(std::string(kNotASqliteBackup)));
  }
  return path;
}

storage::Result<std::string> read_backup_file(const std::filesystem::path& path) {
  auto fd = open_stored_backup(path);
  if (!fd) {
    return std::unexpected(DomainError::storage(
        fmt::format("read backup: {}", std::generic_category().message(fd.error()))));
  }
  std::string bytes;
  if (!read_rest(fd->get(), bytes)) {
    return std::unexpected(DomainError::storage(
        fmt::format("read backup: {}", std::generic_category().message(errno))));
  }
  // Checked again on the bytes read: the name could have been given to
  // another file since it was resolved.
  if (!begins_like_a_backup(bytes)) {
    return std::unexpected(DomainError::validation(std::string(kNotASqliteBackup)));
  }
  return bytes;
}

storage::Result<std::string> container_password(storage::Pool& pool,
                                                const std::optional<std::string>& given) {
  // A password given as empty text counts as not given, so the stored one is used; only when that
  // is empty too is a password asked for.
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
  auto opened = open_backup_content(pool, std::move(content), password);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The caller gets only the image, so the key is wiped here. OPENSSL_cleanse is used because a
  // plain memset before destruction may be optimised away.
  if (opened->master_key) OPENSSL_cleanse(opened->master_key->data(), opened->master_key->size());
  return std::move(opened->image);
}

storage::Result<OpenedBackupContent> open_backup_content(
    storage::Pool& pool, std::string content, const std::optional<std::string>& password) {
  // Stays empty for a plain database file, which has no container to carry a key.
  std::optional<storage::MasterKey> carried;
  if (is_backup_container(content)) {
    auto key = container_password(pool, password);
    if (!key) return std::unexpected(std::move(key.error()));
    auto opened = open_backup(content, *key);
    if (!opened) {
      // A wrong password has its own code so that the user can try again; other failures carry
      // their text.
      if (opened.error().kind == BackupCryptoKind::WrongPassword) {
        return std::unexpected(DomainError::validation("error.backup.wrong_password"));
      }
      return std::unexpected(DomainError::validation(
          fmt::format("error.backup.decrypt_failed|msg={}", opened.error().display_text())));
    }
    content = std::move(opened->image);
    carried = opened->master_key;
  }
  // Applies to a plain file and to decrypted content alike, so a container packed inside a
  // container is refused.
  if (!content.starts_with(storage::kSqliteFileHeader)) {
    return std::unexpected(DomainError::validation(std::string(kNotASqliteBackup)));
  }
  return OpenedBackupContent{std::move(content), carried};
}

// Compares across piece borders without joining the pieces. For the prefix "ABCDEF" and the pieces
// "AB", "" and "CDEFG", the first leaves "CDEF", the empty one changes nothing and the third uses
// up the rest: true. With only "AB" and "CD", "EF" is left over: false.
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
    storage::Pool& pool, std::span<const std::string_view> pieces,
    const storage::MasterKey* carried_key) {
  // Tested before anything is staged, so an image with the wrong start costs no write.
  if (!pieces_begin_with(pieces, storage::kSqliteFileHeader)) {
    return std::unexpected(DomainError::validation(std::string(kNotASqliteBackup)));
  }
  const std::filesystem::path db_file = database_file_path(pool);
  if (db_file.empty()) {
    return std::unexpected(
        DomainError::storage("kon pending_restore niet schrijven: the database is not a file"));
  }
  auto staged = storage::stage_pending_restore(db_file, pieces, carried_key);
  if (!staged) {
    // The differing objects are named to the user in encoded form, so that they cannot split the
    // coded text, while the log keeps them unencoded.
    if (staged.error().kind == storage::StageFailure::SchemaMismatch) {
      core::log::get("tallvane").warn("Restore refused, schema differs: {}", staged.error().detail);
      return std::unexpected(DomainError::validation("error.backup.schema_mismatch|objects=" +
                                                     coded_param_value(staged.error().detail)));
    }
    // An image can begin correctly and still be rejected as a database during staging; the detail
    // goes to the log and the user gets the fixed text.
    if (staged.error().kind == storage::StageFailure::NotADatabase) {
      core::log::get("tallvane").warn("Restore refused: {}", staged.error().detail);
      return std::unexpected(DomainError::validation(std::string(kNotASqliteBackup)));
    }
    return std::unexpected(DomainError::storage(
        fmt::format("kon pending_restore niet schrijven: {}", staged.error().detail)));
  }
  return std::move(*staged);
}

}  // namespace tallvane::backup
