/*
 * Runs a restart in a fixed order behind one process-wide state: resolve the executable, launch
 * the helper, set the mark, then let a detached thread sleep and exit. A failed step returns
 * before the mark is set, so a later request can try again. Once set, the mark is cleared only by
 * installing hooks.
 */
#include "api/routes/settings/settings_restart.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include "core/logging.hpp"
#include "platform/paths.hpp"

namespace tallvane::api::routes::settings {

namespace {

using storage::DomainError;

struct RestartState {
  std::mutex mutex;
  RestartHooks hooks;
  bool under_way = false;
};

RestartState& restart_state() {
  static RestartState state;
  return state;
}

}  // namespace

void set_restart_hooks(RestartHooks hooks) {
  RestartState& state = restart_state();
  std::lock_guard lock(state.mutex);
  state.hooks = std::move(hooks);
  state.under_way = false;
}

storage::Result<void> start_restart() {
  auto& log = core::log::get("tallvane");
  RestartState& state = restart_state();
  // Held through the launch, so a concurrent request waits here and then finds the mark set.
  std::lock_guard lock(state.mutex);
  if (state.under_way) return {};
  // The detached thread outlives this call and its lock, so it gets its own copy; hooks installed
  // later do not alter a pending exit.
  const RestartHooks hooks = state.hooks;

  const std::optional<std::filesystem::path> executable =
      hooks.executable ? hooks.executable() : platform::executable_path();
  if (!executable || executable->empty()) {
    return storage::fail(DomainError::internal("no executable path for the restart"));
  }
  platform::ShellRestartLauncher shell;
  platform::RestartLauncher& launcher = hooks.launcher ? *hooks.launcher : shell;
  auto helper =
      launcher.launch(platform::RestartRequest{*executable, {}, std::chrono::milliseconds(2500)});
  if (!helper) {
    log.warn("restart helper spawn failed: {}", helper.error().message);
    return storage::fail(
        DomainError::internal("restart helper could not be started: " + helper.error().message));
  }
  log.info("restart helper spawned ({})", helper->description);
  state.under_way = true;
  std::thread([hooks] {
    std::this_thread::sleep_for(hooks.exit_delay);
    core::log::get("tallvane").info("restart_app: exiting now");
    if (hooks.exit_process) {
      hooks.exit_process();
    } else {
      platform::exit_process_now(0);
    }
  }).detach();
  return {};
}

}  // namespace tallvane::api::routes::settings
