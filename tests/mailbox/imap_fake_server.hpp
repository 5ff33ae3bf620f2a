// A scripted IMAP server over TLS on 127.0.0.1 for the tests that need to see
// the exact commands or a server that breaks off: it takes one connection,
// greets, records every command line and answers what the script returns for
// it (nullopt: close the connection at once).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace tallvane::testing {

class FakeImapServer {
 public:
  static constexpr const char* kCloseAfter = "<close>";
  // (tag, command without the tag) -> raw answer text, CRLFs included; an
  // answer that ends in kCloseAfter is sent and the connection then closed.
  using Script =
      std::function<std::optional<std::string>(const std::string& tag, const std::string& command)>;
  explicit FakeImapServer(Script script);
  ~FakeImapServer();
  FakeImapServer(const FakeImapServer&) = delete;
  FakeImapServer& operator=(const FakeImapServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::filesystem::path ca_file() const { return dir_.path() / "ca.crt"; }
  // The command lines received so far, tags removed.
  std::vector<std::string> commands() const;

 private:
  void serve();

  TempDir dir_;
  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace tallvane::testing
