// platform restart — start this program again after the running process has ended.
//
// A RestartLauncher starts a detached helper that waits a moment and then starts
// the executable afresh; the caller then ends its own process. The settings
// restart uses the interface so tests inject a launcher that records the request
// instead of starting anything. Thread-safety: launch may be called from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tallvane::platform {

struct RestartRequest {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // the new process's arguments after its name
  std::chrono::milliseconds delay{2500};
};

struct RestartHelper {
  // The helper process; after the delay it becomes the new server. It is a child of the
  // caller, so a caller that goes on living must reap it (waitpid); once the caller has
  // ended, init does.
  int pid = 0;
  std::string description;  // what was started, for the log
};

class RestartLauncher {
 public:
  virtual ~RestartLauncher() = default;
  // Starts the helper and returns once it runs; never waits for the delay.
  virtual std::expected<RestartHelper, Error> launch(const RestartRequest& request) = 0;
};

// The Linux helper: "/bin/sh -c <fixed script>" that sleeps and then execs the executable.
// The executable and its arguments travel as positional parameters, never inside the
// script text, so no path or argument is ever read as shell syntax. The helper runs in a
// session of its own, outside our process group, with default signal handling and none
// of our descriptors beyond standard input, output and error.
class ShellRestartLauncher final : public RestartLauncher {
 public:
  std::expected<RestartHelper, Error> launch(const RestartRequest& request) override;
};

// The helper's argument vector, argv[0] first ("/bin/sh").
std::vector<std::string> restart_helper_argv(const RestartRequest& request);

// Ends the process at once with `code`: no destructors, no atexit handlers, so threads
// still working are simply cut off (the log writes each line straight to its file, and
// SQLite's journal makes an interrupted connection safe).
[[noreturn]] void exit_process_now(int code);

}  // namespace tallvane::platform
