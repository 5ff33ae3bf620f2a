#include "platform/file_io.hpp"
#include "platform/temp_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "platform/unique_fd.hpp"

namespace tallvane::platform {

void start_writeback(int fd) {
#if defined(__linux__)
  // Offset 0 and length 0: the whole file. Neither waits for pages already
  // being written nor for the writing itself.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

std::expected<UniqueFd, std::error_code> unnamed_temp_file(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path base = folder.empty() ? temp_folder(ec) : folder;
  if (ec) return std::unexpected(ec);
  UniqueFd fd(::open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // A file system without unnamed files: a named one, removed at once.
  std::string name = (base / "tallvane_export_XXXXXX").string();
  fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  ::unlink(name.c_str());
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const auto system_error = [] { return std::error_code(errno, std::generic_category()); };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::string bytes;
  // The size is a hint: the file may grow or shrink while it is read.
  std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  std::size_t used = 0;
  for (;;) {
    if (used == capacity) capacity *= 2;
    bytes.resize(capacity);
    const ssize_t n = ::read(fd.get(), bytes.data() + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace tallvane::platform
