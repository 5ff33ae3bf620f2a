// When the outside mail or IMAP server fails, against the real server: the
// mails on request and the mailbox's poll-now answer 502 with the coded error
// and the server's own reason, not a storage failure of ours.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "api_fixture.hpp"
#include "core/json_write.hpp"
#include "storage/master_key.hpp"
#include "storage/secret_settings.hpp"

namespace tallvane::api::testing {
namespace {

using core::json::Json;

// A listener on 127.0.0.1 that answers every connection with one line and
// hangs up: a mail server that refuses service.
class RefusingServer {
 public:
  // The port is left at zero, so the kernel picks a free one and parallel runs do not collide.
  // Binding and listening finish before the thread starts, so a client may connect as soon as the
  // constructor returns: its connection waits in the backlog until accept takes it.
  explicit RefusingServer(std::string line) : line_(std::move(line)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and a
    // constructor does not allow that.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname has overwritten addr with the port the kernel chose, in network byte order.
    port_ = ntohs(addr.sin_port);
    // Connections are served one after another until accept fails, which is how the destructor
    // ends the loop.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        (void)!::write(c, line_.data(), line_.size());
        ::close(c);
      }
    });
  }
  // The shutdown makes a blocked accept return an error, so the thread leaves its loop and the
  // join can finish. Without the join, destroying a running std::thread would terminate the test
  // program.
  ~RefusingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string line_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A loopback port nothing listens on.
std::uint16_t closed_loopback_port() {
  // Binds to port zero to get a free number, then closes the socket without ever calling listen,
  // so a connection to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class MailServerFailureTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so the failure has to be
    // checked here to stop the rest.
    if (HasFatalFailure()) return;
    // The key must be in place before a test seals a password; TearDown clears it so that it does
    // not carry over.
    storage::set_secret_settings_key(
        std::make_shared<const storage::MasterKey>(storage::MasterKey{3, 4}));
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"acme"});
    boss_ = add_session("boss");
    start();
  }
  void TearDown() override {
    storage::set_secret_settings_key(nullptr);
    ApiTest::TearDown();
  }
  Json body_of(const http::ClientResponse& r) {
    // Parsing runs with exceptions off; a body that is not JSON becomes a null value.
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_discarded() ? Json() : j;
  }
  std::string boss_;
};

TEST_F(MailServerFailureTest, AnSmtpServerThatRefusesIsA502WithItsReason) {
  // The line goes out on connecting, before the client has sent anything, so the refusal arrives
  // where the SMTP greeting belongs.
  RefusingServer smtp("554 5.3.2 Geen service: onderhoud tot maandag\r\n");
  put_setting("default", "smtp_host", "127.0.0.1");
  put_setting("default", "smtp_port", std::to_string(smtp.port()));
  put_setting("default", "smtp_tls", "none");
  put_setting("default", "smtp_from", "Tallvane <boeken@tallvane.test>");
  put_setting("acme", "accountant_email", "accountant@kantoor.test");
  for (const auto& [path, body] :
       {std::pair<std::string, Json>{"send-monthly-pl",
                                     {{"company_id", "acme"}, {"year", 2025}, {"month", 3}}},
        std::pair<std::string, Json>{"send-weekly-summary", {{"company_id", "acme"}}}}) {
    auto r = as(boss_, "POST", "/api/v1/email/" + path, core::json::dump(body));
    EXPECT_EQ(r.status, 502) << path << ": " << r.body;
    const Json j = body_of(r);
    EXPECT_EQ(j.value("error_key", ""), "error.email.server_failed") << path;
    // A missing error_params or reason yields an empty string, which fails the search below.
    const std::string reason = j.value("error_params", Json::object()).value("reason", "");
    EXPECT_NE(reason.find("onderhoud tot maandag"), std::string::npos) << path << ": " << r.body;
    EXPECT_LE(reason.size(), 300u * 4);
  }
}

TEST_F(MailServerFailureTest, AnImapServerThatCannotBeReachedIsA502WithTheReason) {
  put_setting("acme", "mailbox_imap_host", "127.0.0.1");
  put_setting("acme", "mailbox_imap_port", std::to_string(closed_loopback_port()));
  put_setting("acme", "mailbox_imap_username", "bonnen@acme.test");
  // Sealed for the same company and setting name it is stored under.
  auto sealed = storage::seal_secret_value("acme", "mailbox_imap_password", "geheim");
  ASSERT_TRUE(sealed);
  put_setting("acme", "mailbox_imap_password", *sealed);
  auto r =
      as(boss_, "POST", "/api/v1/mailbox/poll-now?company_id=acme", R"({"company_id":"acme"})");
  EXPECT_EQ(r.status, 502) << r.body;
  const Json j = body_of(r);
  EXPECT_EQ(j.value("error_key", ""), "error.mailbox.server_failed") << r.body;
  // No server answered, so there is no fixed text to compare and any reason will do.
  EXPECT_FALSE(j.value("error_params", Json::object()).value("reason", "").empty()) << r.body;
}

}  // namespace
}  // namespace tallvane::api::testing
