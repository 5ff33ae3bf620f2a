// tallvane::testing::TallvaneProcess — runs the real `tallvane` executable in
// a folder of the test's choosing with exactly the environment the test gives
// (plus PATH and the sanitizer options), collects its standard output and
// standard error, and reads its log file. Waiting is by polling with short
// pauses and a generous limit, so a broken server fails a test instead of
// hanging it. One object per test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_port.hpp"

namespace tallvane::testing {

// The executable built beside the tests.
#ifdef TALLVANE_BINARY_DIR
inline std::filesystem::path tallvane_binary() {
  return std::filesystem::path(TALLVANE_BINARY_DIR) / "src" / "web" / "tallvane";
}
#endif

using Environment = std::map<std::string, std::string>;

struct ProcessOptions {
  std::filesystem::path binary;
  std::filesystem::path working_dir;
  Environment env;
  // Where the server writes its log; default working_dir / "tallvane.log".
  std::optional<std::filesystem::path> log_file;
};

// An open-file limit (soft, hard) for the process to start with.
using DescriptorLimit = std::pair<std::uint64_t, std::uint64_t>;

class TallvaneProcess {
 public:
  // Starts the process; check running() or exit_status() afterwards. It
  // starts with `limit` when given, else with the test's own.
  explicit TallvaneProcess(ProcessOptions options,
                           std::optional<DescriptorLimit> limit = std::nullopt);
  ~TallvaneProcess();  // SIGKILL when still running
  TallvaneProcess(const TallvaneProcess&) = delete;
  TallvaneProcess& operator=(const TallvaneProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Polls until the log written since this process started holds `text`
  // (true), or the process has ended or the limit passed (false). Lines of
  // earlier starts in the same file never count.
  bool wait_for_log(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits for the end of the process; its exit status, or -1 when it did not
  // end in time or was ended by a signal.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(60));
  // SIGTERM, then wait_exit().
  int stop(std::chrono::seconds limit = std::chrono::seconds(60));

  // The whole log file, lines of earlier starts included.
  std::string log() const;
  // Only what was appended to the log file since this process started.
  std::string new_log() const;
  std::string standard_error() const;
  std::string standard_output() const;
  const std::filesystem::path& log_file() const { return log_file_; }

 private:
  struct Pipe;

  ProcessOptions options_;
  std::filesystem::path log_file_;
  std::size_t log_start_ = 0;  // size of the log file before the start
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<Pipe> out_;
  std::unique_ptr<Pipe> err_;
};

// Starts the process, waits until it ends (a server that starts serving is
// stopped with SIGTERM once the log it wrote says "Server listening on" or
// "Server bound on") and returns it for inspection; `log` is the whole file.
struct Finished {
  int exit_status = -1;
  std::string log;
  std::string standard_error;
  std::string standard_output;
};
Finished run_until_serving_or_exit(const ProcessOptions& options);

// The lines of `text` that hold `needle`.
std::vector<std::string> lines_with(std::string_view text, std::string_view needle);

}  // namespace tallvane::testing
