// mailbox::ImapTransport — one TLS connection to an IMAP server: TCP connect
// with a time-out, a TLS 1.2+ handshake verified against the system's trusted
// roots (or a test CA) and the host name, and buffered line and literal reads
// where every read and write waits at most the time-out. Internal to the IMAP
// client; one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tallvane::mailbox {

struct ImapTransportSettings {
  std::string host;
  std::uint16_t port = 993;
  std::chrono::milliseconds timeout{60'000};
  // Empty: the system's trusted roots. Only tests set it.
  std::filesystem::path test_ca_file;
};

class ImapTransport {
 public:
  // The failure text starts with "TCP: " or "TLS: ".
  static std::expected<std::unique_ptr<ImapTransport>, std::string> open(
      const ImapTransportSettings& settings);
  ~ImapTransport();
  ImapTransport(const ImapTransport&) = delete;
  ImapTransport& operator=(const ImapTransport&) = delete;

  // Failures are "io: …" or "connection lost".
  std::expected<void, std::string> write_all(std::string_view bytes);
  // One line without its CRLF; refuses lines longer than `max_bytes`.
  std::expected<std::string, std::string> read_line(std::size_t max_bytes);
  // `size` bytes; those past `keep_at_most` are read and dropped.
  std::expected<std::string, std::string> read_exact(std::size_t size, std::size_t keep_at_most);

 private:
  ImapTransport() = default;
  std::expected<void, std::string> fill();

  int fd_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;  // SSL
  std::string buffer_;
  std::size_t pos_ = 0;
};

}  // namespace tallvane::mailbox
