// platform::run_process — run a program as a child process with a time-out.
//
// The program gets an argument vector (never a shell line), optional bytes on
// its standard input (else /dev/null), and no other descriptor of ours. Its
// output is kept up to a limit per stream; at the time-out its whole process
// group is killed. Safe to call from many threads at once; the call blocks its
// thread until the child has ended (or been killed) and been reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tallvane::platform {

struct Command {
  std::string program;                          // a path, or a bare name looked up in PATH
  std::vector<std::string> args{};              // the arguments after the program name
  std::optional<std::string> input{};           // bytes for standard input; none: /dev/null
  std::size_t output_limit = 16 * 1024 * 1024;  // bytes kept per output stream
  std::chrono::milliseconds timeout{30'000};
  std::optional<std::filesystem::path> working_dir{};  // none: ours
};

struct ProcessResult {
  std::optional<int> exit_code{};  // set when the program ended by itself
  std::optional<int> signal{};     // set when a signal ended it (SIGKILL after a time-out)
  bool timed_out = false;
  std::string out{};  // standard output, at most output_limit bytes
  std::string err{};  // standard error, at most output_limit bytes
  bool out_truncated = false;
  bool err_truncated = false;

  bool succeeded() const { return !timed_out && exit_code == 0; }
};

// Fails only when the child cannot be started (no such program, not executable,
// out of resources) or an argument holds a NUL byte; how the child ended is in the result.
std::expected<ProcessResult, Error> run_process(const Command& command);

// The same behind an interface, for code that wants to replace it in tests.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual std::expected<ProcessResult, Error> run(const Command& command) const = 0;
};

class SpawnProcessRunner final : public ProcessRunner {
 public:
  std::expected<ProcessResult, Error> run(const Command& command) const override {
    return run_process(command);
  }
};

}  // namespace tallvane::platform
