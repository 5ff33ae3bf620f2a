#include "support/connection_churn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

namespace tallvane::testing {

namespace {

// A connected socket to 127.0.0.1:port from `source` (any port), or -1.
// Connect, send and receive each give up after `patience`.
int churn_connect(std::uint16_t port, const char* source, std::chrono::milliseconds patience) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(patience.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((patience.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

int one_request(std::uint16_t port, std::string_view request, std::chrono::milliseconds patience,
                const char* source) {
  const int fd = churn_connect(port, source, patience);
  if (fd < 0) return errno == EAGAIN || errno == EINPROGRESS || errno == ETIMEDOUT ? -1 : 0;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      const bool timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      ::close(fd);
      return timed_out ? -1 : 0;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string got;
  std::array<char, 4096> buf{};
  int status = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      status = got.size() >= 12 ? status : -1;
      break;
    }
    if (n <= 0) break;  // closed (or reset) by the server
    got.append(buf.data(), static_cast<std::size_t>(n));
    if (status == 0 && got.size() >= 12 && got.starts_with("HTTP/1.")) {
      std::from_chars(got.data() + 9, got.data() + 12, status);
    }
  }
  ::close(fd);
  return status;
}

ConnectionChurn::ConnectionChurn(ChurnOptions options) : options_(std::move(options)) {
  slow_ = std::thread([this] { slow_heads(); });
  for (std::size_t i = 0; i < options_.client_threads; ++i) {
    clients_.emplace_back([this] { client(); });
  }
}

ConnectionChurn::~ConnectionChurn() { finish(); }

void ConnectionChurn::client() {
  for (std::size_t i = 0; i < options_.requests_per_thread && !hung_.load(); ++i) {
    const int status = one_request(options_.port, options_.request, options_.patience);
    {
      std::lock_guard lock(mutex_);
      if (status > 0) {
        ++result_.answered;
        ++result_.statuses[status];
      } else if (status == 0) {
        ++result_.refused;
      } else {
        ++result_.hung;
        hung_ = true;
      }
    }
    ++done_;
  }
}

void ConnectionChurn::slow_heads() {
  std::vector<int> heads(options_.slow_heads, -1);
  std::size_t opened = 0;
  std::size_t round = 0;
  const std::size_t sources = std::max<std::size_t>(1, std::min<std::size_t>(options_.source_addresses, 250));
  while (!clients_done_.load() && !hung_.load()) {
    // About a byte a second per head: slow, not silent.
    const bool trickle = round++ % 200 == 0;
    for (std::size_t i = 0; i < heads.size() && !clients_done_.load(); ++i) {
      int& fd = heads[i];
      if (fd >= 0) {
        // Closed by the server (or it answered): make way for a new head.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          ::close(fd);
          fd = -1;
        } else {
          if (trickle) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          continue;
        }
      }
      const std::string source = "127.0.0." + std::to_string(2 + opened % sources);
      fd = churn_connect(options_.port, source.c_str(), std::chrono::milliseconds(500));
      if (fd < 0) continue;
      ++opened;
      static constexpr std::string_view kHead = "GET /slow HTTP/1.1\r\nhost: churn\r\nx-slow: ";
      (void)::send(fd, kHead.data(), kHead.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int fd : heads) {
    if (fd >= 0) ::close(fd);
  }
  std::lock_guard lock(mutex_);
  result_.slow_heads_opened = opened;
}

ChurnResult ConnectionChurn::finish() {
  if (!finished_) {
    finished_ = true;
    for (std::thread& t : clients_) t.join();
    clients_done_ = true;
    slow_.join();
  }
  std::lock_guard lock(mutex_);
  return result_;
}

}  // namespace tallvane::testing
