/*
 * Writes an image to a uniquely named file in the temporary folder and ties that file's life to
 * the object. A non-empty `path_` means the object owns the file, and the destructor acts on that
 * alone.
 */
#include "api/backup/scratch_database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/uuid.hpp"

namespace tallvane::api::backup {

storage::Result<ScratchDatabase> ScratchDatabase::write(std::string_view prefix,
                                                        std::string_view image) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(storage::DomainError::storage("temp-file: " + ec.message()));
  // Built before the file is opened, so each later error return removes a partly written file.
  ScratchDatabase copy(folder / fmt::format("{}_{}.db", prefix, core::new_uuid_v4_simple()));
  // O_EXCL refuses an existing name, and mode 0600 keeps the company data from other users.
  const int fd = ::open(copy.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    copy.path_.clear();  // not ours: never remove it
    return std::unexpected(
        storage::DomainError::storage(fmt::format("temp-file: {}", std::strerror(err))));
  }
  // write may take only part: if 60 of 100 bytes go out, the next round sends the remaining 40.
  while (!image.empty()) {
    const ssize_t n = ::write(fd, image.data(), image.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(
          storage::DomainError::storage(fmt::format("temp-file: {}", std::strerror(err))));
    }
    image.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) {
    const int err = errno;
    return std::unexpected(
        storage::DomainError::storage(fmt::format("temp-file: {}", std::strerror(err))));
  }
  return copy;
}

ScratchDatabase::~ScratchDatabase() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  // SQLite's side files; removing one that does not exist is no error.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path_.string() + suffix, ignored);
  }
}

}  // namespace tallvane::api::backup
