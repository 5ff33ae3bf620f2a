/*
 * Runs the IMAP client against a real Dovecot server and checks what a fetch returns, which mails
 * end up seen and how failures are reported. The fixture starts a server for each test; a test
 * delivers sample mails, calls the client with config() and options(), and reads the flags back
 * through unseen(), which opens a session of its own. A fetch must leave the flags alone, so the
 * unseen count is often the real evidence. The ImapClient tests at the end need no Dovecot: they
 * cover refusal of plain text, name resolution, a silent server and string quoting.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "mailbox/imap_client.hpp"
#include "mime_samples.hpp"
#include "support/dovecot_server.hpp"
#include "support/log_capture.hpp"

namespace tallvane::mailbox {
namespace {

// Each test gets a new fixture object and so its own server instance. The exact counts in the
// tests, such as five unseen mails, rely on a mailbox that starts empty.
class ImapDovecot : public ::testing::Test {
 protected:
  // Dovecot hands the maildir to the unprivileged user "mail", which needs root.
  void SetUp() override {
    // GTEST_SKIP returns from SetUp() and googletest then leaves out the test body, so server() is
    // not reached while dovecot_ is still null.
    if (::geteuid() != 0) GTEST_SKIP() << "the Dovecot tests run as root";
    dovecot_ = std::make_unique<testing::DovecotServer>();
  }

  const testing::DovecotServer& server() const { return *dovecot_; }
  MailboxConfig config() const {
    MailboxConfig c;
    c.host = "localhost";
    c.port = server().port();
    c.username = testing::DovecotServer::kUser;
    c.password = testing::DovecotServer::kPassword;
    return c;
  }
  ImapOptions options() const {
    ImapOptions o;
    o.timeout = std::chrono::seconds(10);
    // Five is not a multiple of two, so the last batch is a partial one.
    o.fetch_batch_size = 2;  // several UID FETCH rounds for five mails
    o.test_ca_file = server().ca_file();
    return o;
  }
  // Of these five mails a fetch without filters returns two, the factuur and the kassabon.
  // Changing the mix shifts the counts that the tests expect.
  void deliver_receipts() const {
    server().deliver("1.factuur", testing::factuur_pdf_mail());
    server().deliver("2.kassabon", testing::kassabon_jpg_mail());
    server().deliver("3.tekst", testing::text_only_mail());
    server().deliver("4.doorgestuurd", testing::forwarded_factuur_mail());
    server().deliver("5.exe", testing::disguised_exe_mail());
  }
  // A fresh session reads the flags as the server holds them, not as an earlier client call left
  // them in memory. The ASSERT macros need a void function, so a failed connection or search is
  // recorded with EXPECT and gives an empty list.
  std::vector<std::uint32_t> unseen() const {
    auto session = imap_connect(config(), options());
    EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().message());
    if (!session) return {};
    auto uids = session->search_unseen();
    EXPECT_TRUE(uids.has_value());
    return uids.value_or(std::vector<std::uint32_t>{});
  }

  std::unique_ptr<testing::DovecotServer> dovecot_;
};

// The first mail whose subject begins with the given text wins; null means none does. The pointer
// leads into batch.mails, so the batch must outlive it.
const FetchedMail* dovecot_mail_with_subject(const FetchedBatch& batch, std::string_view start) {
  for (const FetchedMail& mail : batch.mails) {
    if (mail.subject.starts_with(start)) return &mail;
  }
  return nullptr;
}

TEST_F(ImapDovecot, FetchKeepsTheReceiptsAndLeavesEveryMailUnseen) {
  deliver_receipts();
  auto batch = fetch_unseen_mail(config(), MailFilterSet{}, options());
  ASSERT_TRUE(batch.has_value()) << batch.error().message() << server().log();
  EXPECT_NE(batch->uid_validity, 0U);
  ASSERT_EQ(batch->mails.size(), 2U);

  const FetchedMail* factuur = dovecot_mail_with_subject(*batch, "Factuur 2025-0412");
  ASSERT_NE(factuur, nullptr);
  EXPECT_EQ(factuur->sender, "facturen@bouwcentrum-noord.nl");
  EXPECT_EQ(factuur->received_at, "2025-04-01T08:00:00+00:00");
  ASSERT_EQ(factuur->attachments.size(), 1U);
  EXPECT_EQ(factuur->attachments[0].filename, "factuur-2025-0412.pdf");
  EXPECT_EQ(factuur->attachments[0].bytes, testing::kFactuurPdf);

  const FetchedMail* kassabon = dovecot_mail_with_subject(*batch, "kassabon");
  ASSERT_NE(kassabon, nullptr);
  ASSERT_EQ(kassabon->attachments.size(), 1U);
  EXPECT_EQ(kassabon->attachments[0].content_type, "image/jpeg");
  EXPECT_EQ(kassabon->attachments[0].bytes, testing::kKassabonJpg);

  // Fetching with PEEK marked nothing: all five are still unseen, and a second
  // fetch brings the same two again.
  EXPECT_EQ(unseen().size(), 5U);
  auto again = fetch_unseen_mail(config(), MailFilterSet{}, options());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->mails.size(), 2U);
}

TEST_F(ImapDovecot, MarkingSeenTouchesOnlyTheGivenUids) {
  deliver_receipts();
  auto batch = fetch_unseen_mail(config(), MailFilterSet{}, options());
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  const FetchedMail* factuur = dovecot_mail_with_subject(*batch, "Factuur");
  ASSERT_NE(factuur, nullptr);
  const std::uint32_t stored[] = {factuur->uid};
  // A UID identifies a mail only together with its UIDVALIDITY, so both are taken from the same
  // batch.
  auto marked = mark_mail_seen(config(), batch->uid_validity, stored, options());
  ASSERT_TRUE(marked.has_value()) << marked.error().message();

  const std::vector<std::uint32_t> left = unseen();
  EXPECT_EQ(left.size(), 4U);
  // Four left would also fit if the wrong mail had been marked, so the UID itself is looked for.
  EXPECT_EQ(std::find(left.begin(), left.end(), factuur->uid), left.end());
  auto after = fetch_unseen_mail(config(), MailFilterSet{}, options());
  ASSERT_TRUE(after.has_value());
  // A fetch sees unseen mail only: of the two receipts just the kassabon remains.
  ASSERT_EQ(after->mails.size(), 1U);
  EXPECT_EQ(after->mails[0].subject, "kassabon bouwmarkt");
}

TEST_F(ImapDovecot, UidValidityIsReportedAndChangesWhenTheUidListIsRebuilt) {
  deliver_receipts();
  auto first = imap_connect(config(), options());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::uint32_t before = first->uid_validity();
  EXPECT_NE(before, 0U);
  ASSERT_TRUE(first->logout().has_value());

  // Dovecot numbers a new UID list by the clock's second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The uidlist file holds the UIDVALIDITY and the UID of each mail, and the index files carry
  // that state too, so both kinds are removed. The walk does not enter subdirectories, so the
  // mails stay in place and five are still unseen at the end.
  for (const auto& entry : std::filesystem::directory_iterator(server().maildir())) {
    const std::string name = entry.path().filename().string();
    if (name == "dovecot-uidlist" || name.starts_with("dovecot.index")) {
      std::filesystem::remove(entry.path());
    }
  }
  auto second = imap_connect(config(), options());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(second->uid_validity(), before);

  // UIDs of the old numbering are not marked under the new one.
  const std::uint32_t old_uid[] = {1};
  // The call passes the UIDVALIDITY under which the UID was learned. It has to fail as a whole,
  // since UID 1 may now belong to a different mail; the unseen count of five confirms that no flag
  // was set.
  auto marked = mark_mail_seen(config(), before, old_uid, options());
  ASSERT_FALSE(marked.has_value());
  EXPECT_EQ(marked.error().kind, MailboxErrorKind::store);
  EXPECT_EQ(unseen().size(), 5U);
}

TEST_F(ImapDovecot, MailOverTheSizeCapComesWithItsHeadersOnlyAndStaysUnseen) {
  server().deliver("1.factuur", testing::factuur_pdf_mail());
  server().deliver("2.kassabon", testing::kassabon_jpg_mail());
  ImapOptions small = options();
  small.max_mail_bytes = testing::kassabon_jpg_mail().size() + 10;  // the invoice is larger
  // The capture has to exist before the fetch, whose warning is checked below.
  const testing::LogCapture log("warn");
  auto batch = fetch_unseen_mail(config(), MailFilterSet{}, small);
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  // A mail over the cap shows up in two places: in mails, with over_size_cap set and no
  // attachments, and by its UID in too_large. The loop checks that the two agree for both mails.
  ASSERT_EQ(batch->mails.size(), 2U);
  ASSERT_EQ(batch->too_large.size(), 1U);
  for (const FetchedMail& mail : batch->mails) {
    SCOPED_TRACE(mail.subject);
    EXPECT_EQ(mail.over_size_cap, mail.uid == batch->too_large[0]);
    if (!mail.over_size_cap) {
      EXPECT_EQ(mail.subject, "kassabon bouwmarkt");
      continue;
    }
    EXPECT_EQ(mail.subject, "Factuur 2025-0412 \u2013 Bouwcentrum Noord");
    EXPECT_FALSE(mail.sender.empty());
    EXPECT_EQ(mail.received_at, "2025-04-01T08:00:00+00:00");
    EXPECT_TRUE(mail.attachments.empty());
  }
  EXPECT_TRUE(log.contains(fmt::format("UID {} is larger than the cap", batch->too_large[0])));
  EXPECT_EQ(unseen().size(), 2U);
}

TEST_F(ImapDovecot, EmptyFolderAndWhitelistWithoutFiltersGiveNothing) {
  // An empty folder is a success without mails, not an error.
  auto empty = fetch_unseen_mail(config(), MailFilterSet{}, options());
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->mails.empty());

  deliver_receipts();
  // The second value turns on whitelist mode. With no filter to match, even the two receipts are
  // passed over, and they stay unseen.
  auto whitelist = fetch_unseen_mail(config(), MailFilterSet{{}, true}, options());
  ASSERT_TRUE(whitelist.has_value());
  EXPECT_TRUE(whitelist->mails.empty());
  EXPECT_EQ(unseen().size(), 5U);
}

TEST_F(ImapDovecot, SignInAndFolderFailures) {
  MailboxConfig wrong = config();
  wrong.password = "verkeerd";
  auto login = imap_test_connection(wrong, options());
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().kind, MailboxErrorKind::login);
  // The prefix tells who refused: "no response: " is the server's answer to LOGIN, while
  // "validate: " below comes from the client's own check of the text.
  EXPECT_TRUE(login.error().detail.starts_with("no response: ")) << login.error().detail;

  MailboxConfig newline = config();
  // Sent as it stands, the line break would end the LOGIN line and the server would read "A0002
  // LOGOUT" as a command of its own.
  newline.password = "geheim\nA0002 LOGOUT";
  auto refused = imap_test_connection(newline, options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, MailboxErrorKind::login);
  EXPECT_TRUE(refused.error().detail.starts_with("validate: ")) << refused.error().detail;

  MailboxConfig folder = config();
  folder.folder = "Bonnetjes";
  auto select = imap_test_connection(folder, options());
  ASSERT_FALSE(select.has_value());
  // The sign-in data is right here, so the failure belongs to the folder step and not to the
  // login.
  EXPECT_TRUE(select.error().message().starts_with("IMAP folder select failed: "));

  // The unchanged configuration connects, so each failure above comes from the one field that was
  // altered.
  EXPECT_TRUE(imap_test_connection(config(), options()).has_value());
}

TEST_F(ImapDovecot, CertificateMustMatchTheHostAndATrustedRoot) {
  MailboxConfig by_address = config();
  by_address.host = "127.0.0.1";  // the certificate names only "localhost"
  // The test CA is still trusted in this case, which leaves the host name as the only mismatch.
  auto wrong_host = imap_test_connection(by_address, options());
  ASSERT_FALSE(wrong_host.has_value());
  EXPECT_EQ(wrong_host.error().kind, MailboxErrorKind::connection);
  EXPECT_TRUE(wrong_host.error().detail.starts_with("TLS: ")) << wrong_host.error().detail;

  ImapOptions system_roots = options();
  // Now the name matches, but without the test CA the chain leads to no root that the client
  // knows.
  system_roots.test_ca_file.clear();
  auto untrusted = imap_test_connection(config(), system_roots);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().detail.starts_with("TLS: ")) << untrusted.error().detail;
}

TEST(ImapClient, PlainTextIsRefusedWithoutConnecting) {
  MailboxConfig config;
  config.host = "localhost";
  config.port = 1;
  config.use_tls = false;
  auto result = imap_test_connection(config);
  ASSERT_FALSE(result.has_value());
  // The message names the TLS rule and not a TCP failure, so use_tls is checked before the port
  // matters.
  EXPECT_EQ(result.error().message(), "IMAP connection failed: error.mailbox.tls_required");
}

TEST(ImapClient, UnknownHostIsATcpFailure) {
  MailboxConfig config;
  // The top-level name .invalid is reserved and not in public DNS, so the lookup fails on any
  // normal network.
  config.host = "geen-server.invalid";
  auto result = imap_test_connection(config);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().detail, "TCP: could not resolve to any address");
}

TEST(ImapClient, SilentServerFailsAfterTheTimeOut) {
  // Accepts connections (the kernel does) but never says a word.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the kernel picks a free one; getsockname() below reads it back
  // for the client.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  MailboxConfig config;
  config.host = "127.0.0.1";
  config.port = ntohs(address.sin_port);
  ImapOptions options;
  options.timeout = std::chrono::milliseconds(300);
  auto result = imap_test_connection(config, options);
  ::close(listener);
  // The checks wait until the listener is closed, because a failing ASSERT returns at once and
  // would leave the descriptor open.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, MailboxErrorKind::connection);
  EXPECT_NE(result.error().detail.find("timed out"), std::string::npos) << result.error().detail;
}

TEST(ImapClient, QuotedStringsEscapeAndRefuseLineBreaks) {
  // A backslash goes before each quote and each backslash, and the whole is put in quotes:
  // ge"heim\wacht becomes "ge\"heim\\wacht".
  EXPECT_EQ(imap_quote("ge\"heim\\wacht").value(), "\"ge\\\"heim\\\\wacht\"");
  // An IMAP quoted string cannot hold CR or LF, so these are refused, and the message shows them
  // as visible escapes.
  EXPECT_EQ(imap_quote("a\nb").error(), "validate: invalid character in input: '\\n'");
  EXPECT_EQ(imap_quote("a\rb").error(), "validate: invalid character in input: '\\r'");
}

}  // namespace
}  // namespace tallvane::mailbox
