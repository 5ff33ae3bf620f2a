/*
 * Delivers one message over a socket, in clear or under TLS. smtp_deliver builds a TLS context
 * when the mode needs one and passes it to run_smtp_exchange, which drives the dialogue through a
 * single SmtpWire; each step up to QUIT checks the server's reply against the codes allowed there.
 * SmtpWire hides whether bytes pass through OpenSSL, so commands are sent the same way before and
 * after start_tls. The first failure ends the exchange as a one-line text, and the destructors
 * close the connection without a QUIT.
 */
#include "mailbox/smtp_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "core/encoding.hpp"
#include "platform/proxy.hpp"
#include "storage/long_write_reads.hpp"

namespace tallvane::mailbox {

namespace {

using SmtpFailure = std::unexpected<std::string>;

// One reply with its continuation lines gathered: "250-a" and "250 b" give code 250 and lines
// {"a", "b"}.
struct SmtpReply {
  int code = 0;
  std::vector<std::string> lines;  // the text after "ddd-" / "ddd "

  std::string joined() const {
    std::string text;
    for (const auto& line : lines) {
      if (!text.empty()) text += ' ';
      text += line;
    }
    return text;
  }
};

// Server text may hold anything; keep the description one printable line.
std::string clean_smtp_text(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 300)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  return out;
}

std::string describe_smtp_refusal(const SmtpReply& reply) {
  const std::string text = clean_smtp_text(reply.joined());
  if (reply.code >= 400 && reply.code < 500) {
    return fmt::format("transient error ({}): {}", reply.code, text);
  }
  if (reply.code >= 500 && reply.code < 600) {
    return fmt::format("permanent error ({}): {}", reply.code, text);
  }
  return fmt::format("client error: unexpected reply ({}): {}", reply.code, text);
}

// Takes the oldest queued error and drops the rest: OpenSSL's queue belongs to the thread, and a
// leftover would be reported for a later, unrelated failure.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS failure";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Writes to a peer that closed must not raise SIGPIPE in this process; OpenSSL
// writes with write(), so block the signal on this thread for the exchange and
// drop any that became pending.
class SmtpSigpipeGuard {
 public:
  SmtpSigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
  }
  ~SmtpSigpipeGuard() {
    const timespec zero{0, 0};
    // Drain before the old mask comes back: a SIGPIPE still pending would be delivered as soon as
    // it is unblocked. The zero time-out makes this a poll that ends when none is pending.
    while (sigtimedwait(&pipe_set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
  }
  SmtpSigpipeGuard(const SmtpSigpipeGuard&) = delete;
  SmtpSigpipeGuard& operator=(const SmtpSigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_{};
  sigset_t old_set_{};
};

bool is_ip_literal(std::string_view host) {
  const std::string text(host);
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// Owns the socket and TLS session of one connection, and keeps the bytes received past the last
// line read. The order is connect_to, then reads and writes, with start_tls at most once. Once
// ssl_ is set both directions go through OpenSSL, so after a failed start_tls the object is only
// fit to be destroyed.
class SmtpWire {
 public:
  SmtpWire(std::string host, std::chrono::milliseconds timeout)
      : host_(std::move(host)), timeout_(timeout) {}
  ~SmtpWire() {
    // SSL_set_fd does not hand the descriptor over, so SSL_free leaves it open and it is closed
    // separately.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  SmtpWire(const SmtpWire&) = delete;
  SmtpWire& operator=(const SmtpWire&) = delete;

  std::expected<void, std::string> connect_to(std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host_.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
      return SmtpFailure(fmt::format("network error: cannot resolve {}: {}", clean_smtp_text(host_),
                                     gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    std::string last_error = "no address";
    // Addresses are tried in the resolver's order, each with the full time-out: three silent ones
    // at 60 seconds take 180 seconds. Only the last error is reported. fd_ is set on success
    // alone, so a failed descriptor is closed here and not again by the destructor.
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      const int fd =
          ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        last_error = std::strerror(errno);
        continue;
      }
      auto connected = finish_connect(fd, ai);
      if (connected) {
        fd_ = fd;
        return set_blocking_with_timeouts();
      }
      last_error = connected.error();
      ::close(fd);
    }
    return SmtpFailure(fmt::format("connection error: cannot connect to {}:{}: {}",
                                   clean_smtp_text(host_), port, last_error));
  }

  // Certificate chain to a trusted root and valid for the host; TLS 1.2+.
  std::expected<void, std::string> start_tls(SSL_CTX* ctx) {
    if (!buffer_.empty()) {
      // Bytes that came in clear before the handshake must not be read as if
      // they came over TLS.
      return SmtpFailure(std::string("client error: unexpected data before the TLS handshake"));
    }
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) return SmtpFailure("TLS error: " + openssl_error_text());
    // The expected name has to be set before the handshake; without it OpenSSL would check the
    // chain but accept a certificate made out to another host. An IP literal is matched against
    // the certificate's address entries and sent without SNI, which carries host names only.
    bool named = false;
    if (is_ip_literal(host_)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str()) == 1;
    } else if (!host_.empty() && host_.find_first_of(" \t") == std::string::npos) {
      named = SSL_set_tlsext_host_name(ssl_, host_.c_str()) == 1 &&
              SSL_set1_host(ssl_, host_.c_str()) == 1;
    }
    if (!named) {
      ERR_clear_error();
      return SmtpFailure(
          fmt::format("TLS error: {} cannot be used as a server name", clean_smtp_text(host_)));
    }
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      // The verify result is asked first because it names the reason, such as an expired
      // certificate, where the error queue gives only a general handshake failure.
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return SmtpFailure(fmt::format("TLS error: certificate not accepted: {}",
                                       X509_verify_cert_error_string(verify)));
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ERR_clear_error();
        return SmtpFailure(std::string("network error: timed out during the TLS handshake"));
      }
      return SmtpFailure("TLS error: handshake failed: " + openssl_error_text());
    }
    return {};
  }

  // Sends everything or fails, and some bytes may already be out by then. A pass hands over at
  // most 16384 bytes, the largest payload of one TLS record, which also keeps the cast to int in
  // range. If each call takes its whole chunk, 40000 bytes go as 16384, 16384 and 7232.
  std::expected<void, std::string> write_all(std::string_view data) {
    while (!data.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 16384));
      long written = 0;
      // Cleared so that io_failure can tell a closed connection, which leaves errno at 0, from a
      // system error.
      errno = 0;
      if (ssl_ != nullptr) {
        written = SSL_write(ssl_, data.data(), chunk);
        if (written <= 0)
          return SmtpFailure(
              io_failure("writing to", SSL_get_error(ssl_, static_cast<int>(written))));
      } else {
        written = ::send(fd_, data.data(), static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return SmtpFailure(io_failure("writing to", 0));
      }
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  // Reads lines until one has no '-' after its code; a bare "250" also ends the reply, with empty
  // text. The code must be the same on every line. A hundred lines that all announce another are
  // refused, which bounds what one reply can make this collect.
  std::expected<SmtpReply, std::string> read_reply() {
    SmtpReply reply;
    // A reply longer than this is not an SMTP server's.
    constexpr int kMaxReplyLines = 100;
    for (int n = 0; n < kMaxReplyLines; ++n) {
      auto line = read_line();
      if (!line) return SmtpFailure(line.error());
      const std::string& text = *line;
      if (text.size() < 3 || !std::all_of(text.begin(), text.begin() + 3,
                                          [](char c) { return c >= '0' && c <= '9'; })) {
        return SmtpFailure("client error: malformed reply: " + clean_smtp_text(text));
      }
      const int code = std::stoi(text.substr(0, 3));
      if (n > 0 && code != reply.code) {
        return SmtpFailure("client error: malformed reply: " + clean_smtp_text(text));
      }
      reply.code = code;
      const bool more = text.size() > 3 && text[3] == '-';
      reply.lines.push_back(text.size() > 4 ? text.substr(4) : std::string());
      if (!more) return reply;
    }
    return SmtpFailure(std::string("client error: reply too long"));
  }

 private:
  // The socket is non-blocking, so connect can answer EINPROGRESS and poll then waits for the
  // result. Writable only means the attempt has ended: a refused connection wakes poll too, and
  // SO_ERROR tells the two apart.
  std::expected<void, std::string> finish_connect(int fd, const addrinfo* ai) {
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return {};
    if (errno != EINPROGRESS) return SmtpFailure(std::string(std::strerror(errno)));
    pollfd waiter{fd, POLLOUT, 0};
    const int ready = ::poll(&waiter, 1, static_cast<int>(timeout_.count()));
    if (ready == 0) return SmtpFailure(std::string("timed out"));
    if (ready < 0) return SmtpFailure(std::string(std::strerror(errno)));
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) return SmtpFailure(std::string(std::strerror(error)));
    return {};
  }

  // Later calls block, with the limit kept by the kernel: 1500 ms becomes 1 s and 500000 us. It
  // applies to each call, not to the whole exchange. A zero value would mean no limit, so the
  // time-out must be positive.
  std::expected<void, std::string> set_blocking_with_timeouts() {
    const int flags = fcntl(fd_, F_GETFL, 0);
    fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout_.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout_.count() % 1000) * 1000);
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return SmtpFailure(fmt::format("network error: {}", std::strerror(errno)));
    }
    return {};
  }

  std::string io_failure(std::string_view doing, int ssl_error) {
    const int saved = errno;
    if (ssl_error == SSL_ERROR_ZERO_RETURN) {
      return fmt::format("connection error: the server closed the connection");
    }
    // A time-out set on the socket shows up as EAGAIN, over TLS as well, so it is tested ahead of
    // the general TLS and system cases.
    if (saved == EAGAIN || saved == EWOULDBLOCK) {
      ERR_clear_error();
      return fmt::format("network error: timed out {} the server", doing);
    }
    if (ssl_error == SSL_ERROR_SSL) return "TLS error: " + openssl_error_text();
    ERR_clear_error();
    if (saved == 0) return std::string("connection error: the server closed the connection");
    return fmt::format("network error: {} the server: {}", doing, std::strerror(saved));
  }

  // Returns one line without its end and leaves the rest in buffer_, as one read may bring several
  // lines. The size is tested only while no line end is in sight: 4096 bytes held still allow one
  // more read of up to 4096, so a line stays below 8192 bytes.
  std::expected<std::string, std::string> read_line() {
    constexpr std::size_t kMaxLine = 4096;
    while (true) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buffer_.size() > kMaxLine)
        return SmtpFailure(std::string("client error: reply too long"));
      char chunk[4096];
      long got = 0;
      errno = 0;
      if (ssl_ != nullptr) {
        got = SSL_read(ssl_, chunk, sizeof chunk);
        if (got <= 0)
          return SmtpFailure(
              io_failure("reading from", SSL_get_error(ssl_, static_cast<int>(got))));
      } else {
        got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return SmtpFailure(io_failure("reading from", 0));
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  std::string host_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

struct SmtpTlsContextDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SmtpTlsContext = std::unique_ptr<SSL_CTX, SmtpTlsContextDeleter>;

// Builds the client context. SSL_VERIFY_PEER makes the handshake fail on a chain that leads to no
// trusted root; OpenSSL's default for a client is to go on regardless, so the check of
// certificates hangs on that call.
std::expected<SmtpTlsContext, std::string> prepare_smtp_tls(const SmtpClientOptions& options) {
  SmtpTlsContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return SmtpFailure("TLS error: " + openssl_error_text());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return SmtpFailure("TLS error: " + openssl_error_text());
  }
  if (!options.extra_trusted_root_for_tests.empty() &&
      SSL_CTX_load_verify_locations(ctx.get(), options.extra_trusted_root_for_tests.c_str(),
                                    nullptr) != 1) {
    return SmtpFailure("TLS error: " + openssl_error_text());
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Adds the line end itself, so `line` must hold none: a break inside would reach the server as a
// second command and leave later replies out of step.
std::expected<SmtpReply, std::string> smtp_command(SmtpWire& wire, std::string_view line) {
  if (auto sent = wire.write_all(std::string(line) + "\r\n"); !sent)
    return SmtpFailure(sent.error());
  return wire.read_reply();
}

// A transport error passes through unchanged; a code outside low to high is described with the
// server's words, not the command sent, which may hold credentials.
std::expected<void, std::string> expect_smtp_code(
    const std::expected<SmtpReply, std::string>& reply, int low, int high) {
  if (!reply) return SmtpFailure(reply.error());
  if (reply->code < low || reply->code > high) return SmtpFailure(describe_smtp_refusal(*reply));
  return {};
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct SmtpCapabilities {
  bool starttls = false;
  bool plain = false;
  bool login = false;
};

// The first line is the server's greeting, not a capability, so the loop starts at 1. Both AUTH
// prefixes are 5 characters long. In "AUTH PLAIN LOGIN" the first word ends at 10, pos moves to
// 11, and the last word ends at the line's size, 16. A double space gives an empty word, which
// matches nothing.
SmtpCapabilities read_smtp_capabilities(const SmtpReply& ehlo) {
  SmtpCapabilities caps;
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string line = ascii_upper(ehlo.lines[i]);
    if (line == "STARTTLS") caps.starttls = true;
    if (line.starts_with("AUTH ") || line.starts_with("AUTH=")) {
      std::size_t pos = 5;
      while (pos < line.size()) {
        const std::size_t end = std::min(line.find(' ', pos), line.size());
        const std::string_view mech = std::string_view(line).substr(pos, end - pos);
        if (mech == "PLAIN") caps.plain = true;
        if (mech == "LOGIN") caps.login = true;
        pos = end + 1;
      }
    }
  }
  return caps;
}

std::expected<SmtpCapabilities, std::string> smtp_greet(SmtpWire& wire) {
  auto reply = smtp_command(wire, "EHLO [127.0.0.1]");
  if (auto ok = expect_smtp_code(reply, 250, 250); !ok) return SmtpFailure(ok.error());
  return read_smtp_capabilities(*reply);
}

std::string smtp_base64(std::string_view text) { return core::base64_encode(core::as_bytes(text)); }

// PLAIN wins when both are offered and takes one round trip, LOGIN three. A refused PLAIN is
// final; LOGIN is not tried after it.
std::expected<void, std::string> smtp_authenticate(SmtpWire& wire, const SmtpCapabilities& caps,
                                                   const SmtpConfig& config) {
  if (caps.plain) {
    std::string token;
    token.push_back('\0');
    token += config.username;
    token.push_back('\0');
    token += config.password;
    return expect_smtp_code(smtp_command(wire, "AUTH PLAIN " + smtp_base64(token)), 235, 235);
  }
  if (caps.login) {
    if (auto ok = expect_smtp_code(smtp_command(wire, "AUTH LOGIN"), 334, 334); !ok) return ok;
    if (auto ok = expect_smtp_code(smtp_command(wire, smtp_base64(config.username)), 334, 334);
        !ok) {
      return ok;
    }
    return expect_smtp_code(smtp_command(wire, smtp_base64(config.password)), 235, 235);
  }
  return SmtpFailure(std::string("client error: No compatible authentication mechanism was found"));
}

// Must find the same lines as dot_stuff_smtp_data, which also takes a lone '\n' as a line end; a
// line missed here would go out unstuffed.
bool smtp_data_needs_stuffing(std::string_view data) {
  return data.starts_with('.') || data.find("\n.") != std::string_view::npos;
}

// A line that begins with "." gets one more, so it cannot end the DATA early.
std::string dot_stuff_smtp_data(std::string_view data) {
  // The data "a\r\n.b" leaves as "a\r\n..b\r\n.\r\n". The closing dot must stand on its own line,
  // hence the line end added where the data has none; data that already ends in CR LF gets no
  // blank line.
  std::string out;
  out.reserve(data.size() + 16);
  bool line_start = true;
  for (char c : data) {
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = c == '\n';
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

// The refusals that need no network come first, so such a call opens no socket. `tls_context` may
// be null only in mode None, where start_tls is not reached.
std::expected<void, std::string> run_smtp_exchange(const SmtpConfig& config,
                                                   const SmtpEnvelope& envelope,
                                                   const SmtpClientOptions& options,
                                                   SSL_CTX* tls_context) {
  // Credentials in clear only ever go to this machine.
  if (config.tls == SmtpTlsMode::None && !is_loopback_mail_host(config.host) &&
      (!config.username.empty() || !config.password.empty())) {
    return SmtpFailure(
        std::string("client error: credentials are only sent over TLS or to a loopback host"));
  }

  // The addresses go into command lines; a line break would add a command.
  for (const std::string& address : {envelope.mail_from, envelope.rcpt_to}) {
    if (address.find_first_of("\r\n") != std::string::npos) {
      return SmtpFailure(std::string("client error: address contains a line break"));
    }
  }

  // Declared before the wire so that it is destroyed after it: SIGPIPE stays blocked until the
  // connection is closed.
  SmtpSigpipeGuard no_sigpipe;
  SmtpWire wire(config.host, options.timeout);
  if (auto ok = wire.connect_to(config.port); !ok) return ok;
  if (config.tls == SmtpTlsMode::ImplicitTls) {
    if (auto ok = wire.start_tls(tls_context); !ok) return ok;
  }
  if (auto ok = expect_smtp_code(wire.read_reply(), 220, 220); !ok) return ok;
  auto caps = smtp_greet(wire);
  if (!caps) return SmtpFailure(caps.error());
  if (config.tls == SmtpTlsMode::StartTls) {
    if (!caps->starttls) {
      return SmtpFailure(std::string("client error: STARTTLS is not supported on this server"));
    }
    if (auto ok = expect_smtp_code(smtp_command(wire, "STARTTLS"), 220, 220); !ok) return ok;
    if (auto ok = wire.start_tls(tls_context); !ok) return ok;
    // Greeted again because the first list came in clear and a server may offer other sign-in
    // methods under TLS; the sign-in below uses the new list.
    caps = smtp_greet(wire);
    if (!caps) return SmtpFailure(caps.error());
  }
  // No user name: a relay that takes mail without sign-in (a local server,
  // one that trusts this host). A user name set is always used, so a server
  // that offers no way to sign in still fails rather than relaying unsigned.
  if (!config.username.empty()) {
    if (auto ok = smtp_authenticate(wire, *caps, config); !ok) return ok;
  }
  if (auto ok =
          expect_smtp_code(smtp_command(wire, "MAIL FROM:<" + envelope.mail_from + ">"), 250, 250);
      !ok) {
    return ok;
  }
  // 251 is a success too: the recipient is not local and the server will forward the mail.
  if (auto ok =
          expect_smtp_code(smtp_command(wire, "RCPT TO:<" + envelope.rcpt_to + ">"), 250, 251);
      !ok) {
    return ok;
  }
  if (auto ok = expect_smtp_code(smtp_command(wire, "DATA"), 354, 354); !ok) return ok;
  // A message with no line to stuff (a mail of base64 parts has none) goes
  // out as it is held: a stuffed copy would hold it twice.
  if (smtp_data_needs_stuffing(envelope.data)) {
    if (auto sent = wire.write_all(dot_stuff_smtp_data(envelope.data)); !sent) return sent;
  } else {
    if (auto sent = wire.write_all(envelope.data); !sent) return sent;
    // The same ending as dot_stuff_smtp_data makes: after "Hi\r\n" only ".\r\n" is missing, after
    // "Hi" the line end as well.
    if (auto sent = wire.write_all(envelope.data.ends_with("\r\n") ? ".\r\n" : "\r\n.\r\n");
        !sent) {
      return sent;
    }
  }
  // With this 250 the server takes responsibility for the message. A failure here, such as a
  // time-out, leaves open whether it was accepted, so a second try may deliver it twice.
  if (auto ok = expect_smtp_code(wire.read_reply(), 250, 250); !ok) return ok;
  // The message is accepted; a failing QUIT does not undo that.
  (void)smtp_command(wire, "QUIT");
  return {};
}

}  // namespace

// On a true answer run_smtp_exchange lets credentials go out in clear, so a wider match here
// loosens that rule. The name is compared exactly, in lower case.
bool is_loopback_mail_host(std::string_view host) {
  return host == "localhost" || platform::is_loopback_ip(host);
}

// The flag in the error tells the stages apart: true means no connection was tried, false covers
// the failures from the first checks of run_smtp_exchange onward.
std::expected<void, SmtpDeliveryError> smtp_deliver(const SmtpConfig& config,
                                                    const SmtpEnvelope& envelope,
                                                    const SmtpClientOptions& options) {
  // A mail cannot be taken back: a request that sends one is not refused
  // after it as a read that wrote nothing would be.
  storage::note_thread_writes();
  SmtpTlsContext tls;
  if (config.tls != SmtpTlsMode::None) {
    auto prepared = prepare_smtp_tls(options);
    if (!prepared) return std::unexpected(SmtpDeliveryError{prepared.error(), true});
    tls = std::move(*prepared);
  }
  auto exchanged = run_smtp_exchange(config, envelope, options, tls.get());
  if (!exchanged) return std::unexpected(SmtpDeliveryError{exchanged.error(), false});
  return {};
}

}  // namespace tallvane::mailbox
