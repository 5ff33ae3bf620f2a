#include "storage/database_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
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

std::string holder_text(std::optional<pid_t> pid) {
  return pid ? fmt::format("process {}", *pid) : std::string("another process");
}

}  // namespace

std::filesystem::path database_lock_path(const std::filesystem::path& database_file) {
  std::filesystem::path lock = database_file;
  lock += ".lock";
  return lock;
}

Result<DatabaseLock> DatabaseLock::acquire(
    const std::filesystem::path& database_file, std::chrono::milliseconds wait,
    const std::function<void(std::optional<pid_t>)>& on_wait) {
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
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool told = false;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return fail(DomainError::storage(fmt::format("cannot lock {}: {}", path.string(),
                                                   std::strerror(errno))));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(DomainError::storage(fmt::format(
          "the database {} is in use by another server ({}, holding {}); waited {} s for it. "
          "One server per database file: stop the other one, or start this one on another "
          "database",
          database_file.string(), holder_text(lock_holder(fd.get())), path.string(),
          std::chrono::duration_cast<std::chrono::seconds>(wait).count())));
    }
    if (!told && on_wait) on_wait(lock_holder(fd.get()));
    told = true;
    std::this_thread::sleep_for(kLockRetry);
  }
  // This process holds the file now: its id replaces the one before.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the note; only the message of a second start is poorer.
  }
  return DatabaseLock(std::move(fd), path);
}

}  // namespace tallvane::storage
