#include "platform/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tallvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}}; }

ProcessResult run_ok(const Command& c) {
  auto r = run_process(c);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : ProcessResult{};
}

// The kernel may take a moment to finish a killed process; a zombie counts as gone.
bool process_ends(int pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ChildProcess, RunsAProgramWithAnArgumentVector) {
  const struct {
    Command command;
    std::string out;
  } cases[] = {
      {{"/bin/echo", {"hello", "a b", "$(id)", "'q'"}}, "hello a b $(id) 'q'\n"},
      {{"echo", {"found", "in", "PATH"}}, "found in PATH\n"},
      {{"/bin/echo", {}}, "\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run_ok(c.command);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.signal.has_value());
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.succeeded());
  }
}

TEST(ChildProcess, ReportsExitCodeStandardErrorAndSignal) {
  const ProcessResult failed = run_ok(sh("echo out; echo oops >&2; exit 3"));
  EXPECT_EQ(failed.out, "out\n");
  EXPECT_EQ(failed.err, "oops\n");
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_FALSE(failed.succeeded());

  const ProcessResult killed = run_ok(sh("kill -TERM $$; sleep 5"));
  EXPECT_FALSE(killed.exit_code.has_value());
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_FALSE(killed.timed_out);
  EXPECT_FALSE(killed.succeeded());
}

TEST(ChildProcess, TimeOutKillsTheProcess) {
  Command c = sh("echo started; sleep 5");
  c.timeout = 200ms;
  const ProcessResult r = run_ok(c);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.exit_code.has_value());
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(r.out, "started\n");  // what came before the time-out is kept
}

TEST(ChildProcess, TimeOutKillsTheWholeProcessGroup) {
  // The shell ends at once, but the sleep it left behind holds the output open.
  Command c = sh("sleep 30 & echo $!");
  c.timeout = 300ms;
  const ProcessResult r = run_ok(c);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);  // the shell itself had finished
  const int sleeper = std::stoi(r.out);
  EXPECT_TRUE(process_ends(sleeper));
}

Command cat_with(std::string input) {
  return Command{.program = "/bin/cat", .input = std::move(input)};
}

TEST(ChildProcess, PassesStandardInput) {
  EXPECT_EQ(run_ok(cat_with("line 1\nline 2\n")).out, "line 1\nline 2\n");
  EXPECT_EQ(run_ok(cat_with("")).out, "");

  // Far more than a pipe holds, in both directions at once.
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i) + " receipt line\n";
  const ProcessResult r = run_ok(cat_with(big));
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_TRUE(r.out == big);
}

TEST(ChildProcess, WithoutInputTheChildReadsEndOfFile) {
  Command c{"/bin/cat", {}};
  c.timeout = 10s;
  const ProcessResult r = run_ok(c);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ChildProcess, ChildThatIgnoresItsInputDoesNotHurtUs) {
  const ProcessResult r = run_ok(Command{
      .program = "/bin/true",
      .input = std::string(4 * 1024 * 1024, 'x')});  // a SIGPIPE here would end the test program
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(ChildProcess, OutputBeyondTheLimitIsCutButTheChildRunsToItsEnd) {
  Command c = sh("head -c 200000 /dev/zero; head -c 5000 /dev/zero >&2; exit 4");
  c.output_limit = 1000;
  const ProcessResult r = run_ok(c);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err.size(), 1000u);
  EXPECT_TRUE(r.err_truncated);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_FALSE(r.timed_out);

  c = sh("printf 12345");
  c.output_limit = 5;
  const ProcessResult exact = run_ok(c);
  EXPECT_EQ(exact.out, "12345");
  EXPECT_FALSE(exact.out_truncated);
}

TEST(ChildProcess, RefusesWhatCannotStart) {
  std::string tmpl = (fs::temp_directory_path() / "tallvane-noexec-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());  // mode 0600: no execute bit for anyone
  ASSERT_GE(fd, 0);
  ::close(fd);
  const struct {
    Command command;
    int code;
  } cases[] = {
      {{"/nonexistent/tesseract", {}}, ENOENT},
      {{"tallvane-no-such-program", {}}, ENOENT},
      {{tmpl, {}}, EACCES},
      {{"", {}}, EINVAL},
      {{"/bin/echo", {std::string("a\0b", 3)}}, EINVAL},
  };
  for (const auto& c : cases) {
    const auto r = run_process(c.command);
    ASSERT_FALSE(r.has_value()) << c.command.program;
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
  }
  fs::remove(tmpl);
}

TEST(ChildProcess, ChildGetsNoDescriptorOfOurs) {
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);  // dup2 leaves O_CLOEXEC off: a descriptor that would leak
  ::close(fd);
  const ProcessResult r = run_ok(sh("for f in /proc/$$/fd/*; do echo ${f##*/}; done"));
  ::close(57);
  std::istringstream lines(r.out);
  std::vector<std::string> fds;
  for (std::string l; std::getline(lines, l);) fds.push_back(l);
  EXPECT_NE(std::find(fds.begin(), fds.end(), "1"), fds.end()) << r.out;
  EXPECT_EQ(std::find(fds.begin(), fds.end(), "57"), fds.end()) << r.out;
}

TEST(ChildProcess, RunsInTheGivenWorkingFolder) {
  std::string tmpl = (fs::temp_directory_path() / "tallvane-cwd-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  Command c{"/bin/pwd", {}};
  c.working_dir = dir;
  EXPECT_EQ(run_ok(c).out, fs::canonical(dir).string() + "\n");
  fs::remove_all(dir);
}

TEST(ChildProcess, ManyThreadsRunChildrenAtOnce) {
  std::vector<std::string> outs(6);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < outs.size(); ++t) {
      threads.emplace_back([&outs, t] {
        for (int i = 0; i < 5; ++i) {
          auto r = run_process(
              cat_with("thread " + std::to_string(t) + " run " + std::to_string(i) + "\n"));
          if (r) outs[t] += r->out;
        }
      });
    }
  }
  for (std::size_t t = 0; t < outs.size(); ++t) {
    std::string expected;
    for (int i = 0; i < 5; ++i)
      expected += "thread " + std::to_string(t) + " run " + std::to_string(i) + "\n";
    EXPECT_EQ(outs[t], expected);
  }
}

TEST(ChildProcess, RunnerInterfaceRunsTheSameWay) {
  const SpawnProcessRunner runner;
  const ProcessRunner& as_interface = runner;
  const auto r = as_interface.run({"/bin/echo", {"via", "runner"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "via runner\n");
}

}  // namespace
}  // namespace tallvane::platform
