/*
 * Forks and executes a server, drains its two output streams on background threads, and follows it
 * by polling the child and its log file. status_ is the hinge: it stays empty until waitpid has
 * reaped the child, in wait_for_log or wait_exit, and after that pid_ is neither signalled nor
 * waited for again. The collected output may be partial until wait_exit has joined the readers.
 */
#include "support/tallvane_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/temp_dir.hpp"

namespace tallvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects everything written to one end of a pipe on a thread of its own.
struct TallvaneProcess::Pipe {
  int read_fd = -1;
  int write_fd = -1;
  mutable std::mutex mu;
  std::string data;
  std::thread reader;

  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps these descriptors out of other programs the test process starts; a stray
    // copy of the write end there would hold back end of file. The copies dup2 makes on 1 and 2 do
    // not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_fd = fds[0];
    write_fd = fds[1];
  }
  // Must run after fork: the child needs write_fd, but the parent has to drop its own copy or read
  // would never report end of file.
  void start_reading() {
    ::close(write_fd);
    write_fd = -1;
    reader = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(read_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // Locked for the append only, not during the blocking read, so text() can take a snapshot
        // while the child is silent.
        std::lock_guard lock(mu);
        data.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  std::string text() const {
    std::lock_guard lock(mu);
    return data;
  }
  ~Pipe() {
    if (write_fd >= 0) ::close(write_fd);
    // The join waits for end of file, so ~TallvaneProcess kills and reaps the child before its
    // members go. read_fd is closed last because the thread still reads from it.
    if (reader.joinable()) reader.join();
    ::close(read_fd);
  }
};

TallvaneProcess::TallvaneProcess(ProcessOptions options, std::optional<DescriptorLimit> descriptors)
    : options_(std::move(options)),
      log_file_(options_.log_file.value_or(options_.working_dir / "tallvane.log")),
      out_(std::make_unique<Pipe>()),
      err_(std::make_unique<Pipe>()) {
  log_start_ = read_file(log_file_).size();
  Environment env = options_.env;
  for (const char* inherited : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // try_emplace leaves a value the test set itself untouched, so a PATH in options_.env wins
    // over the inherited one.
    if (const char* v = std::getenv(inherited); v != nullptr) env.try_emplace(inherited, v);
  }
  // Everything the child needs is made before fork: only async-signal-safe
  // calls happen between fork and exec.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must not grow or change from here until execve.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = options_.binary.string();
  std::string dir = options_.working_dir.string();
  char* argv[] = {binary.data(), nullptr};
  std::optional<rlimit> limit;
  if (descriptors) {
    limit = rlimit{static_cast<rlim_t>(descriptors->first), static_cast<rlim_t>(descriptors->second)};
  }

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A failed set-up step shows up as the exit status: 126 for chdir, 125 for setrlimit, 127 for
    // execve. As chdir comes first, a relative binary path is looked up from working_dir.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(out_->write_fd, 1);
    ::dup2(err_->write_fd, 2);
    // The test process may have blocked signals; the server starts clean.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (limit && ::setrlimit(RLIMIT_NOFILE, &*limit) != 0) ::_exit(125);
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  out_->start_reading();
  err_->start_reading();
}

TallvaneProcess::~TallvaneProcess() {
  // Once reaped, the pid may belong to another process, so it is signalled only while status_ is
  // empty.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    ::waitpid(pid_, &ignored, 0);
  }
}

bool TallvaneProcess::wait_for_log(std::string_view text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (new_log().find(text) != std::string::npos) return true;
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // Searched once more, because the text may have been written between the search above and
      // the exit.
      return new_log().find(text) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

int TallvaneProcess::wait_exit(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    // Tested after waitpid, so a limit of 0 still polls once.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
  // The pipes close with the process; their readers finish on their own.
  if (out_->reader.joinable()) out_->reader.join();
  if (err_->reader.joinable()) err_->reader.join();
  return *status_;
}

int TallvaneProcess::stop(std::chrono::seconds limit) {
  if (!status_) ::kill(pid_, SIGTERM);
  return wait_exit(limit);
}

std::string TallvaneProcess::log() const { return read_file(log_file_); }
std::string TallvaneProcess::new_log() const {
  const std::string all = log();
  // With log_start_ 500 and a file of 620 bytes this gives the last 120. The comparison also
  // covers a file that has shrunk or vanished, where substr would throw.
  return all.size() > log_start_ ? all.substr(log_start_) : std::string();
}
std::string TallvaneProcess::standard_error() const { return err_->text(); }
std::string TallvaneProcess::standard_output() const { return out_->text(); }

Finished run_until_serving_or_exit(const ProcessOptions& options) {
  TallvaneProcess process(options);
  Finished out;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const std::string log = process.new_log();
    const bool announced = log.find("Server listening on") != std::string::npos ||
                           log.find("Server bound on") != std::string::npos;
    if (announced) {
      // A bind that fails after the announcement still ends with its own
      // status: the signal only waits until serving begins.
      out.exit_status = process.stop();
      break;
    }
    const int status = process.wait_exit(0s);
    if (status != -1 || std::chrono::steady_clock::now() > deadline) {
      out.exit_status = status;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // After a timeout the streams hold what has arrived so far, and the destructor kills the server
  // on return.
  out.log = process.log();
  out.standard_error = process.standard_error();
  out.standard_output = process.standard_output();
  return out;
}

std::vector<std::string> lines_with(std::string_view text, std::string_view needle) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.find(needle) != std::string_view::npos) out.emplace_back(line);
    // A last line without a newline has been tested by now; a final newline adds no empty line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace tallvane::testing
