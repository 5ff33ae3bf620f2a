// platform::raise_descriptor_limit — the process's limit on open file
// descriptors, raised at start-up to what the system allows. Call once,
// before the threads that serve requests start.
#pragma once

#include <cstdint>
#include <expected>

#include "platform/error.hpp"

namespace tallvane::platform {

struct DescriptorLimit {
  std::uint64_t soft = 0;  // in force now
  std::uint64_t hard = 0;  // the most the process may raise it to
};

// The limit in force, unchanged.
std::expected<DescriptorLimit, Error> descriptor_limit();

// Raises the soft limit to the hard one (many systems start a process at
// 1,024, which a server with a few hundred idle connections runs out of)
// and returns the limit then in force. An unlimited hard limit raises the
// soft one to the kernel's own ceiling for a process.
std::expected<DescriptorLimit, Error> raise_descriptor_limit();

}  // namespace tallvane::platform
