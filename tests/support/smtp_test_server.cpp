/*
 * Runs the recording mail script as a child process and exchanges files with it in one "out"
 * folder. The constructor waits for the ports file; events, messages and envelopes are then read
 * afresh from disk at each call. To hold a message, a test calls `hold_data`, lets the client
 * send, calls `wait_for_held_data` and ends with `release_data`.
 */
#include "support/smtp_test_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/self_signed_cert.hpp"

extern char** environ;

namespace tallvane::testing {

namespace {

// The server's certificate, its own authority, for 127.0.0.1: made once per
// test program, so every server of every suite presents the same one.
const SelfSignedCert& smtp_test_certificate() {
  // Built on the first call and kept until the program ends; when openssl failed there is no
  // second try, so each later call throws as well.
  static const SelfSignedCert certificate("127.0.0.1", "IP:127.0.0.1");
  if (!certificate.ok()) throw std::runtime_error("openssl could not make the test certificate");
  return certificate;
}

}  // namespace

SmtpTestServer::SmtpTestServer() {
  const SelfSignedCert& certificate = smtp_test_certificate();
  ca_file_ = certificate.cert();
  const auto out_dir = dir_.mkdir("out");

  const std::string script = std::string(TALLVANE_SOURCE_DIR) + "/tests/support/recording_smtpd.py";
  std::vector<std::string> args = {
      "/usr/bin/python3",         script, out_dir.string(), certificate.cert().string(),
      certificate.key().string(), kUser,  kPassword};
  // These pointers go into the strings of `args`, which must stay unchanged until the spawn; the
  // null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The server's own chatter (tracebacks of refused handshakes) goes to a file.
  const std::string log_file = (dir_ / "server.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // Standard error copies descriptor 1, so this must follow the opening of the log on 1; the other
  // way round it would keep the test's own output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start the test mail server");
  const auto ports_file = out_dir / "ports";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(ports_file)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the test mail server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::istringstream lines(read_file(ports_file));
  // Pairs of listener name and port, split by white space: "plain 2525" makes `port("plain")`
  // return 2525.
  std::string name;
  unsigned port = 0;
  while (lines >> name >> port) ports_[name] = static_cast<std::uint16_t>(port);
}

SmtpTestServer::~SmtpTestServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits until the child has ended and reaps it, so it is gone before the destruction of `dir_`
    // removes the folder it writes in.
    waitpid(pid_, &status, 0);
  }
}

std::string SmtpTestServer::events(const std::string& listener) const {
  return read_file(dir_.path() / "out" / (listener + ".events"));
}

int SmtpTestServer::message_count(const std::string& listener) const {
  // Probes the numbers from 1 up and stops at the first one absent: with .1.eml and .2.eml
  // present, the probe for 3 fails and 2 is returned.
  int n = 0;
  while (std::filesystem::exists(dir_.path() / "out" /
                                 (listener + "." + std::to_string(n + 1) + ".eml"))) {
    ++n;
  }
  return n;
}

std::string SmtpTestServer::message(const std::string& listener, int n) const {
  return read_file(dir_.path() / "out" / (listener + "." + std::to_string(n) + ".eml"));
}

void SmtpTestServer::hold_data(const std::string& listener) {
  // Counted before the hold file appears, so that a message held right after it counts as new.
  held_before_[listener] = held_count(listener);
  std::ofstream(dir_.path() / "out" / (listener + ".hold")) << "hold\n";
}

bool SmtpTestServer::wait_for_held_data(const std::string& listener) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto before = held_before_.find(listener);
  // With 2 holds logged before `hold_data`, the wait ends at the third; without a call to
  // `hold_data`, one logged at any time is enough.
  const int seen = before == held_before_.end() ? 0 : before->second;
  while (held_count(listener) <= seen) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void SmtpTestServer::release_data(const std::string& listener, bool refuse) {
  const auto out = dir_.path() / "out";
  // The refuse file is written before the hold file goes, so the answer is already settled when
  // the hold ends.
  if (refuse) std::ofstream(out / (listener + ".refuse")) << "refuse\n";
  std::filesystem::remove(out / (listener + ".hold"));
}

int SmtpTestServer::held_count(const std::string& listener) const {
  const auto file = dir_.path() / "out" / (listener + ".events");
  // No events file yet means nothing has been held.
  if (!std::filesystem::exists(file)) return 0;
  const std::string text = read_file(file);
  int n = 0;
  for (std::size_t at = text.find("DATA held\n"); at != std::string::npos;
       at = text.find("DATA held\n", at + 1)) {
    ++n;
  }
  return n;
}

std::string SmtpTestServer::envelope(const std::string& listener, int n) const {
  return read_file(dir_.path() / "out" / (listener + "." + std::to_string(n) + ".env"));
}

}  // namespace tallvane::testing
