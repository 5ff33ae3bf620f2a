// A real Dovecot IMAP server for the mailbox tests: its own temporary config
// on a free 127.0.0.1 port, TLS with a certificate (DNS name "localhost" only)
// signed by a test CA made with the openssl command, a passwd-file user, and a
// maildir into which tests drop mails. Stopped by its PID when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace tallvane::testing {

// Writes ca.crt (a test CA), server.crt (for DNS name "localhost" only) and
// server.key into `dir` with the openssl command.
void write_test_certificates(const std::filesystem::path& dir);

class DovecotServer {
 public:
  DovecotServer();
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  static constexpr const char* kUser = "ontvangst";
  // A quote and a backslash, so the client's escaping is exercised.
  static constexpr const char* kPassword = "ge\"heim\\wacht";

  // Drops one raw mail into the inbox's new/ folder (unseen).
  void deliver(std::string_view name, std::string_view raw_mail) const;
  // The inbox's maildir.
  std::filesystem::path maildir() const;
  // Dovecot's own log, for failure messages.
  std::string log() const;

 private:
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tallvane::testing
