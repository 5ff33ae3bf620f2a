/*
 * Carries IMAP bytes over a verified TLS connection on a blocking socket. Opening resolves the
 * host, tries its addresses in turn, then performs the handshake; a transport is handed out only
 * after that succeeds. Reading goes through one buffer with a read position: fill appends
 * decrypted bytes, and read_line and read_exact consume them, so a caller can switch between lines
 * and counted literals without losing what arrived early. Failures are returned as short texts,
 * with timeouts and lost connections told apart from other errors.
 */
#include "mailbox/imap_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tallvane::mailbox {

namespace {

std::string imap_errno_text(int error) { return std::strerror(error); }

std::string imap_openssl_error_text() {
  // Takes the oldest queued error, usually the root cause, and drops the rest so that they cannot
  // be blamed on a later call.
  const unsigned long code = ERR_get_error();
  if (code == 0) return "handshake failed";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  ERR_clear_error();
  return text.data();
}

bool imap_host_is_ip(const std::string& host) {
  // Sized for the longer IPv6 form, so either call can write its result here.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Connects one address within `timeout`; the socket is left blocking with
// receive and send time-outs set, so no later read or write can hang.
std::expected<int, std::string> imap_connect_address(const addrinfo& address,
                                                     std::chrono::milliseconds timeout) {
  const int fd =
      ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return std::unexpected(imap_errno_text(errno));
  // Non-blocking only while connecting: a blocking connect would wait as long as the kernel likes,
  // whereas poll can be given the time-out.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(imap_errno_text(error));
    }
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      ::close(fd);
      return std::unexpected(std::string("connect timed out"));
    }
    // A socket also turns writable when the connect has failed, so the real outcome has to be read
    // from SO_ERROR.
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      ::close(fd);
      return std::unexpected(imap_errno_text(error));
    }
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // 1500 ms becomes 1 s and 500000 µs. The time-out must be above zero, as a zero timeval means no
  // limit to these socket options.
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
  return fd;
}

// The time-out applies to each address separately, so a host with three silent addresses can take
// three times as long. When none answers, the error of the last one tried is reported.
std::expected<int, std::string> imap_connect_tcp(const ImapTransportSettings& settings) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(settings.port);
  if (::getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(std::string("could not resolve to any address"));
  }
  std::string last = "could not resolve to any address";
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    auto fd = imap_connect_address(*address, settings.timeout);
    if (fd) {
      ::freeaddrinfo(found);
      return *fd;
    }
    last = fd.error();
  }
  ::freeaddrinfo(found);
  return std::unexpected(last);
}

// The TLS layer writes with send(); a peer that has gone away must give EPIPE,
// not a SIGPIPE that ends the process. SIGPIPE is blocked for this thread and
// one raised here is taken back before unblocking.
class ImapSigpipeGuard {
 public:
  ImapSigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Noted before blocking, so that a SIGPIPE already waiting for someone else is left alone by
    // the destructor.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~ImapSigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // The zero wait only collects the signal that is pending and does not sleep. It must
        // happen before the old mask comes back, since unblocking would deliver the signal.
        const timespec zero{};
        while (::sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  // A copy would restore the mask a second time, possibly after other code had changed it.
  ImapSigpipeGuard(const ImapSigpipeGuard&) = delete;
  ImapSigpipeGuard& operator=(const ImapSigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

// Must run straight after the failed call, before anything else changes errno or OpenSSL's error
// queue.
std::string imap_io_failure(SSL* ssl, int result) {
  const int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_ZERO_RETURN) return "connection lost";
  if (error == SSL_ERROR_SYSCALL) {
    // This is how the socket's receive or send time-out shows up when it expires.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return "io: timed out";
    // Tells a plain end of stream from a system error; write_all and fill set errno to 0
    // beforehand so that an old value is not read here.
    if (errno == 0) return "connection lost";
    return "io: " + imap_errno_text(errno);
  }
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return "io: timed out";
  // A peer that closes the socket without a TLS close_notify.
  if (error == SSL_ERROR_SSL &&
      ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return "connection lost";
  }
  return "io: " + imap_openssl_error_text();
}

}  // namespace

std::expected<std::unique_ptr<ImapTransport>, std::string> ImapTransport::open(
    const ImapTransportSettings& settings) {
  auto fd = imap_connect_tcp(settings);
  if (!fd) return std::unexpected("TCP: " + fd.error());
  // From here on the transport owns the socket, and later the context and the TLS object, so each
  // early return below releases whatever exists by then.
  std::unique_ptr<ImapTransport> transport(new ImapTransport());
  transport->fd_ = *fd;

  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return std::unexpected("TLS: " + imap_openssl_error_text());
  transport->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Makes the handshake fail on a certificate chain that does not verify. It does not compare
  // names; that is set up per connection below.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int trusted =
      settings.test_ca_file.empty()
          ? SSL_CTX_set_default_verify_paths(ctx)
          : SSL_CTX_load_verify_locations(ctx, settings.test_ca_file.c_str(), nullptr);
  if (trusted != 1) return std::unexpected("TLS: " + imap_openssl_error_text());

  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return std::unexpected("TLS: " + imap_openssl_error_text());
  transport->ssl_ = ssl;
  SSL_set_fd(ssl, transport->fd_);
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // host names only. A name is sent as SNI, so a server with several certificates can choose, and
  // is then matched against the certificate.
  if (imap_host_is_ip(settings.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), settings.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, settings.host.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, settings.host.c_str()) != 1) {
      return std::unexpected("TLS: " + imap_openssl_error_text());
    }
  }
  ImapSigpipeGuard guard;
  const int result = SSL_connect(ssl);
  if (result != 1) {
    // Asked first because it names the cause, such as an expired certificate or a name mismatch,
    // where the general TLS error would only say that verification failed.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return std::unexpected(std::string("TLS: certificate verify failed: ") +
                             X509_verify_cert_error_string(verify));
    }
    std::string detail = imap_io_failure(ssl, result);
    ERR_clear_error();
    return std::unexpected("TLS: " + detail);
  }
  return transport;
}

// The null and -1 checks let it run on a half-opened transport. The socket is closed separately
// because SSL_set_fd does not hand it over to the TLS object. No TLS close_notify is sent.
ImapTransport::~ImapTransport() {
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> ImapTransport::write_all(std::string_view bytes) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  ImapSigpipeGuard guard;
  while (!bytes.empty()) {
    // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
    // would be taken for a failure of this write.
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) {
      std::string detail = imap_io_failure(ssl, n);
      ERR_clear_error();
      return std::unexpected(detail);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Does one read and appends at least one byte, or fails. It leaves pos_ alone, so unread bytes
// stay valid and in order.
std::expected<void, std::string> ImapTransport::fill() {
  SSL* ssl = static_cast<SSL*>(ssl_);
  std::array<char, 16384> chunk;
  ERR_clear_error();
  errno = 0;
  const int n = SSL_read(ssl, chunk.data(), static_cast<int>(chunk.size()));
  if (n <= 0) {
    std::string detail = imap_io_failure(ssl, n);
    ERR_clear_error();
    return std::unexpected(detail);
  }
  buffer_.append(chunk.data(), static_cast<std::size_t>(n));
  return {};
}

std::expected<std::string, std::string> ImapTransport::read_line(std::size_t max_bytes) {
  // Drops what earlier calls consumed, so the search starts at 0 and the buffer does not grow over
  // the life of the connection.
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t searched = 0;
  for (;;) {
    // Steps back one byte because a line end may be split between two reads: after "OK\r" the
    // search resumes at index 2 and finds the pair once "\n" arrives.
    const std::size_t end = buffer_.find("\r\n", searched > 0 ? searched - 1 : 0);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      pos_ = end + 2;
      return line;
    }
    // Reached only while no line end is in the buffer, so the buffer can pass max_bytes by at most
    // one fill before this fails.
    if (buffer_.size() > max_bytes) {
      return std::unexpected(std::string("parse: response line too long"));
    }
    searched = buffer_.size();
    if (auto filled = fill(); !filled) return std::unexpected(filled.error());
  }
}

// Consumes all `size` bytes but keeps only the first `keep_at_most`, so the stream stands right
// behind the literal even when it is cut. With size 10, a cap of 4 and 6 bytes buffered, the first
// round takes 6 and keeps 4, the second takes 4 and keeps none. A size of 0 returns an empty
// string without reading.
std::expected<std::string, std::string> ImapTransport::read_exact(std::size_t size,
                                                                  std::size_t keep_at_most) {
  std::string kept;
  std::size_t remaining = size;
  while (remaining > 0) {
    // Refilled only when everything buffered has been used, so clearing loses nothing and memory
    // stays small however large the skipped part is.
    if (pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
      if (auto filled = fill(); !filled) return std::unexpected(filled.error());
    }
    // Never takes more than the literal still needs; the bytes behind it belong to the rest of the
    // response and stay for the next read_line.
    const std::size_t take = std::min(remaining, buffer_.size() - pos_);
    if (kept.size() < keep_at_most) {
      kept.append(buffer_, pos_, std::min(take, keep_at_most - kept.size()));
    }
    pos_ += take;
    remaining -= take;
  }
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  return kept;
}

}  // namespace tallvane::mailbox
