// The restart of the server on an administrator's request: a helper process
// is started first, which waits a moment and starts the executable afresh;
// only once it runs does the server end itself, half a second later so the
// answer reaches the client. Without an executable path, or when the helper
// cannot be started, the request fails and the server keeps serving. While a
// restart is under way a second request joins it (no second helper).
// The launcher, the executable path and the exit are replaceable, so tests
// never end the test process.
// Thread-safety: requests may arrive on many threads; one restart at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/restart.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api::routes::settings {

struct RestartHooks {
  // Null: the platform's helper (a detached shell that re-executes the program).
  std::shared_ptr<platform::RestartLauncher> launcher;
  // Null: the running executable's path.
  std::function<std::optional<std::filesystem::path>()> executable;
  // Null: end the process at once with exit code 0.
  std::function<void()> exit_process;
  std::chrono::milliseconds exit_delay{500};
};

// Installs `hooks` (tests) and forgets a restart under way.
void set_restart_hooks(RestartHooks hooks);

// Starts the helper and, once it runs, the delayed exit. Refusals: Internal
// "no executable path for the restart" and "restart helper could not be
// started: ..." (the server goes on serving).
storage::Result<void> start_restart();

}  // namespace tallvane::api::routes::settings
