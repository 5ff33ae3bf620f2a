#include "platform/restart.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/spawn_support.hpp"

extern char** environ;

namespace tallvane::platform {
namespace {

constexpr const char* kShell = "/bin/sh";
// $1 is the delay in seconds, the rest the command. It runs in the foreground: a shell
// would start a background list with SIGINT and SIGQUIT ignored, and exec would hand
// that on to the new server.
constexpr const char* kScript = "sleep \"$1\"; shift; exec \"$@\"";

}  // namespace

std::vector<std::string> restart_helper_argv(const RestartRequest& request) {
  const auto ms = request.delay.count() < 0 ? 0 : request.delay.count();
  std::vector<std::string> argv = {kShell,
                                   "-c",
                                   kScript,
                                   "tallvane-restart",
                                   fmt::format("{}.{:03}", ms / 1000, ms % 1000),
                                   request.executable.string()};
  argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
  return argv;
}

std::expected<RestartHelper, Error> ShellRestartLauncher::launch(const RestartRequest& request) {
  if (request.executable.empty()) return std::unexpected(Error{EINVAL, "no executable to restart"});
  std::vector<std::string> argv_text = restart_helper_argv(request);
  std::vector<char*> argv;
  for (std::string& a : argv_text) {
    if (a.find('\0') != std::string::npos) {
      return std::unexpected(Error{EINVAL, "an argument holds a NUL byte"});
    }
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  detail::SpawnActions actions;
  // Our listening socket and database stay ours; the new server opens its own.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  detail::SpawnAttributes attr;
  detail::reset_child_signals(attr.get());
  ::posix_spawnattr_setflags(attr.get(),
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, kShell, actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(errno_error("cannot start /bin/sh", rc));
  return RestartHelper{static_cast<int>(pid),
                       fmt::format("/bin/sh pid {}, starting {} after {} s", pid,
                                   request.executable.string(), argv_text[4])};
}

void exit_process_now(int code) { std::_Exit(code); }

}  // namespace tallvane::platform
