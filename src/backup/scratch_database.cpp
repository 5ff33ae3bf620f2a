/*
 * Creates a new file in the temporary folder, fills it with a database image and ties its life to
 * one object. Once the file exists, each early return removes it through the destructor of the
 * local object, and success moves the path out to the caller.
 */
#include "backup/scratch_database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "platform/file_io.hpp"
#include "storage/restore_files.hpp"

namespace tallvane::backup {

storage::Result<ScratchDatabase> ScratchDatabase::write(std::string_view prefix,
                                                        std::string_view image) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(storage::DomainError::storage("temp-file: " + ec.message()));
  ScratchDatabase copy(folder / fmt::format("{}_{}.db", prefix, core::new_uuid_v4_simple()));
  const int fd = ::open(copy.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    copy.path_.clear();  // not ours: never remove it
    return std::unexpected(
        storage::DomainError::storage(fmt::format("temp-file: {}", std::strerror(err))));
  }
  if (!platform::write_all(fd, image)) {
    // errno is read before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        storage::DomainError::storage(fmt::format("temp-file: {}", std::strerror(err))));
  }
  // close can report a write error that came late, so the copy counts as written only after it
  // succeeds.
  if (::close(fd) != 0) {
    const int err = errno;
    return std::unexpected(
        storage::DomainError::storage(fmt::format("temp-file: {}", std::strerror(err))));
  }
  return copy;
}

ScratchDatabase::~ScratchDatabase() {
  // Empty after a move or a failed open: there is no file to remove.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  storage::remove_companion_files(path_);
}

}  // namespace tallvane::backup
