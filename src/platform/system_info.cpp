/*
 * Answers each query by reading small text files under the configured roots or by asking the C
 * library, and keeps nothing between calls. Two file helpers turn an unreadable file into nullopt,
 * the proc parsers turn text into numbers, and the class methods combine them, falling back to a
 * second source where one exists. Process figures also depend on the machine's uptime, since the
 * kernel gives a start time relative to boot.
 */
#include "platform/system_info.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "platform/proc_parse.hpp"

namespace tallvane::platform {
namespace {

namespace fs = std::filesystem;

// Copies the stream until it ends instead of asking for a size first, because files under /proc
// report a size of zero. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Files under /sys end their value with a newline; cutting there turns "0\n" into "0". Text
// without a newline is returned whole.
std::optional<std::string> read_first_line(const fs::path& p) {
  auto text = read_text(p);
  if (!text) return std::nullopt;
  if (const auto nl = text->find('\n'); nl != std::string::npos) text->resize(nl);
  return text;
}

}  // namespace

int current_pid() { return static_cast<int>(::getpid()); }

std::optional<double> LinuxSystemInfo::uptime_seconds() const {
  const auto text = read_text(roots_.proc / "uptime");
  return text ? proc::parse_uptime(*text) : std::nullopt;
}

std::optional<ProcessFigures> LinuxSystemInfo::process(int pid) const {
  if (pid <= 0) return std::nullopt;
  const fs::path dir = roots_.proc / std::to_string(pid);
  const auto status_text = read_text(dir / "status");
  const auto stat_text = read_text(dir / "stat");
  // One readable file is enough for partial figures; the fields of the other stay empty.
  if (!status_text && !stat_text) return std::nullopt;

  ProcessFigures f;
  f.pid = pid;
  if (status_text) {
    const proc::Status st = proc::parse_status(*status_text);
    f.rss_bytes = st.rss_bytes;
    f.vsz_bytes = st.vsz_bytes;
    f.threads = st.threads;
  }
  const auto stat = stat_text ? proc::parse_stat(*stat_text) : std::nullopt;
  // sysconf gives -1 on failure, and the check below keeps that from becoming a divisor.
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (stat && ticks_per_second > 0) {
    using namespace std::chrono;
    const auto tps = static_cast<std::uint64_t>(ticks_per_second);
    const std::uint64_t cpu_ticks = stat->user_ticks + stat->system_ticks;
    // Multiplying before dividing keeps the fraction of a second: 250 ticks at 100 per second give
    // 2,500,000 microseconds.
    f.cpu_time = microseconds(cpu_ticks * 1'000'000 / tps);
    // The count from status wins; stat only fills a gap.
    if (!f.threads) f.threads = stat->threads;
    if (const auto up = uptime_seconds()) {
      // The age from the boot-relative start, which is finer than the boot time's seconds.
      const double age = *up - static_cast<double>(stat->start_ticks) / static_cast<double>(tps);
      f.start_time = time_point_cast<system_clock::duration>(system_clock::now() -
                                                             duration<double>(age > 0 ? age : 0));
      // With an uptime of 1000 s and a start at tick 95000 of 100 per second, the age is 50 s; 2.5
      // s of processor time then gives 5 percent. An age of zero would divide by zero, so the
      // percentage stays empty.
      if (age > 0) {
        const double cpu = static_cast<double>(cpu_ticks) / static_cast<double>(tps);
        f.cpu_percent = static_cast<float>(cpu / age * 100.0);
      }
    }
  }
  return f;
}

MemoryFigures LinuxSystemInfo::memory() const {
  const auto text = read_text(roots_.proc / "meminfo");
  if (!text) return {};
  const proc::MemInfo m = proc::parse_meminfo(*text);
  return {m.total_bytes, m.available_bytes};
}

std::optional<std::uint32_t> LinuxSystemInfo::physical_cores() const {
  // Topology in /sys first: it names cores on every architecture that has them.
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  for (fs::directory_iterator it(roots_.sys / "devices/system/cpu", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Keeps cpu0 or cpu12 and passes over neighbours such as cpufreq and cpuidle.
    if (name.size() < 4 || !name.starts_with("cpu") ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    const auto package = read_first_line(it->path() / "topology/physical_package_id");
    const auto core = read_first_line(it->path() / "topology/core_id");
    // Core ids may repeat in another package, so the pair is the key. Hardware threads of one core
    // share it and collapse: 2 packages of 4 cores with 2 threads each give 16 folders but 8
    // pairs.
    if (package && core) cores.emplace(*package, *core);
  }
  if (!cores.empty()) return static_cast<std::uint32_t>(cores.size());
  const auto cpuinfo = read_text(roots_.proc / "cpuinfo");
  return cpuinfo ? proc::count_physical_cores(*cpuinfo) : std::nullopt;
}

std::optional<std::uint32_t> LinuxSystemInfo::logical_cpus() const {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<std::chrono::seconds> LinuxSystemInfo::uptime() const {
  const auto up = uptime_seconds();
  if (!up) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(*up));
}

std::optional<std::string> LinuxSystemInfo::os_name() const {
  if (const auto text = read_text(roots_.os_release)) {
    if (auto name = proc::parse_os_release(*text)) return name;
  }
  utsname u{};
  if (::uname(&u) == 0 && u.sysname[0] != '\0') {
    return std::string(u.sysname) + " " + u.release;
  }
  return std::nullopt;
}

std::expected<DiskSpace, Error> disk_space(const fs::path& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) {
    return std::unexpected(errno_error("statvfs " + path.string(), errno));
  }
  // statvfs counts blocks in fragments, so f_frsize is the unit; f_bsize stands in when it is
  // zero.
  const std::uint64_t unit = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
  return DiskSpace{static_cast<std::uint64_t>(s.f_blocks) * unit,
                   static_cast<std::uint64_t>(s.f_bfree) * unit,
                   static_cast<std::uint64_t>(s.f_bavail) * unit};
}

}  // namespace tallvane::platform
