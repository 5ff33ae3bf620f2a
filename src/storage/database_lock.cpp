#include "storage/database_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace tallvane::storage {

namespace {

constexpr std::chrono::milliseconds kLockRetry{100};

// The process id the holder wrote in the lock file, if it reads as one.
std::optional<pid_t> lock_holder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const char* end = text + n;
  const auto [ptr, ec] = std::from_chars(text, end, pid);
  if (ec != std::errc() || ptr == text || pid <= 0) return std::nullopt;
  return pid;
}

// The process that holds an flock on the file `held` (the kernel's list of
// locks names it), if it can be told. A stacked file system (overlayfs) may
// list the lock under the device of the file beneath: the inode number alone
// then tells it when only one lock has it.
std::optional<pid_t> flock_holder(const struct stat& held) {
  std::ifstream locks("/proc/locks");
  const std::string device = fmt::format("{:02x}:{:02x}", major(held.st_dev), minor(held.st_dev));
  const std::string inode = fmt::format("{}", static_cast<unsigned long>(held.st_ino));
  std::optional<pid_t> by_inode;
  int with_inode = 0;
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:56789 0 EOF"; a waiter's line has "->".
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    if (!(fields >> number >> kind >> mode >> access >> pid >> file)) continue;
    const std::size_t colon = file.rfind(':');
    if (kind != "FLOCK" || colon == std::string::npos || file.substr(colon + 1) != inode) continue;
    pid_t value = 0;
    const auto [ptr, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (ec != std::errc() || ptr != pid.data() + pid.size() || value <= 0 || value == ::getpid()) {
      continue;
    }
    if (file.substr(0, colon) == device) return value;
    by_inode = value;
    ++with_inode;
  }
  if (with_inode == 1) return by_inode;
  return std::nullopt;
}

std::string holder_text(std::optional<pid_t> pid) {
  return pid ? fmt::format("process {}", *pid) : std::string("another process");
}

// File systems whose flock is not the machine's own but stands in for (or
// is sent as) record locks, which would then meet SQLite's own.
bool on_network_file_system(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  constexpr long kNfs = 0x6969;
  constexpr long kSmb = 0x517B;
  constexpr long kCifs = 0xFF534D42;
  constexpr long kSmb2 = 0xFE534D42;
  const long type = static_cast<long>(fs.f_type);
  return type == kNfs || type == kSmb || type == kCifs || type == kSmb2;
}

Result<void> wait_ran_out_for(const std::filesystem::path& database_file,
                              std::optional<pid_t> holder, const std::string& held,
                              std::chrono::milliseconds wait) {
  return fail(DomainError::storage(fmt::format(
      "the database {} is in use by another server ({}, holding {}); waited {} s for it. "
      "One server per database file: stop the other one, or start this one on another "
      "database",
      database_file.string(), holder_text(holder), held,
      std::chrono::duration_cast<std::chrono::seconds>(wait).count())));
}

struct DatabaseLockWait {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds wait;
  const DatabaseLock::OnWait& on_wait;
  bool told = false;

  // Another round while the wait lasts; false once it ran out.
  bool again(std::optional<pid_t> holder) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!told && on_wait) on_wait(holder);
    told = true;
    std::this_thread::sleep_for(kLockRetry);
    return true;
  }
};

// An flock on the database file itself, taken through a descriptor of its
// own; an empty descriptor while there is no regular file at the path (a
// new database, or one the pool will refuse) and on a network file system.
// The file the path names once locked is the file locked: one replaced
// meanwhile is locked anew. The descriptor stays open through the wait: the
// pool may have the file open already, and a descriptor closed would take
// SQLite's record locks with it.
Result<platform::UniqueFd> lock_database_file(const std::filesystem::path& database_file,
                                              DatabaseLockWait& waiting) {
  for (;;) {
    platform::UniqueFd fd(::open(database_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat held {};
    if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        on_network_file_system(fd.get())) {
      return platform::UniqueFd();
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        return fail(DomainError::storage(
            fmt::format("cannot lock {}: {}", database_file.string(), std::strerror(errno))));
      }
      const std::optional<pid_t> holder = flock_holder(held);
      if (!waiting.again(holder)) {
        auto ran_out = wait_ran_out_for(database_file, holder, "the file itself", waiting.wait);
        return fail(std::move(ran_out.error()));
      }
    }
    struct stat named {};
    if (::stat(database_file.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return fd;
    }
  }
}

}  // namespace

std::filesystem::path database_lock_path(const std::filesystem::path& database_file) {
  std::error_code ec;
  std::filesystem::path lock = std::filesystem::weakly_canonical(database_file, ec);
  if (ec || lock.empty()) lock = database_file;
  lock += ".lock";
  return lock;
}

Result<DatabaseLock> DatabaseLock::acquire(const std::filesystem::path& database_file,
                                           std::chrono::milliseconds wait, const OnWait& on_wait) {
  const std::filesystem::path path = database_lock_path(database_file);
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
  }
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    return fail(DomainError::storage(
        fmt::format("cannot open the lock file {} of the database {}: {}", path.string(),
                    database_file.string(), std::strerror(errno))));
  }
  DatabaseLockWait waiting{std::chrono::steady_clock::now() + wait, wait, on_wait};
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return fail(DomainError::storage(
          fmt::format("cannot lock {}: {}", path.string(), std::strerror(errno))));
    }
    if (!waiting.again(lock_holder(fd.get()))) {
      auto ran_out = wait_ran_out_for(database_file, lock_holder(fd.get()), path.string(), wait);
      return fail(std::move(ran_out.error()));
    }
  }
  // This process holds the file now: its id replaces the one before.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the note; only the message of a second start is poorer.
  }
  DatabaseLock lock(std::move(fd), path, database_file);
  // Within what is left of the same wait: a server on the same file by
  // another name is turned away before anything of the file is touched.
  auto file = lock_database_file(database_file, waiting);
  if (!file) return fail(std::move(file.error()));
  lock.file_fd_ = std::move(*file);
  return lock;
}

Result<void> DatabaseLock::hold_current_file(std::chrono::milliseconds wait,
                                             const OnWait& on_wait) {
  if (file_fd_) {
    struct stat held {};
    struct stat named {};
    if (::fstat(file_fd_.get(), &held) == 0 && ::stat(database_file_.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return {};
    }
  }
  DatabaseLockWait waiting{std::chrono::steady_clock::now() + wait, wait, on_wait};
  auto file = lock_database_file(database_file_, waiting);
  if (!file) return fail(std::move(file.error()));
  // The file held before is no longer at the path (a restore set it aside),
  // and this process never opened it as a database: its descriptor may go.
  // With nothing to lock at the path the one held stays held.
  if (*file) file_fd_ = std::move(*file);
  return {};
}

}  // namespace tallvane::storage
