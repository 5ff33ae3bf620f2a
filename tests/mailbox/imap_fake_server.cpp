/*
 * Plays the server side of one IMAP session over TLS on a thread of its own. The constructor
 * writes the certificates, listens on a free loopback port and starts serve(), which greets one
 * client and answers each command line with what the script returns. The test reads the recorded
 * commands from another thread, so mutex_ guards them on both sides.
 */
#include "imap_fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "support/dovecot_server.hpp"

namespace tallvane::testing {

FakeImapServer::FakeImapServer(Script script) : script_(std::move(script)) {
  write_test_certificates(dir_.path());
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 4) != 0) {
    throw std::runtime_error("fake IMAP server cannot listen");
  }
  socklen_t length = sizeof(address);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the listener and the certificate files, and port() is read
  // without a lock.
  thread_ = std::thread([this] { serve(); });
}

// On Linux the shutdown wakes a poll() that is still waiting, so the join need not sit out its ten
// seconds. The descriptor is closed after the join, since serve() uses it until then.
FakeImapServer::~FakeImapServer() {
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::vector<std::string> FakeImapServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void FakeImapServer::serve() {
  pollfd waiting{listener_, POLLIN, 0};
  if (::poll(&waiting, 1, 10'000) <= 0) return;
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  SSL_CTX_use_certificate_chain_file(ctx.get(), (dir_.path() / "server.crt").c_str());
  SSL_CTX_use_PrivateKey_file(ctx.get(), (dir_.path() / "server.key").c_str(), SSL_FILETYPE_PEM);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) == 1) {
    const std::string greeting = "* OK fake IMAP ready\r\n";
    SSL_write(ssl.get(), greeting.data(), static_cast<int>(greeting.size()));
    std::string buffer;
    for (;;) {
      // A read can end inside a line or bring several, so complete lines are taken from the buffer
      // before more is read.
      const std::size_t end = buffer.find("\r\n");
      if (end == std::string::npos) {
        char chunk[4096];
        const int n = SSL_read(ssl.get(), chunk, sizeof(chunk));
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      const std::size_t space = line.find(' ');
      const std::string tag = line.substr(0, space);
      // "A1 UID SEARCH UNSEEN" gives the tag "A1" and the command "UID SEARCH UNSEEN"; a line
      // without a space is all tag.
      const std::string command = space == std::string::npos ? "" : line.substr(space + 1);
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
      }
      std::optional<std::string> answer = script_(tag, command);
      if (!answer) break;
      const bool close_after = answer->ends_with(kCloseAfter);
      // The marker is cut off, so the client never sees it.
      if (close_after) answer->resize(answer->size() - std::string_view(kCloseAfter).size());
      SSL_write(ssl.get(), answer->data(), static_cast<int>(answer->size()));
      if (close_after) break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace tallvane::testing
