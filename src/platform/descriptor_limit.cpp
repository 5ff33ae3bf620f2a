/*
 * Reads the process's limit on open descriptors and raises the soft limit as far as the hard limit
 * allows. Both functions report the soft and hard values, or the error of the failed system call.
 */
#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace tallvane::platform {

namespace {

// The most descriptors one process may have (fs/nr_open); a soft limit set
// to RLIM_INFINITY is refused by the kernel.
rlim_t kernel_descriptor_ceiling() {
  // If the file is missing, unreadable or holds 0, the fallback of 1048576 applies.
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return 1024 * 1024;
}

DescriptorLimit limit_of(const rlimit& r) {
  return DescriptorLimit{static_cast<std::uint64_t>(r.rlim_cur),
                         static_cast<std::uint64_t>(r.rlim_max)};
}

}  // namespace

std::expected<DescriptorLimit, Error> descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
    return std::unexpected(errno_error("getrlimit(RLIMIT_NOFILE)", errno));
  }
  return limit_of(r);
}

std::expected<DescriptorLimit, Error> raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
    return std::unexpected(errno_error("getrlimit(RLIMIT_NOFILE)", errno));
  }
  const rlim_t target = r.rlim_max == RLIM_INFINITY ? kernel_descriptor_ceiling() : r.rlim_max;
  // The limit is never lowered: with soft 1024 and hard 4096 it becomes 4096, while a soft limit
  // already at the target is left alone. The hard limit stays as it was.
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < target) {
    rlimit raised = r;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return std::unexpected(errno_error("setrlimit(RLIMIT_NOFILE)", errno));
    }
    r = raised;
  }
  return limit_of(r);
}

}  // namespace tallvane::platform
