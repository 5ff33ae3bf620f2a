/*
 * Answers path questions from the system or a supplied lookup, turning failures into nullopt, and
 * syncs a folder through a descriptor closed on return.
 */
#include "platform/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace tallvane::platform {

namespace fs = std::filesystem;

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<fs::path> executable_dir() {
  const auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> app_data_dir(const EnvLookup& env) {
  if (auto v = env("APPDATA")) return fs::path(*v);
  return std::nullopt;
}

int sync_folder(const fs::path& folder) {
  // O_DIRECTORY makes the open fail with ENOTDIR when the path names something other than a
  // folder.
  const UniqueFd fd(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  // errno is read into the result before the descriptor's destructor closes it, so the close
  // cannot change the reported error.
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace tallvane::platform
