#pragma once

#include <cstdint>

namespace tallvane::testing {

// A port free on every address a moment ago, outside the range outgoing
// connections draw from, and not given out before by this process.
std::uint16_t free_loopback_port();

}  // namespace tallvane::testing
