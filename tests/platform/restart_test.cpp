/*
 * Compares the restart helper's argument vector word for word, then launches a real helper with
 * /bin/sh in the server's place. The launched script writes its arguments, descriptors and signal
 * mask to a file, which the test reads once the helper has exited. Requests that cannot be started
 * must come back as EINVAL.
 */
#include "platform/restart.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tallvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script text is constant and whatever varies follows as a word of its own. The shell takes
// "tallvane-restart" as $0 and "2.500" as $1; after the shift, "$@" is the program with its
// arguments, so the space and $(reboot) are not parsed as script.
TEST(Restart, HelperArgumentVectorKeepsPathsOutOfTheScript) {
  RestartRequest r{"/opt/tallvane dir/tallvane", {"--a", "$(reboot)"}, 2500ms};
  const std::vector<std::string> expected = {"/bin/sh",
                                             "-c",
                                             "sleep \"$1\"; shift; exec \"$@\"",
                                             "tallvane-restart",
                                             "2.500",
                                             "/opt/tallvane dir/tallvane",
                                             "--a",
                                             "$(reboot)"};
  EXPECT_EQ(restart_helper_argv(r), expected);

  // Word 4 is the delay in seconds with three padded decimals, so 50 ms gives "0.050"; a negative
  // delay becomes zero.
  const struct {
    std::chrono::milliseconds delay;
    const char* seconds;
  } delays[] = {{0ms, "0.000"}, {50ms, "0.050"}, {1234ms, "1.234"}, {-5ms, "0.000"}};
  for (const auto& d : delays) {
    r.delay = d.delay;
    EXPECT_EQ(restart_helper_argv(r)[4], d.seconds);
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int wait_for(int pid) {
  int status = -1;
  // A signal can interrupt the wait, hence the retry on EINTR. Another failure leaves status at
  // -1, which the caller's WIFEXITED check rejects.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(Restart, ShellLauncherStartsTheProgramAgainWithItsArgumentsVerbatim) {
  std::string tmpl = (fs::temp_directory_path() / "tallvane-restart-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path out = dir / "args";
  const int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  ASSERT_EQ(::dup2(leak, 58), 58);  // without O_CLOEXEC: the restarted program must not get it
  ::close(leak);

  // Stands in for the server: writes its arguments, its descriptors and its ignored signals.
  const std::string script =
      "printf '%s\\n' \"$@\" > \"$0\"; "
      "for f in /proc/$$/fd/*; do echo \"fd ${f##*/}\"; done >> \"$0\"; "
      "grep SigIgn /proc/$$/status >> \"$0\"";
  ShellRestartLauncher launcher;
  // With sh -c, the word after the script is $0, here the output path, and the rest are "$@".
  const auto helper = launcher.launch(RestartRequest{
      "/bin/sh", {"-c", script, out.string(), "a b", "$(touch pwned)", "\"q\"", "; x"}, 50ms});
  ::close(58);
  ASSERT_TRUE(helper.has_value()) << helper.error().message;
  EXPECT_GT(helper->pid, 0);
  EXPECT_NE(helper->description.find("/bin/sh"), std::string::npos);

  // The helper has become the restarted program; it is ours to reap while we live.
  const int status = wait_for(helper->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string got = read_file(out);
  EXPECT_TRUE(got.starts_with("a b\n$(touch pwned)\n\"q\"\n; x\n")) << got;
  EXPECT_EQ(got.find("fd 58\n"), std::string::npos) << got;
  // Ctrl-C and SIGQUIT must still reach the new server.
  const auto ign = got.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << got;
  // The tag is eight characters long and sixteen hex digits follow. Signal n is bit n - 1, so
  // SIGINT (2) is 0x2 and SIGQUIT (3) is 0x4.
  const unsigned long long ignored = std::stoull(got.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & ((1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1))), 0u) << got;
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  fs::remove_all(dir);
}

TEST(Restart, RefusesWhatCannotBeStarted) {
  ShellRestartLauncher launcher;
  const auto none = launcher.launch(RestartRequest{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, EINVAL);
  // The explicit length keeps the NUL in the string; an exec argument ends at its first NUL and
  // would arrive as "a".
  const auto nul = launcher.launch(RestartRequest{"/bin/true", {std::string("a\0b", 3)}, 0ms});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().code, EINVAL);
}

}  // namespace
}  // namespace tallvane::platform
