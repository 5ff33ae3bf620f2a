#include "support/loopback_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

namespace tallvane::testing {

namespace {

// The lowest port the kernel hands to outgoing connections.
int ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (range >> low && low > 0) return low;
  return 32768;
}

bool port_takes_a_bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  // No SO_REUSEADDR: a port still in TIME_WAIT anywhere is passed over too.
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace

// A port the kernel gave out (bind to port 0) sits in the range every
// outgoing connection of every other test process draws from, and one of
// those may take it before the server started here binds it. So the port
// is drawn at random below that range, never handed out twice by one
// process, and checked free on every address.
std::uint16_t free_loopback_port() {
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  static std::mt19937 draw(static_cast<std::uint32_t>(::getpid()) ^
                           static_cast<std::uint32_t>(
                               std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::lock_guard lock(mutex);
  const int high = ephemeral_low() - 1;
  constexpr int low = 10000;
  if (high > low + 1000) {
    std::uniform_int_distribution<int> pick(low, high);
    for (int attempt = 0; attempt < 2000; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(draw));
      if (given.contains(port) || !port_takes_a_bind(port)) continue;
      given.insert(port);
      return port;
    }
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

}  // namespace tallvane::testing
