// What the benchmarks share: a port on loopback (header only, for the
// programs that link the server alone) and, in bench_support.cpp, the set-up
// of the programs that serve the API: logging at info, and a fresh database
// in a temporary folder, migrated and seeded, with a never-expiring session
// of the seeded administrator "admin". Not thread-safe; call from main.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tallvane::storage {
class Pool;
}

namespace tallvane::bench {

// A port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Logging at info level, as the benchmarks print their own figures.
void init_bench_logging();

struct BenchDatabase {
  std::filesystem::path dir;  // removed by the caller when done
  std::shared_ptr<storage::Pool> db;
  std::string token;  // raw session token of "admin" (password "bench-password")
};

// Nullopt (after a line on stderr) when any step fails.
std::optional<BenchDatabase> seeded_bench_database();

}  // namespace tallvane::bench
