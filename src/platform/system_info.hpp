// platform::SystemInfo — process, memory, processor and OS figures for the monitor.
//
// Every figure is optional: the caller applies its own fallback (0, "unknown")
// for one the system does not give. LinuxSystemInfo reads /proc, /sys and
// /etc/os-release afresh on each call; tests may point it at other roots or
// replace the whole interface. Thread-safety: const calls from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace tallvane::platform {

struct ProcessFigures {
  int pid = 0;
  std::optional<std::uint64_t> rss_bytes;             // resident memory
  std::optional<std::uint64_t> vsz_bytes;             // virtual memory
  std::optional<std::chrono::microseconds> cpu_time;  // user + system
  std::optional<std::uint32_t> threads;
  std::optional<std::chrono::system_clock::time_point> start_time;
  // CPU use in percent of one processor, averaged over the process's life so far
  // (one measurement gives no shorter window); above 100 when several cores work.
  std::optional<float> cpu_percent;
};

struct MemoryFigures {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> available_bytes;
};

struct DiskSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;       // free on the file system
  std::uint64_t available_bytes = 0;  // free for an unprivileged process
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // Figures of a live process; nullopt when there is no process with that id.
  virtual std::optional<ProcessFigures> process(int pid) const = 0;
  virtual MemoryFigures memory() const = 0;
  virtual std::optional<std::uint32_t> physical_cores() const = 0;
  virtual std::optional<std::uint32_t> logical_cpus() const = 0;
  // Time since the machine started.
  virtual std::optional<std::chrono::seconds> uptime() const = 0;
  // Long name of the operating system, e.g. "Debian GNU/Linux 12 (bookworm)".
  virtual std::optional<std::string> os_name() const = 0;
};

class LinuxSystemInfo final : public SystemInfo {
 public:
  struct Roots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
    std::filesystem::path os_release = "/etc/os-release";
  };

  LinuxSystemInfo() = default;
  explicit LinuxSystemInfo(Roots roots) : roots_(std::move(roots)) {}

  std::optional<ProcessFigures> process(int pid) const override;
  MemoryFigures memory() const override;
  std::optional<std::uint32_t> physical_cores() const override;
  std::optional<std::uint32_t> logical_cpus() const override;
  std::optional<std::chrono::seconds> uptime() const override;
  std::optional<std::string> os_name() const override;

 private:
  std::optional<double> uptime_seconds() const;
  Roots roots_;
};

// The id of this process.
int current_pid();

// Size and free space of the file system that holds `path` (statvfs).
std::expected<DiskSpace, Error> disk_space(const std::filesystem::path& path);

}  // namespace tallvane::platform
