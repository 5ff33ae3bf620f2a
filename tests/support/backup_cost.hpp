// The smallest key-derivation cost a backup container accepts, for the
// containers of tests that are about what a container holds or how it is
// refused, not about what opening one costs: the opener reads the cost from
// the header, so these open through the same code as the server's own.
#pragma once

#include "core/crypto.hpp"

namespace tallvane::testing {

inline constexpr core::Argon2Cost kLightBackupCost{
    .memory_kib = 8, .iterations = 1, .parallelism = 1};

}  // namespace tallvane::testing
