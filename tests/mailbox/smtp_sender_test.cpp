/*
 * Checks mail sending from the default options and address parsing up to the bytes a server
 * receives. The first tests run without a server, against a bare socket or against a small
 * scripted peer, and pin what is refused before or early in the conversation. The fixture tests
 * share one SmtpTestServer with named listeners, each with its own message count and event log.
 * That state carries over from test to test, so a test that checks it notes the count or log
 * length first, sends, and then looks at what was added.
 */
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
#include "smtp_test_mail.hpp"
#include "support/smtp_test_server.hpp"
#include "support/log_capture.hpp"

namespace tallvane::mailbox {
namespace {

using tallvane::testing::SmtpTestServer;

// Pins the values a default-constructed options object carries. Other tests shorten the time-out
// or add the test root explicitly, so a changed default would show up here and not there.
TEST(SmtpSender, ProductionOptionsTrustOnlyTheSystemRootsWithAMinuteTimeOut) {
  const SmtpClientOptions options;
  EXPECT_EQ(options.timeout, std::chrono::seconds(60));
  EXPECT_TRUE(options.extra_trusted_root_for_tests.empty());
}

TEST(SmtpSender, EmptyHostIsNotConfigured) {
  // Both ways in, the free function and the sender object, must give the same text for a missing
  // host. This first call leaves the whole config at its defaults, the second sets the host to an
  // empty string.
  EXPECT_EQ(send_email(SmtpConfig{}, smtp_test_mail("jan@a.test", "s", "b")).error(),
            "Email not configured (smtp_host is empty)");
  SmtpConfig config;
  config.host = "";
  SmtpMailSender sender(config);
  auto sent = sender.send(smtp_test_mail("jan@accountant.test", "s", "b"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "Email not configured (smtp_host is empty)");
}

// Pins the order of the checks: addresses first, then building the headers, then the connection.
// Were a check to move behind the connection, the error would be one about the network.
TEST(SmtpSender, AddressAndHeaderFailuresComeBeforeAnyConnection) {
  SmtpConfig config;
  config.host = "192.0.2.1";  // never reached: each case fails first
  config.tls = SmtpTlsMode::None;
  const SmtpMailSender sender(config);
  EXPECT_EQ(sender.send(smtp_test_mail("", "s", "b")).error(), "Invalid to address: Invalid input");
  // The line break would start a header of its own if it were copied into the message, so the
  // whole address is refused instead of being cut at the break.
  EXPECT_EQ(sender.send(smtp_test_mail("a@b.test\r\nBcc: c@d.test", "s", "b")).error(),
            "Invalid to address: Invalid input");
  // A missing domain has an error of its own, unlike the empty address and the one with a line
  // break.
  EXPECT_EQ(sender.send(smtp_test_mail("jan@", "s", "b")).error(),
            "Invalid to address: Invalid email domain");
  // The address is valid here, so the failure comes from the next stage: building the mail refuses
  // the CR LF in the subject.
  EXPECT_EQ(sender.send(smtp_test_mail("jan@a.test", "Hoi\r\nBcc: c@d.test", "b")).error(),
            "Failed to build email: header value contains a line break");
  // The recipient is valid in this case, so the error can only come from the sender address in the
  // config.
  config.from = "Tallvane\r\nBcc: c@d.test <noreply@x.test>";
  EXPECT_EQ(SmtpMailSender(config).send(smtp_test_mail("jan@a.test", "s", "b")).error(),
            "Invalid from address: Invalid input");
}

// The refusal depends on three things together: credentials are set, the mode has no TLS and the
// host is not loopback. PlainModeAuthenticatesToALoopbackHost is the counterpart where the same
// mode is accepted.
TEST(SmtpSender, CredentialsInClearToAnotherHostAreRefusedBeforeConnecting) {
  SmtpConfig config;
  config.host = "192.0.2.1";  // TEST-NET: a connection attempt would hang until the time-out
  config.port = 25;
  config.tls = SmtpTlsMode::None;
  config.username = "jan";
  config.password = SmtpTestServer::kPassword;
  SmtpClientOptions options;
  // The time-out is twice the ten seconds allowed below. A connection attempt that waits for its
  // time-out therefore breaks the limit, while a refusal up front stays far under it.
  options.timeout = std::chrono::seconds(20);
  const auto started = std::chrono::steady_clock::now();
  auto sent = SmtpMailSender(config, options).send(smtp_test_mail("jan@accountant.test", "s", "b"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(),
            "Failed to send email: client error: credentials are only sent over TLS or to a "
            "loopback host");
  // The error text may be shown to a user, so it must not carry the password it refuses to send.
  EXPECT_EQ(sent.error().find(SmtpTestServer::kPassword), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Calls smtp_deliver directly, because the sender refuses such addresses while parsing them and
// would hide this second check. The cases cover both addresses of the envelope, one with CR LF and
// one with a bare LF.
TEST(SmtpSender, ClientRefusesEnvelopeAddressesWithLineBreaks) {
  SmtpConfig config;
  config.host = "192.0.2.1";  // never reached
  config.tls = SmtpTlsMode::None;
  for (const SmtpEnvelope& envelope :
       {SmtpEnvelope{"a@b.test\r\nRCPT TO:<x@y.test>", "c@d.test", "x"},
        SmtpEnvelope{"a@b.test", "c@d.test\nDATA", "x"}}) {
    auto delivered = smtp_deliver(config, envelope, {});
    ASSERT_FALSE(delivered.has_value());
    // This layer returns its text without the "Failed to send email: " that the errors of the
    // sender start with.
    EXPECT_EQ(delivered.error().text, "client error: address contains a line break");
  }
}

TEST(SmtpSender, GreetingReadTimesOutOnASilentServer) {
  // A listener that accepts (in the backlog) but never greets.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zero-initialised, so the port is 0 and bind lets the kernel pick a free one. getsockname reads
  // the chosen port back below, which keeps parallel test runs from colliding.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Once the socket listens, the kernel completes incoming connections by itself. The client's
  // connect succeeds without an accept here, so the wait that runs out is the one for the
  // greeting.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  SmtpConfig config;
  config.host = "127.0.0.1";
  config.port = ntohs(addr.sin_port);
  config.tls = SmtpTlsMode::None;
  SmtpClientOptions options;
  // Short, because the test waits out the whole time-out.
  options.timeout = std::chrono::milliseconds(300);
  auto sent = SmtpMailSender(config, options).send(smtp_test_mail("jan@accountant.test", "s", "b"));
  ::close(fd);
  // The socket is already closed at this point, since a failing ASSERT leaves the test at once.
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "Failed to send email: network error: timed out reading from the server");
}

// A one-connection server that answers each client line with the next of
// `replies` and records what the client sent.
class ScriptedSmtpPeer {
 public:
  // Binds and listens before the thread starts, so port() is valid and a client can connect as
  // soon as the constructor returns. The thread is started in the body and not in the initialiser
  // list: received_ is declared after thread_ and would not exist yet when serve() writes to it.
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
  // Waits for serve() to end, which takes a client that connected and then closed. A test that
  // builds a peer must therefore let a client connect, or this join blocks.
  ~ScriptedSmtpPeer() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Valid once the client has closed (after send() returned).
  std::string received() {
    // The join makes reading received_ sound without a lock, as the serving thread has ended by
    // then.
    thread_.join();
    // Puts an empty thread in place of the joined one. The destructor and a second call join
    // again, and joining a thread that is not joinable throws.
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  void serve() {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::size_t next = 0;
    std::string pending;
    // The first reply goes out before the client has said anything, as an SMTP server speaks
    // first.
    if (next < replies_.size()) ::send(client, replies_[next].data(), replies_[next].size(), 0);
    ++next;
    char chunk[1024];
    while (true) {
      // Zero means the client closed and a negative value is an error; both end the recording.
      const auto got = ::recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      received_.append(chunk, static_cast<std::size_t>(got));
      // A line can be split over several reads, or several lines can come in one. The unfinished
      // rest stays in pending until its CR LF arrives, so each reply answers one full line.
      pending.append(chunk, static_cast<std::size_t>(got));
      std::size_t end;
      while ((end = pending.find("\r\n")) != std::string::npos) {
        pending.erase(0, end + 2);
        // Lines beyond the end of the script are recorded but get no answer. MSG_NOSIGNAL turns a
        // write to a client that has already closed into an error return instead of a SIGPIPE,
        // which would end the whole test run.
        if (next < replies_.size()) {
          ::send(client, replies_[next].data(), replies_[next].size(), MSG_NOSIGNAL);
        }
        ++next;
      }
    }
    ::close(client);
  }

  // Element 0 is the greeting and element n answers the client's nth line, whatever that line
  // says.
  std::vector<std::string> replies_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Appended to by the serving thread without a lock, so it may be read only after a join.
  std::string received_;
};

TEST(SmtpSender, ClearTextAnswersSmuggledBeforeStartTlsAreRefused) {
  // The second line of the STARTTLS answer is an attacker's, sent in clear.
  ScriptedSmtpPeer peer({"220 fake ESMTP\r\n", "250-fake\r\n250 STARTTLS\r\n",
                         "220 go ahead\r\n250-fake\r\n250 AUTH PLAIN\r\n"});
  // The third reply goes out in a single send: the 220 that starts TLS and, behind it, a made-up
  // EHLO answer offering AUTH PLAIN. A client that kept those extra bytes would later take them
  // for an answer received over TLS.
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
  // The recording ends with STARTTLS: no handshake bytes, no second EHLO and no credentials follow
  // the refused answer.
  EXPECT_EQ(peer.received(), "EHLO [127.0.0.1]\r\nSTARTTLS\r\n");
}

// The listeners differ in what they offer: "plain" has no STARTTLS, "noauth" has no AUTH and
// "loginonly" has AUTH without PLAIN. Counts and logs grow during the suite, so tests compare
// against a value taken before sending and do not depend on their order.
class SmtpDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<SmtpTestServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  // A complete, working config for one listener; tests then spoil or clear a single field. The
  // host is the address the certificate names, and it is loopback, so credentials may also go out
  // without TLS.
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
    // Without this root the test server's certificate chain is refused, as
    // CertificateMustLeadToASystemRoot shows.
    options.extra_trusted_root_for_tests = server_->ca_file();
    return options;
  }
  // The lines the listener logged after `before` (a length of its log).
  std::string events_since(const std::string& listener, std::size_t before) const {
    // Relies on a log that only grows. The length must come from the same listener, since substr
    // throws when the start lies past the end.
    return server_->events(listener).substr(before);
  }

  // Stands still at the moment of the test mails, which makes the Date header, and with it the
  // whole message, predictable to the byte.
  core::ManualClock clock_{smtp_test_moment()};
  static std::unique_ptr<SmtpTestServer> server_;
};

std::unique_ptr<SmtpTestServer> SmtpDelivery::server_;

TEST_F(SmtpDelivery, DutchMailArrivesByteCorrectOverStartTls) {
  const int before = server_->message_count("starttls");
  // Taken before the sender connects, so the session's first EHLO is part of what is compared at
  // the end.
  const std::size_t log_before = server_->events("starttls").size();
  SmtpMailSender sender(config_for("starttls", SmtpTlsMode::StartTls), test_options(), clock_);
  auto sent = sender.send(smtp_test_mail("Jan de Vries <jan@accountant.test>",
                                         kSmtpTestDutchSubject, kSmtpTestDutchBody));
  ASSERT_TRUE(sent.has_value()) << sent.error();

  // Messages are numbered from 1, so the new one has number before + 1. The ASSERT stops the test
  // before a message that does not exist is read.
  ASSERT_EQ(server_->message_count("starttls"), before + 1);
  // Builds the same mail apart from the sender, with the same fixed moment, so the two can be
  // compared byte for byte.
  auto expected = build_plain_text_mail(
      {"Bakkerij Verhoeven", "noreply@bakkerij.test"}, {"Jan de Vries", "jan@accountant.test"},
      kSmtpTestDutchSubject, kSmtpTestDutchBody, smtp_test_moment());
  ASSERT_TRUE(expected.has_value());
  const std::string received = server_->message("starttls", before + 1);
  EXPECT_EQ(received, *expected);
  // The comparison above would miss a mistake of the builder itself, as it would be on both sides.
  // From here on the received bytes are checked against values written out by hand.
  EXPECT_EQ(decode_smtp_test_words(smtp_test_header(received, "Subject")), kSmtpTestDutchSubject);
  EXPECT_EQ(smtp_test_header(received, "Date"), "Mon, 02 Mar 2026 09:05:07 +0000");
  // The euro sign is E2 82 AC in UTF-8, written here as quoted-printable.
  EXPECT_NE(received.find("=E2=82=AC"), std::string::npos);
  // The leading dot is stuffed on the wire and arrives single.
  EXPECT_NE(received.find("\r\n.Een regel"), std::string::npos);
  EXPECT_EQ(received.find("\r\n..Een regel"), std::string::npos);
  EXPECT_FALSE(has_bare_line_feed_or_cr(received));

  // The envelope holds the bare addresses; the display names belong in the headers.
  EXPECT_EQ(server_->envelope("starttls", before + 1),
            std::string("from noreply@bakkerij.test\nto jan@accountant.test\ntls True\nauth ") +
                SmtpTestServer::kUser + "\n");
  // STARTTLS first; credentials and the envelope only over TLS.
  const std::string log = events_since("starttls", log_before);
  // EHLO comes twice because what the server said before TLS no longer counts after the handshake.
  // The exact log also shows that AUTH, MAIL and the rest follow the second EHLO.
  EXPECT_EQ(log,
            "EHLO [127.0.0.1] tls=False\nSTARTTLS\nEHLO [127.0.0.1] tls=True\n"
            "AUTH PLAIN tls=True ok=True\nMAIL noreply@bakkerij.test tls=True\n"
            "RCPT jan@accountant.test\nDATA " +
                std::to_string(before + 1) + "\n");
}

// Sending must fail here and not fall back to clear text, although the host is loopback and mode
// None would be accepted on this listener. The log ends after the EHLO whose answer lacked the
// offer.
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
  // The server's own record says that the session was encrypted, which a successful send alone
  // would not prove.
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
    // The port and the trusted root stay the same, so the name is the one thing that no longer
    // fits.
    config.host = "localhost";
    auto sent =
        SmtpMailSender(config, test_options(), clock_).send(smtp_test_mail("jan@a.test", "s", "b"));
    ASSERT_FALSE(sent.has_value()) << listener;
    // Compares the start of the text; the detail after it is left open and printed when the check
    // fails.
    EXPECT_TRUE(
        sent.error().starts_with("Failed to send email: TLS error: certificate not accepted"))
        << sent.error();
    EXPECT_EQ(server_->message_count(listener), before);
    // The handshake fails before signing in, so the credentials never reach a server whose name
    // was not confirmed.
    EXPECT_EQ(events_since(listener, log_before).find("AUTH"), std::string::npos);
  }
}

TEST_F(SmtpDelivery, CertificateMustLeadToASystemRoot) {
  // Without the test CA the server's chain leads to no trusted root.
  auto options = test_options();
  // The host still matches the certificate, which leaves the missing root as the cause of the
  // refusal.
  options.extra_trusted_root_for_tests.clear();
  auto sent = SmtpMailSender(config_for("implicit", SmtpTlsMode::ImplicitTls), options, clock_)
                  .send(smtp_test_mail("jan@a.test", "s", "b"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("Failed to send email: TLS error: certificate not accepted"))
      << sent.error();
  // The production entry point has no way to add a root.
  auto production = send_email(config_for("starttls", SmtpTlsMode::StartTls),
                               smtp_test_mail("jan@a.test", "s", "b"));
  // send_email takes no options, so it runs without the test root and must refuse the same server.
  ASSERT_FALSE(production.has_value());
  EXPECT_TRUE(
      production.error().starts_with("Failed to send email: TLS error: certificate not accepted"))
      << production.error();
}

TEST_F(SmtpDelivery, PlainModeAuthenticatesToALoopbackHost) {
  const int before = server_->message_count("plain");
  const std::size_t log_before = server_->events("plain").size();
  SmtpMailSender sender(config_for("plain", SmtpTlsMode::None), test_options(), clock_);
  auto sent = sender.send(smtp_test_mail("jan@accountant.test", "Onderwerp", "Tekst"));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(server_->message_count("plain"), before + 1);
  // The log shows that signing in really happened without TLS; a delivered message alone would not
  // tell that from a session without AUTH.
  EXPECT_NE(events_since("plain", log_before).find("AUTH PLAIN tls=False ok=True"),
            std::string::npos);
}

TEST_F(SmtpDelivery, RefusedCredentialsArePermanentAndNeverEchoThePassword) {
  auto config = config_for("implicit", SmtpTlsMode::ImplicitTls);
  config.password = "Verkeerd-Wachtwoord-99";
  auto sent =
      SmtpMailSender(config, test_options(), clock_).send(smtp_test_mail("jan@a.test", "s", "b"));
  ASSERT_FALSE(sent.has_value());
  // 535 is the SMTP reply for refused credentials. As a 5xx code it is permanent, so trying again
  // with the same password does not help.
  EXPECT_TRUE(sent.error().starts_with("Failed to send email: permanent error (535)"))
      << sent.error();
  EXPECT_EQ(sent.error().find("Verkeerd-Wachtwoord-99"), std::string::npos);
  // A server may spread its reply over several lines; the error must still fit on one.
  EXPECT_EQ(sent.error().find('\n'), std::string::npos);
}

TEST_F(SmtpDelivery, WithoutUserNameMailGoesOutWithoutAuth) {
  const int before = server_->message_count("noauth");
  const std::size_t log_before = server_->events("noauth").size();
  auto config = config_for("noauth", SmtpTlsMode::None);
  // An empty user name is what switches AUTH off. The password is cleared too, so this test has no
  // credentials at all; EmptyUserNameSendsWithoutAuthWhereAuthIsOffered covers a password that
  // stays behind.
  config.username.clear();
  config.password.clear();
  auto sent =
      SmtpMailSender(config, test_options(), clock_).send(smtp_test_mail("jan@a.test", "s", "b"));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(server_->message_count("noauth"), before + 1);
  EXPECT_EQ(events_since("noauth", log_before).find("AUTH"), std::string::npos);
}

// With a user name set, a server that offers no AUTH is an error. Sending without signing in would
// quietly ignore the configured credentials, so the message count must stay as it was.
TEST_F(SmtpDelivery, UserNameAgainstServerWithoutAuthHasNoCompatibleMechanism) {
  const int before = server_->message_count("noauth");
  auto sent = SmtpMailSender(config_for("noauth", SmtpTlsMode::None), test_options(), clock_)
                  .send(smtp_test_mail("jan@a.test", "s", "b"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(),
            "Failed to send email: client error: No compatible authentication mechanism was found");
  EXPECT_EQ(server_->message_count("noauth"), before);
}

TEST_F(SmtpDelivery, AttachmentArrivesIntact) {
  const int before = server_->message_count("implicit");
  OutgoingMail mail = smtp_test_mail("jan@accountant.test", "Maandrapport", "Zie bijlage.");
  mail.attachments.push_back({"rapport.pdf", "application/pdf", smtp_test_binary_file(), {}});
  SmtpMailSender sender(config_for("implicit", SmtpTlsMode::ImplicitTls), test_options(), clock_);
  auto sent = sender.send(mail);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  ASSERT_EQ(server_->message_count("implicit"), before + 1);
  // Reads the file back from the recorded message, so the encoding, the line folding and the
  // transfer are all covered by one comparison.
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
  // The log names the mechanism, which shows the switch to LOGIN and that the server accepted it.
  EXPECT_NE(events_since("loginonly", log_before).find("AUTH LOGIN tls=False ok=True"),
            std::string::npos);
}

// A password without a user name signs in as nobody: it is not sent, also
// where the server offers AUTH.
TEST_F(SmtpDelivery, EmptyUserNameSendsWithoutAuthWhereAuthIsOffered) {
  const int before = server_->message_count("starttls");
  const std::size_t log_before = server_->events("starttls").size();
  auto config = config_for("starttls", SmtpTlsMode::StartTls);
  // The password stays set, and this listener does offer AUTH, so the empty user name alone must
  // keep it from being sent.
  config.username.clear();
  auto sent =
      SmtpMailSender(config, test_options(), clock_).send(smtp_test_mail("jan@a.test", "s", "b"));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(server_->message_count("starttls"), before + 1);
  EXPECT_EQ(events_since("starttls", log_before).find("AUTH"), std::string::npos);
}

TEST_F(SmtpDelivery, NothingIsLoggedAndThePasswordNowhere) {
  // Starts before the first sender is built and captures from the lowest level up, so anything
  // logged by either send would show.
  tallvane::testing::LogCapture capture("trace");
  SmtpMailSender good(config_for("implicit", SmtpTlsMode::ImplicitTls), test_options(), clock_);
  ASSERT_TRUE(good.send(smtp_test_mail("jan@accountant.test", "s", "b")).has_value());
  // The "plain" listener does not offer STARTTLS, which gives a failing send to go with the
  // successful one.
  auto bad_config = config_for("plain", SmtpTlsMode::StartTls);
  auto failed = SmtpMailSender(bad_config, test_options(), clock_)
                    .send(smtp_test_mail("jan@a.test", "s", "b"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().find(SmtpTestServer::kPassword), std::string::npos);
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace tallvane::mailbox
