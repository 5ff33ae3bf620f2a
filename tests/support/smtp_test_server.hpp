// The recording mail servers of the sender's tests: a self-signed
// certificate for 127.0.0.1 (SelfSignedCert) made once per test program, and
// the aiosmtpd script beside this file run by the system Python (which has
// aiosmtpd). One server process serves a whole test suite.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace tallvane::testing {

class SmtpTestServer {
 public:
  static constexpr const char* kUser = "boekhouding@bakkerij.test";
  static constexpr const char* kPassword = "Geheim-Wachtwoord-42";

  SmtpTestServer();
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  // "plain", "noauth", "loginonly", "starttls" or "implicit".
  std::uint16_t port(const std::string& listener) const { return ports_.at(listener); }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Every command line the listener has logged so far.
  std::string events(const std::string& listener) const;
  // Number of messages the listener has accepted so far.
  int message_count(const std::string& listener) const;
  // The n-th (from 1) message's DATA bytes and envelope file.
  std::string message(const std::string& listener, int n) const;
  std::string envelope(const std::string& listener, int n) const;

  // From now on the listener holds each message's DATA until release_data:
  // the client waits in its session meanwhile.
  void hold_data(const std::string& listener);
  // Waits (up to 30 s) until the listener holds a message; false if none came.
  bool wait_for_held_data(const std::string& listener) const;
  // Ends the hold: the held message is accepted, or refused with 554.
  void release_data(const std::string& listener, bool refuse = false);

 private:
  int held_count(const std::string& listener) const;

  TempDir dir_;
  std::filesystem::path ca_file_;
  std::map<std::string, int> held_before_;  // "DATA held" events before hold_data
  std::map<std::string, std::uint16_t> ports_;
  pid_t pid_ = -1;
};

}  // namespace tallvane::testing
