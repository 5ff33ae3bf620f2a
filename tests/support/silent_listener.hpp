// tallvane::testing::SilentListener — a TCP socket listening on 127.0.0.1 at
// an ephemeral port that never serves anyone: the kernel completes incoming
// connections into its queue, and connected() tells whether any arrived. For
// tests that something made no connection at all.
#pragma once

#include <cstdint>

namespace tallvane::testing {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // Whether a connection has been made since the last call (each one is
  // taken off the queue and closed).
  bool connected();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tallvane::testing
