/*
 * Sets one "key=value" line in a configuration text file. The outer call picks the folder, the
 * next checks and reads the file, a pure text function works out the new content, and a last step
 * writes it to a temporary file and renames that into place. The only shared state is the optional
 * folder override; its mutex is held just while that value is copied or set, not during the file
 * work.
 */
#include "api/routes/settings/settings_config_env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"

namespace tallvane::api::routes::settings {

namespace {

// Guards the override below; both are created on first use, so they don't depend on the order in
// which static objects are initialised.
std::mutex& config_folder_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::filesystem::path>& config_folder_override() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

// Leaves out the line feed because lines are split there; callers that may meet one test for it
// themselves.
bool is_config_line_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view config_line_indent_stripped(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (is_config_line_blank(line[i]) || line[i] == '\n')) ++i;
  return line.substr(i);
}

// Lines as split at line feeds, a carriage return before the feed dropped; a
// final line feed ends the last line and starts no new one.
std::vector<std::string_view> config_env_lines(std::string_view text) {
  // The views point into `text`, so the caller's text must outlive them. "A=1\r\nB=2\n" gives
  // "A=1" and "B=2"; empty text gives no lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes all of `text` to a new file beside `file` with `mode`, then renames
// it over `file`.
std::expected<void, std::string> replace_config_file(const std::filesystem::path& file,
                                                     const std::string& text, mode_t mode) {
  // Eight random bytes become 16 hex digits, so calls running at once get different temporary
  // names. The file sits in the same folder because a rename can't cross file systems.
  auto suffix = core::random_array<8>();
  if (!suffix) return std::unexpected(suffix.error());
  std::filesystem::path temp = file;
  temp += "." + core::hex_encode(*suffix) + ".tmp";
  // O_EXCL makes the open fail if the name exists instead of writing into that file. The file
  // stays readable by its owner alone until the wanted mode is set.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // Each step runs only while `failure` is 0, which keeps the first error. The close runs in any
  // case, so the descriptor is released, but its error counts only if nothing failed earlier.
  int failure = platform::write_all(fd, text) ? 0 : errno;
  if (failure == 0 && ::fchmod(fd, mode) != 0) failure = errno;
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temp.c_str(), file.c_str()) != 0) failure = errno;
  // The target still has its old content here, since the rename is the last step; only the
  // temporary file needs removing.
  if (failure != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(failure));
  }
  return {};
}

}  // namespace

std::string rewrite_config_env_text(std::string_view old_text, std::string_view key,
                                    std::string_view value) {
  // The "=" belongs to the prefix so that the key PORT doesn't match a line such as "PORTAL=1".
  const std::string prefix = std::string(key) + "=";
  const std::string new_line = prefix + std::string(value);
  const std::vector<std::string_view> lines = config_env_lines(old_text);
  bool found = false;
  for (std::string_view line : lines) {
    if (config_line_indent_stripped(line).starts_with(prefix)) found = true;
  }
  // Repeated lines for the key are all set, and their indentation goes. Setting A to 5 in
  // "A=1\nB=2\n" gives "A=5\r\nB=2".
  if (found) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += "\r\n";
      if (config_line_indent_stripped(lines[i]).starts_with(prefix)) {
        out += new_line;
      } else {
        out += lines[i];
      }
    }
    return out;
  }
  // Adding B=2 to "A=1\n\n" gives "A=1\r\nB=2\r\n". Empty old text gives a blank line followed by
  // the new one.
  std::string_view kept = old_text;
  while (!kept.empty() && (is_config_line_blank(kept.back()) || kept.back() == '\n')) {
    kept.remove_suffix(1);
  }
  return std::string(kept) + "\r\n" + new_line + "\r\n";
}

std::expected<void, std::string> sync_setting_to_config_file(const std::filesystem::path& file,
                                                             std::string_view key,
                                                             std::string_view value) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};  // no file: nothing to keep in step
  // This has to be tested explicitly: a rename needs write permission on the folder, not on the
  // file, so a read-only file would otherwise be replaced.
  if ((info.st_mode & S_IWUSR) == 0) return std::unexpected(errno_text(EACCES));
  std::ifstream in(file, std::ios::binary);
  std::ostringstream read;
  if (in) read << in.rdbuf();
  // A directory can pass the checks above, so it is told apart here and gets its own message. An
  // empty file is no error: the failed insertion marks `read`, not `in`, and the text is simply
  // empty.
  if (!in || in.bad() || S_ISDIR(info.st_mode)) {
    return std::unexpected(S_ISDIR(info.st_mode) ? errno_text(EISDIR) : errno_text(EIO));
  }
  // The mask keeps the permission bits and drops the file type, so the replacement has the same
  // mode as the old file.
  return replace_config_file(file, rewrite_config_env_text(read.str(), key, value),
                             info.st_mode & 07777);
}

std::expected<void, std::string> sync_setting_to_config_env(std::string_view key,
                                                            std::string_view value) {
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(config_folder_mutex());
    // Copied under the lock so that the file work below runs without holding it.
    folder = config_folder_override();
  }
  if (!folder) {
    folder = platform::executable_dir();
    if (!folder) return std::unexpected("exe parent");
  }
  return sync_setting_to_config_file(*folder / "config.env", key, value);
}

void set_config_env_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(config_folder_mutex());
  config_folder_override() = std::move(folder);
}

}  // namespace tallvane::api::routes::settings
