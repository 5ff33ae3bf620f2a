#include "support/dovecot_server.hpp"
#include "support/loopback_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tallvane::testing {

namespace {

bool dovecot_port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return open;
}

void dovecot_run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The mail user: Dovecot runs as root here and drops to this user for mail.
std::pair<uid_t, gid_t> dovecot_mail_owner() {
  const passwd* entry = ::getpwnam("mail");
  if (entry == nullptr) throw std::runtime_error("no user 'mail'");
  return {entry->pw_uid, entry->pw_gid};
}

void dovecot_chown_tree(const std::filesystem::path& root) {
  const auto [uid, gid] = dovecot_mail_owner();
  if (::chown(root.c_str(), uid, gid) != 0) throw std::runtime_error("chown " + root.string());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (::chown(entry.path().c_str(), uid, gid) != 0) {
      throw std::runtime_error("chown " + entry.path().string());
    }
  }
}

}  // namespace

void write_test_certificates(const std::filesystem::path& dir) {
  {
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=DNS:localhost\n";
  }
  dovecot_run(fmt::format(
      "cd '{0}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.crt -subj '/CN=Tallvane Test CA' -days 2 >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
      "-out server.csr -subj '/CN=localhost' >/dev/null 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
      "-out server.crt -days 2 -extfile server.ext >/dev/null 2>&1",
      dir.string()));
}

DovecotServer::DovecotServer() {
  const std::filesystem::path base = dir_.path();
  std::filesystem::permissions(
      base, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
  write_test_certificates(base);
  ca_file_ = base / "ca.crt";
  const std::string b = base.string();
  dir_.write("passwd", fmt::format("{}:{{PLAIN}}{}::::::\n", kUser, kPassword));
  for (const char* sub : {"cur", "new", "tmp"})
    dir_.mkdir(fmt::format("home/{}/Maildir/{}", kUser, sub));
  dovecot_chown_tree(base / "home");

  port_ = free_loopback_port();
  const std::filesystem::path config = dir_.write("dovecot.conf", fmt::format(R"(
base_dir = {0}/run
state_dir = {0}/state
log_path = {0}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = required
ssl_cert = <{0}/server.crt
ssl_key = <{0}/server.key
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain
auth_failure_delay = 0
first_valid_uid = 1
mail_uid = mail
mail_gid = mail
mail_location = maildir:{0}/home/%u/Maildir
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {0}/passwd
}}
userdb {{
  driver = static
  args = home={0}/home/%u
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = {1}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
)",
                                                                              b, port_));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (base / "dovecot.out").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string config_text = config.string();
  std::vector<char*> argv{const_cast<char*>("/usr/sbin/dovecot"), const_cast<char*>("-F"),
                          const_cast<char*>("-c"), const_cast<char*>(config_text.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start dovecot");
  pid_ = pid;
  for (int i = 0; i < 200 && !dovecot_port_open(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!dovecot_port_open(port_)) throw std::runtime_error("dovecot did not start: " + log());
}

DovecotServer::~DovecotServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

std::filesystem::path DovecotServer::maildir() const {
  return dir_.path() / "home" / kUser / "Maildir";
}

void DovecotServer::deliver(std::string_view name, std::string_view raw_mail) const {
  const std::filesystem::path tmp = maildir() / "tmp" / std::string(name);
  {
    std::ofstream file(tmp, std::ios::binary);
    file.write(raw_mail.data(), static_cast<std::streamsize>(raw_mail.size()));
  }
  dovecot_chown_tree(maildir() / "tmp");
  std::filesystem::rename(tmp, maildir() / "new" / std::string(name));
}

std::string DovecotServer::log() const {
  return read_file(dir_.path() / "dovecot.out") + read_file(dir_.path() / "dovecot.log");
}

}  // namespace tallvane::testing
