/*
 * Derives a stable folder name from the database path, then claims that folder by creating or
 * checking it, emptying it and recording it in process-wide state behind a mutex. Later lookups
 * read that state and fall back to the system's folder while nothing has been claimed.
 */
#include "platform/temp_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tallvane::platform {

namespace fs = std::filesystem;

namespace {

std::mutex& claimed_mutex() {
  static std::mutex m;
  return m;
}
// Hold claimed_mutex while using the returned reference. An empty path means that nothing is
// claimed.
fs::path& claimed_folder() {
  static fs::path folder;
  return folder;
}

}  // namespace

fs::path temp_folder_for(const fs::path& database_file, const fs::path& parent) {
  std::error_code ec;
  fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
  // The same file under another spelling of its path is the same database.
  fs::path canonical = fs::weakly_canonical(fs::absolute(database_file, ec), ec);
  if (ec) canonical = database_file;
  const core::Sha256Digest digest = core::sha256(std::string_view(canonical.native()));
  const std::string hex = core::hex_encode(core::ByteView(digest.data(), digest.size()));
  return base / ("tallvane-" + hex.substr(0, 16));
}

std::expected<ClaimedTempFolder, std::string> claim_temp_folder(const fs::path& database_file,
                                                                const fs::path& parent) {
  ClaimedTempFolder out;
  out.folder = temp_folder_for(database_file, parent);
  const std::string name = out.folder.string();
  // An existing name is no error yet; the checks below decide whether it may be used.
  if (::mkdir(name.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(name + ": " + std::strerror(errno));
  }
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder fails the directory test.
  if (::lstat(name.c_str(), &st) != 0) return std::unexpected(name + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(name + ": not a folder of this user's");
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(name.c_str(), 0700) != 0) {
    return std::unexpected(name + ": " + std::strerror(errno));
  }
  std::error_code ec;
  for (fs::directory_iterator it(out.folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    std::uint64_t bytes = 0;
    // Sizes only of what is in the folder itself: a link is removed, never followed.
    for (fs::recursive_directory_iterator r(it->path(), entry_ec), rend; !entry_ec && r != rend;
         r.increment(entry_ec)) {
      if (r->is_regular_file(entry_ec) && !r->is_symlink(entry_ec)) bytes += r->file_size(entry_ec);
    }
    // An entry that is a plain file makes the recursive walk fail, so the error is cleared before
    // its own size is taken.
    entry_ec.clear();
    if (it->is_regular_file(entry_ec) && !it->is_symlink(entry_ec))
      bytes += it->file_size(entry_ec);
    entry_ec.clear();
    // remove_all reports failure as the largest count, hence the second test. A tree counts as one
    // entry however deep it is, and one that cannot be removed does not fail the claim.
    if (fs::remove_all(it->path(), entry_ec) > 0 && !entry_ec) {
      ++out.removed_entries;
      out.removed_bytes += bytes;
    }
  }
  // Recorded only after the emptying, so files made through temp_folder afterwards are not swept
  // away.
  std::lock_guard lock(claimed_mutex());
  claimed_folder() = out.folder;
  return out;
}

fs::path temp_folder(std::error_code& ec) {
  ec.clear();
  {
    std::lock_guard lock(claimed_mutex());
    if (!claimed_folder().empty()) return claimed_folder();
  }
  return fs::temp_directory_path(ec);
}

}  // namespace tallvane::platform
