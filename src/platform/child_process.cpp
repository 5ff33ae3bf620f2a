/*
 * Starts a program with posix_spawn, feeds its standard input and collects both output streams in
 * one poll loop, so a full pipe on one stream does not hold up the others. The loop ends when the
 * child has been reaped and both output pipes have reached end of file, or when the deadline
 * passes. In the second case the process group is killed, the child reaped if need be, and the
 * pipes drained once more. Each call keeps its state in locals, and UniqueFd closes the pipe ends
 * on early returns.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <string_view>

#include "platform/spawn_support.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace tallvane::platform {

namespace detail {

// The signal mask and ignored signals survive exec, so a child would otherwise start with whatever
// this process had blocked or ignored. The two sets take effect only with POSIX_SPAWN_SETSIGMASK
// and POSIX_SPAWN_SETSIGDEF, which run_process sets after this call.
void reset_child_signals(posix_spawnattr_t* attr) {
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2,
                  SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaddset(&defaults, sig);
  }
  ::posix_spawnattr_setsigdefault(attr, &defaults);
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Element 0 is the read end, element 1 the write end. Close-on-exec is set as the pipe is created,
// so a child started by another thread at that moment cannot inherit an end and delay end of file
// here.
std::expected<std::array<UniqueFd, 2>, Error> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_error("pipe", errno));
  return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// write() that cannot raise SIGPIPE in this process when the child has closed its end:
// SIGPIPE is blocked for this thread, and one it raised is taken back before unblocking.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  // A standard signal does not queue: if SIGPIPE was already pending before the write, it belongs
  // to someone else and stays. The zero time-out makes this a poll, not a wait.
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The caller tells EAGAIN from EPIPE by errno, which sigtimedwait may have changed.
  errno = saved;
  return n;
}

struct Stream {
  UniqueFd fd;
  std::string* text;
  bool* truncated;
};

// Reads what is there now; closes the stream at end of file or on an error.
void drain(Stream& s, std::size_t limit) {
  std::array<char, 65536> buf;
  while (s.fd) {
    const ssize_t n = ::read(s.fd.get(), buf.data(), buf.size());
    if (n > 0) {
      // With a limit of 100, 90 bytes kept and 30 read, room is 10: 10 bytes are appended and the
      // stream is marked truncated. Reading goes on past the limit, dropping the bytes, so the
      // child does not block on a full pipe.
      const std::size_t room = limit - std::min(limit, s.text->size());
      const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      s.text->append(buf.data(), keep);
      if (keep < static_cast<std::size_t>(n)) *s.truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Relies on the descriptor being non-blocking; otherwise the read would wait here, past the
    // deadline.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    s.fd.reset();  // end of file, or an error that no retry cures
  }
}

void record_status(int status, ProcessResult& r) {
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::expected<ProcessResult, Error> run_process(const Command& command) {
  if (command.program.empty()) return std::unexpected(Error{EINVAL, "no program to run"});
  std::vector<std::string> argv_text;
  argv_text.reserve(command.args.size() + 1);
  argv_text.push_back(command.program);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  for (const std::string& a : argv_text) {
    // The child sees C strings, so an argument would silently end at its first NUL.
    if (a.find('\0') != std::string::npos) {
      return std::unexpected(Error{EINVAL, "an argument holds a NUL byte"});
    }
  }
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change from here until the spawn.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::array<UniqueFd, 2> in_pipe;
  if (command.input) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in_pipe = std::move(*p);
  }
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  detail::SpawnActions actions;
  if (command.input) {
    ::posix_spawn_file_actions_adddup2(actions.get(), in_pipe[0].get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(actions.get(), (*out_pipe)[1].get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), (*err_pipe)[1].get(), STDERR_FILENO);
  // Nothing else of ours (sockets, the database, the log) leaks into the child.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (command.working_dir) {
    ::posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir->c_str());
  }

  detail::SpawnAttributes attr;
  // A group of its own, so a time-out also ends what the program started.
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  detail::reset_child_signals(attr.get());
  ::posix_spawnattr_setflags(
      attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const bool search_path = command.program.find('/') == std::string::npos;
  const int rc =
      search_path ? ::posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(), environ)
                  : ::posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), environ);
  // posix_spawn returns the error number itself.
  if (rc != 0) return std::unexpected(errno_error("cannot start " + command.program, rc));

  const auto deadline = Clock::now() + command.timeout;
  ProcessResult result;
  // The child has its own copies now. While this process held a write end, the output would never
  // reach end of file; while it held the input's read end, a write would not fail with EPIPE.
  in_pipe[0].reset();
  (*out_pipe)[1].reset();
  (*err_pipe)[1].reset();
  UniqueFd input = std::move(in_pipe[1]);
  Stream streams[2] = {{std::move((*out_pipe)[0]), &result.out, &result.out_truncated},
                       {std::move((*err_pipe)[0]), &result.err, &result.err_truncated}};
  if (input) set_nonblocking(input.get());
  for (Stream& s : streams) set_nonblocking(s.fd.get());
  std::string_view pending = command.input ? std::string_view(*command.input) : std::string_view();
  if (input && pending.empty()) input.reset();

  // Readable when the child ends; without it (old kernels) we look every few milliseconds.
  UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool reaped = false;

  while (!reaped || streams[0].fd || streams[1].fd) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with a wait of 0. The cap
    // keeps the value within int; a longer time-out just takes more rounds.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    if (!reaped && !exit_fd) wait_ms = std::min(wait_ms, 10);

    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    int input_at = -1, exit_at = -1, stream_at[2] = {-1, -1};
    if (input) {
      input_at = static_cast<int>(n);
      fds[n++] = {input.get(), POLLOUT, 0};
    }
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].fd) continue;
      stream_at[i] = static_cast<int>(n);
      fds[n++] = {streams[i].fd.get(), POLLIN, 0};
    }
    if (!reaped && exit_fd) {
      exit_at = static_cast<int>(n);
      fds[n++] = {exit_fd.get(), POLLIN, 0};
    }
    const int ready = ::poll(fds.data(), n, wait_ms);
    if (ready < 0 && errno != EINTR) break;

    // Any event counts, not only POLLOUT: when the read end is closed poll reports an error, and
    // the failing write then closes the input.
    if (input_at >= 0 && fds[input_at].revents != 0) {
      const ssize_t w = write_without_sigpipe(input.get(), pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
      // Done, or the child stopped reading (EPIPE): either way it gets end of file.
      if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) input.reset();
    }
    for (int i = 0; i < 2; ++i) {
      if (stream_at[i] >= 0 && fds[stream_at[i]].revents != 0)
        drain(streams[i], command.output_limit);
    }
    // Without a pidfd exit_at stays -1, so each round asks waitpid, which does not block.
    if (!reaped && (exit_at < 0 || fds[exit_at].revents != 0)) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        record_status(status, result);
        reaped = true;
        input.reset();
      }
    }
  }

  // Also reached when the child has ended but a descendant still holds an output pipe open. A
  // program that exited with 0 then keeps exit_code 0, yet timed_out is set and succeeded() is
  // false.
  if (!reaped || streams[0].fd || streams[1].fd) {
    result.timed_out = true;
    ::kill(-pid, SIGKILL);
    if (!reaped) {
      result.exit_code.reset();
      record_status(wait_blocking(pid), result);
    }
    // Keep what the pipes still hold; a descendant that left the group cannot hold us up.
    for (Stream& s : streams) drain(s, command.output_limit);
  }
  return result;
}

}  // namespace tallvane::platform
