// web startup — the start-up sequence of the tallvane process, in order:
// config.env, logging and the banner, the database location and a pending
// restore, the pool, the schema, the integrity check, seeding, the master key,
// the integration context, the background loops, the application state, the HTTP application, and
// binding and serving until SIGINT or SIGTERM. A fatal step writes
// "<message>: <description>" to standard error (never to the log) and ends the
// process at once with exit status 101. Called once, from main, on the main
// thread, before any other thread exists.
#pragma once

#include <string_view>

#include "core/json_write.hpp"  // core::json::Json, which the integration headers use
#include "core/version.hpp"
#include "integrations/registry.hpp"

namespace tallvane::web {

inline constexpr std::string_view kVersion = core::kProgramVersion;
inline constexpr int kFatalExitStatus = 101;

// Writes the fatal line and ends the process with status 101 without running
// destructors: loops stop where they are and connections close with the process.
[[noreturn]] void fatal(std::string_view message, std::string_view description);

// Runs the whole sequence and serves; returns the exit status (0 after an
// orderly stop on SIGINT or SIGTERM). Never returns after a fatal error.
// `connectors` becomes the integration context's registry (the product's
// own: integrations::build_provider_registry(); a test program adds fakes).
int run_server(integrations::ProviderRegistry connectors);

}  // namespace tallvane::web
