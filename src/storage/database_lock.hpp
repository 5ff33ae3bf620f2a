// storage::DatabaseLock — one server per database file. A server holds an
// exclusive lock (flock) on a companion file `<database>.lock` for as long
// as it runs, with its process id written in it; a second server started on
// the same file waits a short while for it (a restart's old process may
// still be stopping) and is then told which process holds the file. The lock
// goes with the process (its descriptor is closed on exit, also on a crash,
// and not handed to child processes), so a stale file never keeps a server
// out. Thread-safety: a value; one owner.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/unique_fd.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::storage {

// How long a start waits for another process's hold on its database file
// by default.
inline constexpr std::chrono::seconds kDatabaseLockWait{15};

// The companion lock file of a database file: "<file>.lock".
std::filesystem::path database_lock_path(const std::filesystem::path& database_file);

class DatabaseLock {
 public:
  // Takes the lock of `database_file`, waiting up to `wait` while another
  // process holds it; `on_wait` is called once when the wait begins, with
  // the holder's process id when the file names one. A Storage error naming
  // the file and the other process when the wait ran out, or when the lock
  // file cannot be opened.
  static Result<DatabaseLock> acquire(
      const std::filesystem::path& database_file, std::chrono::milliseconds wait,
      const std::function<void(std::optional<pid_t>)>& on_wait = {});

  DatabaseLock(DatabaseLock&&) noexcept = default;
  DatabaseLock& operator=(DatabaseLock&&) noexcept = default;
  const std::filesystem::path& path() const { return path_; }

 private:
  DatabaseLock(platform::UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  platform::UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace tallvane::storage
