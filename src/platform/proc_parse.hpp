// Readers of the Linux /proc and /etc/os-release text formats.
//
// Pure functions from file text to figures, so the system-information reader
// and its fallbacks can be tested with fixed text. A figure that the text does
// not give is nullopt. Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallvane::platform::proc {

// /proc/<pid>/status: "VmRSS:", "VmSize:" (kB, returned in bytes) and "Threads:".
struct Status {
  std::optional<std::uint64_t> rss_bytes;
  std::optional<std::uint64_t> vsz_bytes;
  std::optional<std::uint32_t> threads;
};
Status parse_status(std::string_view text);

// /proc/<pid>/stat: CPU times and start in clock ticks, thread count, and the
// task's state letter and kernel flags. The command name may hold blanks and
// parentheses, so fields are counted from the last ")".
struct Stat {
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
  std::uint32_t threads = 0;
  std::uint64_t start_ticks = 0;  // since boot
  char state = '?';  // 'R', 'S', 'D', 'Z' (zombie), 'X' (dead), ...
  std::uint64_t flags = 0;
};
// Whether the task's stat says it has ended: a zombie or dead task, or one
// past the start of its exit (the kernel's PF_EXITING flag), such as a
// process killed with SIGKILL that is still closing its files.
bool task_has_ended(const Stat& stat);
std::optional<Stat> parse_stat(std::string_view text);

// /proc/meminfo: "MemTotal:" and "MemAvailable:" in bytes; on kernels without
// MemAvailable, MemFree + Buffers + Cached stands in.
struct MemInfo {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> available_bytes;
};
MemInfo parse_meminfo(std::string_view text);

// /proc/uptime: the first number, seconds since boot.
std::optional<double> parse_uptime(std::string_view text);

// /proc/cpuinfo: the number of distinct ("physical id", "core id") pairs; nullopt
// when the text names no core ids (some virtual machines and architectures).
std::optional<std::uint32_t> count_physical_cores(std::string_view cpuinfo);

// /etc/os-release: PRETTY_NAME, else NAME and VERSION joined by a blank; quotes removed.
std::optional<std::string> parse_os_release(std::string_view text);

}  // namespace tallvane::platform::proc
