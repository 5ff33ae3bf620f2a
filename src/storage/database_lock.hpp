// storage::DatabaseLock — one server per database file, whatever path names
// it. A server holds two exclusive locks (flock) for as long as it runs: one
// on a companion file `<database>.lock` beside the file the path resolves to
// (symbolic links followed), with its process id written in it, so that
// starts on the same file by any symbolic link wait for each other before
// anything is touched (a pending restore's renames among it); and one on the
// database file itself, so that a path that reaches the same file otherwise
// (a hard link, a bind mount) is turned away too. A second server waits a
// short while for them (a restart's old process may still be stopping) and
// is then told which process holds the file. The locks go with the process
// (their descriptors are closed on exit, also on a crash, and not handed to
// child processes), so a stale file never keeps a server out.
//
// Not covered: another machine through a network file system, where flock
// is not shared between the machines (or stands in for the record locks
// SQLite takes, so the lock on the file itself is left out there), and a
// copy of the file.
//
// The descriptor on the database file must stay open while this process has
// the database open: closing any descriptor of a file drops the process's
// record locks on it, SQLite's among them. So the lock outlives the pool.
// Thread-safety: a value; one owner.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/unique_fd.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::storage {

// How long a start waits for another process's hold on its database file
// by default.
inline constexpr std::chrono::seconds kDatabaseLockWait{15};

// The companion lock file of a database file: "<file>.lock" beside the file
// its path resolves to (the path as given when it cannot be resolved).
std::filesystem::path database_lock_path(const std::filesystem::path& database_file);

class DatabaseLock {
 public:
  using OnWait = std::function<void(std::optional<pid_t>)>;

  // Takes the lock of `database_file` (the companion file, then the file
  // itself when it exists), waiting up to `wait` in all while another
  // process holds it; `on_wait` is called once when the wait begins, with
  // the holder's process id when it can be told. A Storage error naming the
  // file and the other process when the wait ran out, or when the lock file
  // cannot be opened.
  static Result<DatabaseLock> acquire(const std::filesystem::path& database_file,
                                      std::chrono::milliseconds wait, const OnWait& on_wait = {});

  // Holds the file the path names now: after a restore put another file in
  // its place (called before the pool opens it), or once the pool made the
  // file where there was none. Waits and fails as acquire does. Nothing to
  // do while it is the file held; with no file at the path the one held
  // stays held.
  Result<void> hold_current_file(std::chrono::milliseconds wait, const OnWait& on_wait = {});

  DatabaseLock(DatabaseLock&&) noexcept = default;
  DatabaseLock& operator=(DatabaseLock&&) noexcept = default;
  // The companion lock file.
  const std::filesystem::path& path() const { return path_; }
  // Whether the database file itself is locked (false while it does not
  // exist, and on a network file system).
  bool holds_file() const { return static_cast<bool>(file_fd_); }

 private:
  DatabaseLock(platform::UniqueFd fd, std::filesystem::path path,
               std::filesystem::path database_file)
      : fd_(std::move(fd)), path_(std::move(path)), database_file_(std::move(database_file)) {}
  platform::UniqueFd fd_;       // flock on path_
  platform::UniqueFd file_fd_;  // flock on the database file itself
  std::filesystem::path path_;
  std::filesystem::path database_file_;
};

}  // namespace tallvane::storage
