#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "mailbox/mime_build.hpp"
#include "mailbox/smtp_config.hpp"
#include "mailbox/smtp_sender.hpp"
#include "smtp_test_server.hpp"
#include "support/log_capture.hpp"

namespace tallvane::mailbox {
namespace {

using tallvane::testing::SmtpTestServer;

// 2026-03-02 (a Monday) 09:05:07 UTC.
core::Timestamp smtp_test_moment() { return *core::Timestamp::from_unix(1772442307); }

OutgoingMail smtp_test_mail(std::string to, std::string subject, std::string body) {
  OutgoingMail mail;
  mail.to = std::move(to);
  mail.subject = std::move(subject);
  mail.body = std::move(body);
  return mail;
}

// Decodes "=?utf-8?b?…?=" words (folded with CR LF and a space) back to text.
std::string decode_smtp_test_words(std::string_view value) {
  std::string out;
  std::size_t pos = 0;
  while ((pos = value.find("=?utf-8?b?", pos)) != std::string_view::npos) {
    pos += 10;
    const auto end = value.find("?=", pos);
    auto bytes = core::base64_decode(value.substr(pos, end - pos));
    EXPECT_TRUE(bytes.has_value());
    if (bytes) out += core::to_string(*bytes);
    pos = end + 2;
  }
  return out;
}

std::string decode_smtp_test_qp(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=' && i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2;
    } else if (text[i] == '=' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool has_bare_line_feed_or_cr(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return true;
  }
  return false;
}

std::string smtp_test_header(std::string_view message, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::string text = "\r\n" + std::string(message);
  const auto start = text.find(key);
  if (start == std::string::npos) return {};
  auto end = start + key.size();
  // Folded lines continue with a space.
  while (true) {
    end = text.find("\r\n", end);
    if (end == std::string::npos || end + 2 >= text.size() || text[end + 2] != ' ') break;
    end += 2;
  }
  return text.substr(start + key.size(), end - start - key.size());
}

const std::string kDutchSubject = "Winst- en verliesrekening maart 2026 — omzet € 12.345,67";
const std::string kDutchBody =
    "Beste accountant,\n\nDe omzet over maart bedraagt € 12.345,67 en de kosten € 8.001,00.\n"
    ".Een regel die met een punt begint.\nMet vriendelijke groet,\nBakkerij Verhoeven";

TEST(MimeBuild, DutchMailHasEncodedSubjectQuotedPrintableBodyAndUtcDate) {
  const Mailbox from{"Bakkerij Verhoeven", "noreply@bakkerij.test"};
  const Mailbox to{"Jan de Vries", "jan@accountant.test"};
  auto message = build_plain_text_mail(from, to, kDutchSubject, kDutchBody, smtp_test_moment());
  ASSERT_TRUE(message.has_value()) << message.error();

  EXPECT_FALSE(has_bare_line_feed_or_cr(*message));
  EXPECT_EQ(smtp_test_header(*message, "Date"), "Mon, 02 Mar 2026 09:05:07 +0000");
  EXPECT_EQ(smtp_test_header(*message, "From"), "Bakkerij Verhoeven <noreply@bakkerij.test>");
  EXPECT_EQ(smtp_test_header(*message, "To"), "Jan de Vries <jan@accountant.test>");
  EXPECT_EQ(smtp_test_header(*message, "MIME-Version"), "1.0");
  EXPECT_EQ(smtp_test_header(*message, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(smtp_test_header(*message, "Content-Transfer-Encoding"), "quoted-printable");
  EXPECT_EQ(smtp_test_header(*message, "Message-ID"), "");

  const std::string subject = smtp_test_header(*message, "Subject");
  EXPECT_TRUE(subject.starts_with("=?utf-8?b?")) << subject;
  for (char c : subject) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_EQ(decode_smtp_test_words(subject), kDutchSubject);

  const auto body_start = message->find("\r\n\r\n") + 4;
  const std::string body = message->substr(body_start);
  EXPECT_NE(body.find("=E2=82=AC"), std::string::npos);
  std::string expected_body = kDutchBody;
  for (std::size_t i = 0; (i = expected_body.find('\n', i)) != std::string::npos; i += 2) {
    expected_body.replace(i, 1, "\r\n");
  }
  EXPECT_EQ(decode_smtp_test_qp(body), expected_body + "\r\n");
  for (std::size_t start = 0, end; (end = body.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    EXPECT_LE(end - start, 76u);
  }
}

TEST(MimeBuild, AsciiShortLinesStaySevenBitAndLongOnesAreEncoded) {
  const Mailbox from{"", "a@b.test"};
  auto plain =
      build_plain_text_mail(from, from, "Hallo", "regel een\nregel twee", smtp_test_moment());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(smtp_test_header(*plain, "Content-Transfer-Encoding"), "7bit");
  EXPECT_EQ(smtp_test_header(*plain, "Subject"), "Hallo");
  EXPECT_TRUE(plain->ends_with("\r\n\r\nregel een\r\nregel twee\r\n"));

  const std::string long_line(200, 'x');
  auto wide = build_plain_text_mail(from, from, "Lang", long_line, smtp_test_moment());
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(smtp_test_header(*wide, "Content-Transfer-Encoding"), "quoted-printable");
  const std::string body = wide->substr(wide->find("\r\n\r\n") + 4);
  EXPECT_EQ(decode_smtp_test_qp(body), long_line + "\r\n");
}

TEST(MimeBuild, DisplayNamesAreQuotedOrEncoded) {
  EXPECT_EQ(format_mailbox({"José Müller", "jose@x.test"}).find("=?utf-8?b?"), 0u);
  EXPECT_EQ(decode_smtp_test_words(format_mailbox({"José Müller", "jose@x.test"})), "José Müller");
  EXPECT_EQ(format_mailbox({"Verhoeven, B.V.", "b@x.test"}), "\"Verhoeven, B.V.\" <b@x.test>");
  EXPECT_EQ(format_mailbox({"", "b@x.test"}), "b@x.test");
}

TEST(MimeBuild, LineBreakInAHeaderValueIsRefused) {
  const Mailbox ok{"", "a@b.test"};
  for (const std::string subject :
       {"Hallo\r\nBcc: spion@x.test", "Hallo\nBcc: spion@x.test", "Hallo\rBcc: spion@x.test"}) {
    auto built = build_plain_text_mail(ok, ok, subject, "tekst", smtp_test_moment());
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "header value contains a line break");
  }
  auto named = build_plain_text_mail({"Naam\r\nBcc: x@y.test", "a@b.test"}, ok, "s", "t",
                                     smtp_test_moment());
  EXPECT_FALSE(named.has_value());
}

// The decoded files of a multipart message, in order.
std::vector<std::string> smtp_test_attachments(const std::string& message) {
  const std::string type = smtp_test_header(message, "Content-Type");
  const auto b = type.find("boundary=\"");
  EXPECT_NE(b, std::string::npos) << type;
  if (b == std::string::npos) return {};
  const std::string boundary = type.substr(b + 10, type.find('"', b + 10) - b - 10);
  std::vector<std::string> files;
  std::size_t pos = message.find("\r\n--" + boundary + "\r\n");
  while (pos != std::string::npos) {
    const auto start = pos + boundary.size() + 6;
    const auto next = message.find("\r\n--" + boundary, start);
    const std::string part = message.substr(start, next - start);
    if (part.find("Content-Disposition: attachment") != std::string::npos) {
      std::string encoded = part.substr(part.find("\r\n\r\n") + 4);
      std::erase(encoded, '\r');
      std::erase(encoded, '\n');
      auto bytes = core::base64_decode(encoded);
      EXPECT_TRUE(bytes.has_value());
      if (bytes) files.push_back(core::to_string(*bytes));
    }
    pos = message.find("\r\n--" + boundary + "\r\n", next);
    if (message.compare(next, boundary.size() + 6, "\r\n--" + boundary + "--") == 0) break;
  }
  return files;
}

std::string smtp_test_binary_file() {
  std::string bytes = "%PDF-1.4\n";
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i % 256));
  return bytes;
}

TEST(MimeBuild, AttachmentsMakeAMultipartMessage) {
  const Mailbox from{"", "a@b.test"};
  const std::vector<MailAttachment> files = {
      {"winst-en-verlies-2026-03.pdf", "application/pdf", smtp_test_binary_file()},
      {"overzicht €.csv", "text/csv", "rekening;bedrag\r\n8000;12345,67\r\n"},
  };
  auto built = build_mail(from, from, "Bijlagen", "Zie bijlage € 5", files, smtp_test_moment());
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_FALSE(has_bare_line_feed_or_cr(*built));
  EXPECT_TRUE(smtp_test_header(*built, "Content-Type").starts_with("multipart/mixed; boundary="));
  EXPECT_NE(
      built->find("Content-Disposition: attachment; filename=\"winst-en-verlies-2026-03.pdf\""),
      std::string::npos);
  EXPECT_NE(built->find("filename*=utf-8''overzicht%20%E2%82%AC.csv"), std::string::npos);
  EXPECT_NE(
      built->find("Content-Type: text/plain; charset=utf-8\r\n"
                  "Content-Transfer-Encoding: quoted-printable\r\n\r\nZie bijlage =E2=82=AC 5"),
      std::string::npos);
  const auto decoded = smtp_test_attachments(*built);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0], files[0].content);
  EXPECT_EQ(decoded[1], files[1].content);
}

TEST(MimeBuild, BadAttachmentsAreRefused) {
  const Mailbox from{"", "a@b.test"};
  const std::pair<MailAttachment, std::string> cases[] = {
      {{"a.pdf\r\nContent-Type: text/html", "application/pdf", "x"}, "invalid attachment name"},
      {{"", "application/pdf", "x"}, "invalid attachment name"},
      {{"a.pdf", "application/pdf\r\nX-Evil: 1", "x"}, "invalid attachment content type"},
      {{"a.pdf", "pdf", "x"}, "invalid attachment content type"},
      {{"a.pdf", "application/pdf; name=x", "x"}, "invalid attachment content type"},
      {{"a.bin", "application/octet-stream", std::string(kMaxMailAttachmentBytes + 1, 'x')},
       "attachments too large"},
  };
  for (const auto& [file, reason] : cases) {
    auto built = build_mail(from, from, "s", "b", {file}, smtp_test_moment());
    ASSERT_FALSE(built.has_value()) << file.file_name;
    EXPECT_EQ(built.error(), reason);
  }
}

TEST(MailboxParse, ReasonsTable) {
  struct Case {
    std::string text;
    std::string address;  // empty when refused
    std::string reason;
  };
  const Case cases[] = {
      {"jan@accountant.test", "jan@accountant.test", ""},
      {"Jan de Vries <jan@accountant.test>", "jan@accountant.test", ""},
      {"\"de Vries, Jan\" <jan@accountant.test>", "jan@accountant.test", ""},
      {"", "", "Invalid input"},
      {"geen-adres", "", "Invalid input"},
      {"a@b.test, c@d.test", "", "Invalid input"},
      {"a@b.test\r\nBcc: c@d.test", "", "Invalid input"},
      {"Naam\n <a@b.test>", "", "Invalid input"},
      {".jan@b.test", "", "Invalid email user"},
      {"ja..n@b.test", "", "Invalid email user"},
      {"@b.test", "", "Invalid email user"},
      {"jan@", "", "Invalid email domain"},
      {"jan@-b.test", "", "Invalid email domain"},
      {"jan@b..test", "", "Invalid email domain"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_mailbox(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->address, c.address) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.reason) << c.text;
    }
  }
  EXPECT_EQ(parse_mailbox("Jan de Vries <jan@accountant.test>")->display_name, "Jan de Vries");
  EXPECT_EQ(parse_mailbox("\"de Vries, Jan\" <jan@a.test>")->display_name, "de Vries, Jan");
}

TEST(SmtpSettings, PortTable) {
  const std::pair<std::string, std::uint16_t> cases[] = {
      {"2525", 2525},
      {"+2525", 2525},
      {"", 587},
      {"abc", 587},
      {" 25", 587},
      {"25 ", 587},
      {"-25", 587},
      {"70000", 587},
      {"65535", 65535},
      {"65536", 587},
      {"0", 0},
      {"+", 587},
      {"99999999999999999999", 587},
  };
  for (const auto& [text, port] : cases)
    EXPECT_EQ(parse_smtp_port(text), port) << "'" << text << "'";
}

TEST(SmtpSettings, TlsModeTable) {
  EXPECT_EQ(parse_smtp_tls_mode("ssl"), SmtpTlsMode::ImplicitTls);
  EXPECT_EQ(parse_smtp_tls_mode("none"), SmtpTlsMode::None);
  for (const char* text : {"SSL", "Ssl", "tls", "STARTTLS", "starttls", "starttls ", "", "None"}) {
    EXPECT_EQ(parse_smtp_tls_mode(text), SmtpTlsMode::StartTls) << "'" << text << "'";
  }
}

TEST(SmtpSettings, LoopbackHosts) {
  for (const char* host : {"localhost", "127.0.0.1", "127.8.9.10", "::1"}) {
    EXPECT_TRUE(is_loopback_mail_host(host)) << host;
  }
  for (const char* host : {"mail.example.com", "10.0.0.1", "localhost.example.com", "::2", ""}) {
    EXPECT_FALSE(is_loopback_mail_host(host)) << host;
  }
}

TEST(SmtpSender, EmptyHostIsNotConfigured) {
  SmtpConfig config;
  config.host = "";
  SmtpMailSender sender(config);
  auto sent = sender.send(smtp_test_mail("jan@accountant.test", "s", "b"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "Email not configured (smtp_host is empty)");
}

TEST(SmtpSender, AddressAndHeaderFailuresComeBeforeAnyConnection) {
  SmtpConfig config;
  config.host = "192.0.2.1";  // never reached: each case fails first
  config.tls = SmtpTlsMode::None;
  const SmtpMailSender sender(config);
  EXPECT_EQ(sender.send(smtp_test_mail("", "s", "b")).error(), "Invalid to address: Invalid input");
  EXPECT_EQ(sender.send(smtp_test_mail("a@b.test\r\nBcc: c@d.test", "s", "b")).error(),
            "Invalid to address: Invalid input");
  EXPECT_EQ(sender.send(smtp_test_mail("jan@", "s", "b")).error(),
            "Invalid to address: Invalid email domain");
  EXPECT_EQ(sender.send(smtp_test_mail("jan@a.test", "Hoi\r\nBcc: c@d.test", "b")).error(),
            "Failed to build email: header value contains a line break");
  config.from = "Tallvane\r\nBcc: c@d.test <noreply@x.test>";
  EXPECT_EQ(SmtpMailSender(config).send(smtp_test_mail("jan@a.test", "s", "b")).error(),
            "Invalid from address: Invalid input");
}

TEST(SmtpSender, CredentialsInClearToAnotherHostAreRefusedBeforeConnecting) {
  SmtpConfig config;
  config.host = "192.0.2.1";  // TEST-NET: a connection attempt would hang until the time-out
  config.port = 25;
  config.tls = SmtpTlsMode::None;
  config.username = "jan";
  config.password = SmtpTestServer::kPassword;
  SmtpClientOptions options;
  options.timeout = std::chrono::seconds(20);
  const auto started = std::chrono::steady_clock::now();
  auto sent = SmtpMailSender(config, options).send(smtp_test_mail("jan@accountant.test", "s", "b"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(),
            "Failed to send email: client error: credentials are only sent over TLS or to a "
            "loopback host");
  EXPECT_EQ(sent.error().find(SmtpTestServer::kPassword), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(SmtpSender, GreetingReadTimesOutOnASilentServer) {
  // A listener that accepts (in the backlog) but never greets.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  SmtpConfig config;
  config.host = "127.0.0.1";
  config.port = ntohs(addr.sin_port);
  config.tls = SmtpTlsMode::None;
  SmtpClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  auto sent = SmtpMailSender(config, options).send(smtp_test_mail("jan@accountant.test", "s", "b"));
  ::close(fd);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "Failed to send email: network error: timed out reading from the server");
}

// A one-connection server that answers each client line with the next of
// `replies` and records what the client sent.
class ScriptedSmtpPeer {
 public:
  explicit ScriptedSmtpPeer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSmtpPeer() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Valid once the client has closed (after send() returned).
  std::string received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  void serve() {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::size_t next = 0;
    std::string pending;
    if (next < replies_.size()) ::send(client, replies_[next].data(), replies_[next].size(), 0);
    ++next;
    char chunk[1024];
    while (true) {
      const auto got = ::recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      received_.append(chunk, static_cast<std::size_t>(got));
      pending.append(chunk, static_cast<std::size_t>(got));
      std::size_t end;
      while ((end = pending.find("\r\n")) != std::string::npos) {
        pending.erase(0, end + 2);
        if (next < replies_.size()) {
          ::send(client, replies_[next].data(), replies_[next].size(), MSG_NOSIGNAL);
        }
        ++next;
      }
    }
    ::close(client);
  }

  std::vector<std::string> replies_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

TEST(SmtpSender, ClearTextAnswersSmuggledBeforeStartTlsAreRefused) {
  // The second line of the STARTTLS answer is an attacker's, sent in clear.
  ScriptedSmtpPeer peer({"220 fake ESMTP\r\n", "250-fake\r\n250 STARTTLS\r\n",
                         "220 go ahead\r\n250-fake\r\n250 AUTH PLAIN\r\n"});
  SmtpConfig config;
  config.host = "127.0.0.1";
  config.port = peer.port();
  config.tls = SmtpTlsMode::StartTls;
  config.password = SmtpTestServer::kPassword;
  SmtpClientOptions options;
  options.timeout = std::chrono::seconds(5);
  auto sent = SmtpMailSender(config, options).send(smtp_test_mail("jan@a.test", "s", "b"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(),
            "Failed to send email: client error: unexpected data before the TLS handshake");
  EXPECT_EQ(peer.received(), "EHLO [127.0.0.1]\r\nSTARTTLS\r\n");
}

class SmtpDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<SmtpTestServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  SmtpConfig config_for(const std::string& listener, SmtpTlsMode mode) const {
    SmtpConfig config;
    config.host = "127.0.0.1";
    config.port = server_->port(listener);
    config.tls = mode;
    config.username = SmtpTestServer::kUser;
    config.password = SmtpTestServer::kPassword;
    config.from = "Bakkerij Verhoeven <noreply@bakkerij.test>";
    return config;
  }
  SmtpClientOptions test_options() const {
    SmtpClientOptions options;
    options.timeout = std::chrono::seconds(10);
    options.extra_trusted_root_for_tests = server_->ca_file();
    return options;
  }
  // The lines the listener logged after `before` (a length of its log).
  std::string events_since(const std::string& listener, std::size_t before) const {
    return server_->events(listener).substr(before);
  }

  core::ManualClock clock_{smtp_test_moment()};
  static std::unique_ptr<SmtpTestServer> server_;
};

std::unique_ptr<SmtpTestServer> SmtpDelivery::server_;

TEST_F(SmtpDelivery, DutchMailArrivesByteCorrectOverStartTls) {
  const int before = server_->message_count("starttls");
  const std::size_t log_before = server_->events("starttls").size();
  SmtpMailSender sender(config_for("starttls", SmtpTlsMode::StartTls), test_options(), clock_);
  auto sent =
      sender.send(smtp_test_mail("Jan de Vries <jan@accountant.test>", kDutchSubject, kDutchBody));
  ASSERT_TRUE(sent.has_value()) << sent.error();

  ASSERT_EQ(server_->message_count("starttls"), before + 1);
  auto expected = build_plain_text_mail({"Bakkerij Verhoeven", "noreply@bakkerij.test"},
                                        {"Jan de Vries", "jan@accountant.test"}, kDutchSubject,
                                        kDutchBody, smtp_test_moment());
  ASSERT_TRUE(expected.has_value());
  const std::string received = server_->message("starttls", before + 1);
  EXPECT_EQ(received, *expected);
  EXPECT_EQ(decode_smtp_test_words(smtp_test_header(received, "Subject")), kDutchSubject);
  EXPECT_EQ(smtp_test_header(received, "Date"), "Mon, 02 Mar 2026 09:05:07 +0000");
  EXPECT_NE(received.find("=E2=82=AC"), std::string::npos);
  // The leading dot is stuffed on the wire and arrives single.
  EXPECT_NE(received.find("\r\n.Een regel"), std::string::npos);
  EXPECT_EQ(received.find("\r\n..Een regel"), std::string::npos);
  EXPECT_FALSE(has_bare_line_feed_or_cr(received));

  EXPECT_EQ(server_->envelope("starttls", before + 1),
            std::string("from noreply@bakkerij.test\nto jan@accountant.test\ntls True\nauth ") +
                SmtpTestServer::kUser + "\n");
  // STARTTLS first; credentials and the envelope only over TLS.
  const std::string log = events_since("starttls", log_before);
  EXPECT_EQ(log,
            "EHLO [127.0.0.1] tls=False\nSTARTTLS\nEHLO [127.0.0.1] tls=True\n"
            "AUTH PLAIN tls=True ok=True\nMAIL noreply@bakkerij.test tls=True\n"
            "RCPT jan@accountant.test\nDATA " +
                std::to_string(before + 1) + "\n");
}

TEST_F(SmtpDelivery, StartTlsModeSendsNothingWhenTheServerDoesNotOfferIt) {
  const int before = server_->message_count("plain");
  const std::size_t log_before = server_->events("plain").size();
  SmtpMailSender sender(config_for("plain", SmtpTlsMode::StartTls), test_options(), clock_);
  auto sent = sender.send(smtp_test_mail("jan@accountant.test", "Onderwerp", "Tekst"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(),
            "Failed to send email: client error: STARTTLS is not supported on this server");
  EXPECT_EQ(events_since("plain", log_before), "EHLO [127.0.0.1] tls=False\n");
  EXPECT_EQ(server_->message_count("plain"), before);
}

TEST_F(SmtpDelivery, ImplicitTlsDelivers) {
  const int before = server_->message_count("implicit");
  SmtpMailSender sender(config_for("implicit", SmtpTlsMode::ImplicitTls), test_options(), clock_);
  auto sent = sender.send(smtp_test_mail("jan@accountant.test", "Weekoverzicht", "Alles in orde."));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  ASSERT_EQ(server_->message_count("implicit"), before + 1);
  EXPECT_NE(server_->envelope("implicit", before + 1).find("tls True"), std::string::npos);
  EXPECT_EQ(smtp_test_header(server_->message("implicit", before + 1), "Subject"), "Weekoverzicht");
}

TEST_F(SmtpDelivery, CertificateMustMatchTheHostName) {
  // The certificate names 127.0.0.1 only; "localhost" reaches the same server.
  for (auto [listener, mode] : {std::pair{"starttls", SmtpTlsMode::StartTls},
                                std::pair{"implicit", SmtpTlsMode::ImplicitTls}}) {
    const int before = server_->message_count(listener);
    const std::size_t log_before = server_->events(listener).size();
    auto config = config_for(listener, mode);
    config.host = "localhost";
    auto sent =
        SmtpMailSender(config, test_options(), clock_).send(smtp_test_mail("jan@a.test", "s", "b"));
    ASSERT_FALSE(sent.has_value()) << listener;
    EXPECT_TRUE(
        sent.error().starts_with("Failed to send email: TLS error: certificate not accepted"))
        << sent.error();
    EXPECT_EQ(server_->message_count(listener), before);
    EXPECT_EQ(events_since(listener, log_before).find("AUTH"), std::string::npos);
  }
}

TEST_F(SmtpDelivery, CertificateMustLeadToASystemRoot) {
  // Without the test CA the server's chain leads to no trusted root.
  auto options = test_options();
  options.extra_trusted_root_for_tests.clear();
  auto sent = SmtpMailSender(config_for("implicit", SmtpTlsMode::ImplicitTls), options, clock_)
                  .send(smtp_test_mail("jan@a.test", "s", "b"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("Failed to send email: TLS error: certificate not accepted"))
      << sent.error();
}

TEST_F(SmtpDelivery, PlainModeAuthenticatesToALoopbackHost) {
  const int before = server_->message_count("plain");
  const std::size_t log_before = server_->events("plain").size();
  SmtpMailSender sender(config_for("plain", SmtpTlsMode::None), test_options(), clock_);
  auto sent = sender.send(smtp_test_mail("jan@accountant.test", "Onderwerp", "Tekst"));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(server_->message_count("plain"), before + 1);
  EXPECT_NE(events_since("plain", log_before).find("AUTH PLAIN tls=False ok=True"),
            std::string::npos);
}

TEST_F(SmtpDelivery, RefusedCredentialsArePermanentAndNeverEchoThePassword) {
  auto config = config_for("implicit", SmtpTlsMode::ImplicitTls);
  config.password = "Verkeerd-Wachtwoord-99";
  auto sent =
      SmtpMailSender(config, test_options(), clock_).send(smtp_test_mail("jan@a.test", "s", "b"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("Failed to send email: permanent error (535)"))
      << sent.error();
  EXPECT_EQ(sent.error().find("Verkeerd-Wachtwoord-99"), std::string::npos);
  EXPECT_EQ(sent.error().find('\n'), std::string::npos);
}

TEST_F(SmtpDelivery, ServerWithoutAuthHasNoCompatibleMechanism) {
  const int before = server_->message_count("noauth");
  auto config = config_for("noauth", SmtpTlsMode::None);
  config.username.clear();
  config.password.clear();
  auto sent =
      SmtpMailSender(config, test_options(), clock_).send(smtp_test_mail("jan@a.test", "s", "b"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(),
            "Failed to send email: client error: No compatible authentication mechanism was found");
  EXPECT_EQ(server_->message_count("noauth"), before);
}

TEST_F(SmtpDelivery, AttachmentArrivesIntact) {
  const int before = server_->message_count("implicit");
  OutgoingMail mail = smtp_test_mail("jan@accountant.test", "Maandrapport", "Zie bijlage.");
  mail.attachments.push_back({"rapport.pdf", "application/pdf", smtp_test_binary_file()});
  SmtpMailSender sender(config_for("implicit", SmtpTlsMode::ImplicitTls), test_options(), clock_);
  auto sent = sender.send(mail);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  ASSERT_EQ(server_->message_count("implicit"), before + 1);
  const auto files = smtp_test_attachments(server_->message("implicit", before + 1));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], smtp_test_binary_file());
}

TEST_F(SmtpDelivery, LoginIsUsedWhenPlainIsNotOffered) {
  const int before = server_->message_count("loginonly");
  const std::size_t log_before = server_->events("loginonly").size();
  SmtpMailSender sender(config_for("loginonly", SmtpTlsMode::None), test_options(), clock_);
  auto sent = sender.send(smtp_test_mail("jan@accountant.test", "Onderwerp", "Tekst"));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(server_->message_count("loginonly"), before + 1);
  EXPECT_NE(events_since("loginonly", log_before).find("AUTH LOGIN tls=False ok=True"),
            std::string::npos);
}

TEST_F(SmtpDelivery, EmptyUserNameStillAuthenticates) {
  const std::size_t log_before = server_->events("starttls").size();
  auto config = config_for("starttls", SmtpTlsMode::StartTls);
  config.username.clear();
  auto sent =
      SmtpMailSender(config, test_options(), clock_).send(smtp_test_mail("jan@a.test", "s", "b"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("Failed to send email: permanent error (535)"))
      << sent.error();
  EXPECT_NE(events_since("starttls", log_before).find("AUTH PLAIN tls=True ok=False"),
            std::string::npos);
}

TEST_F(SmtpDelivery, NothingIsLoggedAndThePasswordNowhere) {
  tallvane::testing::LogCapture capture("trace");
  SmtpMailSender good(config_for("implicit", SmtpTlsMode::ImplicitTls), test_options(), clock_);
  ASSERT_TRUE(good.send(smtp_test_mail("jan@accountant.test", "s", "b")).has_value());
  auto bad_config = config_for("plain", SmtpTlsMode::StartTls);
  auto failed = SmtpMailSender(bad_config, test_options(), clock_)
                    .send(smtp_test_mail("jan@a.test", "s", "b"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().find(SmtpTestServer::kPassword), std::string::npos);
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace tallvane::mailbox
