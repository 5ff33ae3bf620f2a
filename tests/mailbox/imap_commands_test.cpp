/*
 * Runs the mailbox client against a scripted IMAP server and checks both what the client returns
 * and the exact commands it sent. Each test builds a server from fake_mailbox_script, derives the
 * configuration and options from that server, makes one client call and then reads the recorded
 * commands. The script fixes sign-in, SELECT and search, so the tests differ only in how the fetch
 * or the store is answered.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>

#include "imap_fake_server.hpp"
#include "mailbox/imap_client.hpp"
#include "mime_samples.hpp"
#include "support/log_capture.hpp"

namespace tallvane::mailbox {
namespace {

using testing::FakeImapServer;

// The password holds a quote and a backslash on purpose: both must be escaped in the quoted string
// of LOGIN. The port comes from the running server, so the configuration belongs to that one
// instance.
MailboxConfig fake_imap_config(const FakeImapServer& server) {
  MailboxConfig config;
  config.host = "localhost";
  config.port = server.port();
  config.username = "ontvangst";
  config.password = "ge\"heim\\wacht";
  return config;
}

ImapOptions fake_imap_options(const FakeImapServer& server) {
  ImapOptions options;
  options.timeout = std::chrono::seconds(10);
  options.test_ca_file = server.ca_file();
  return options;
}

// Builds one untagged FETCH answer with the mail as a literal. The tripled braces print the byte
// count in braces, as in {120}; the client reads exactly that many bytes, so the count must be the
// size of the mail.
std::string fake_fetch_item(unsigned seq, unsigned uid, const std::string& mail) {
  return fmt::format("* {} FETCH (UID {} BODY[]<0> {{{}}}\r\n{})\r\n", seq, uid, mail.size(), mail);
}

// Answers sign-in, SELECT (UIDVALIDITY 77), the search (UIDs 5, 9, 12) and
// LOGOUT; `on_fetch` answers the fetch and `on_store` the store.
FakeImapServer::Script fake_mailbox_script(
    std::function<std::optional<std::string>(const std::string&)> on_fetch,
    std::function<std::optional<std::string>(const std::string&)> on_store = nullptr) {
  // Every final line repeats the tag of the command, which is how the client pairs an answer with
  // its request. The callbacks are captured by value, because the script outlives this call.
  return [on_fetch, on_store](const std::string& tag,
                              const std::string& command) -> std::optional<std::string> {
    if (command.starts_with("LOGIN ")) return tag + " OK Logged in\r\n";
    if (command.starts_with("SELECT ")) {
      return "* 3 EXISTS\r\n* OK [UIDVALIDITY 77] UIDs valid\r\n" + tag +
             " OK [READ-WRITE] Select completed\r\n";
    }
    if (command == "UID SEARCH UNSEEN") return "* SEARCH 5 9 12\r\n" + tag + " OK Search done\r\n";
    if (command.starts_with("UID FETCH ")) return on_fetch(tag);
    // Without an on_store callback a store falls through to BAD, as does any command not listed
    // here.
    if (command.starts_with("UID STORE ") && on_store) return on_store(tag);
    if (command == "LOGOUT") return "* BYE bye\r\n" + tag + " OK Logout completed\r\n";
    return tag + " BAD unexpected\r\n";
  };
}

TEST(ImapCommands, FetchSendsPeekForTheWholeUidSetAndMarksNothing) {
  // Captures from the trace level up, so that the password check at the end also covers the most
  // detailed messages.
  const testing::LogCapture log("trace");
  FakeImapServer server(fake_mailbox_script([](const std::string& tag) {
    return fake_fetch_item(1, 5, testing::factuur_pdf_mail()) +
           fake_fetch_item(2, 9, testing::text_only_mail()) + "* 3 FETCH (FLAGS ())\r\n" + tag +
           " OK Fetch completed\r\n";
  }));
  auto batch =
      fetch_unseen_mail(fake_imap_config(server), MailFilterSet{}, fake_imap_options(server));
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  EXPECT_EQ(batch->uid_validity, 77U);
  // Three messages were found but one is handed over: the text-only mail with UID 9 is left out,
  // and the third answer carries flags without a UID or body.
  ASSERT_EQ(batch->mails.size(), 1U);
  EXPECT_EQ(batch->mails[0].uid, 5U);

  const std::vector<std::string> commands = server.commands();
  const ImapOptions defaults;
  const std::vector<std::string> expected = {
      "LOGIN \"ontvangst\" \"ge\\\"heim\\\\wacht\"",
      "SELECT \"INBOX\"",
      "UID SEARCH UNSEEN",
      fmt::format("UID FETCH 5,9,12 (UID BODY.PEEK[]<0.{}>)", defaults.max_mail_bytes + 1),
      "LOGOUT",
  };
  EXPECT_EQ(commands, expected);
  // This part of the password has no escaped characters, so it would be found in both the plain
  // and the escaped form.
  EXPECT_FALSE(log.contains("heim")) << log.text();  // the password is never logged
}

TEST(ImapCommands, StreamedFetchHandsOverEachMailAndStopsWhenTheSinkSaysSo) {
  struct Case {
    std::size_t accept;  // the sink says stop at this mail (0: never)
    std::vector<std::uint32_t> handed;
    bool stopped;
  };
  const Case cases[] = {{1, {5}, true}, {2, {5, 9}, true}, {0, {5, 9, 12}, false}};
  for (const Case& c : cases) {
    FakeImapServer server(fake_mailbox_script([](const std::string& tag) {
      return fake_fetch_item(1, 5, testing::factuur_pdf_mail()) +
             fake_fetch_item(2, 9, testing::kassabon_jpg_mail()) +
             fake_fetch_item(3, 12, testing::factuur_pdf_mail()) + tag + " OK Fetch completed\r\n";
    }));
    std::vector<std::uint32_t> handed;
    auto streamed =
        stream_unseen_mail(fake_imap_config(server), MailFilterSet{}, fake_imap_options(server),
                           [&](std::uint32_t uid_validity, FetchedMail&& mail) {
                             EXPECT_EQ(uid_validity, 77U);
                             handed.push_back(mail.uid);
                             // True asks for the next mail. With accept 2 the sizes 1 and 2 give
                             // true and then false, so UIDs 5 and 9 are handed over; 0 never
                             // matches, because the size is at least 1 by now.
                             return handed.size() != c.accept;
                           });
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
    EXPECT_EQ(handed, c.handed) << c.accept;
    EXPECT_EQ(streamed->stopped, c.stopped) << c.accept;
    EXPECT_EQ(streamed->uid_validity, 77U);
    const std::vector<std::string> commands = server.commands();
    // Handing over a mail does not mark it as seen, whether or not the sink stopped; marking is a
    // separate call.
    for (const std::string& command : commands) {
      EXPECT_FALSE(command.starts_with("UID STORE")) << command;
    }
    // A stopped fetch drops the connection in the middle of the answer.
    EXPECT_EQ(!commands.empty() && commands.back() == "LOGOUT", !c.stopped) << c.accept;
  }
}

TEST(ImapCommands, FetchBrokenOffHalfWayFailsAndMarksNothing) {
  FakeImapServer server(fake_mailbox_script([](const std::string&) -> std::optional<std::string> {
    // One whole mail, then a literal cut short and the connection gone.
    return fake_fetch_item(1, 5, testing::factuur_pdf_mail()) +
           "* 2 FETCH (UID 9 BODY[]<0> {5000}\r\nFrom: a@b.nl\r\n" + FakeImapServer::kCloseAfter;
  }));
  auto batch =
      fetch_unseen_mail(fake_imap_config(server), MailFilterSet{}, fake_imap_options(server));
  // The first mail arrived whole, yet the call returns an error and no partial batch.
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().kind, MailboxErrorKind::fetch);
  EXPECT_EQ(batch.error().message(), "IMAP fetch failed: connection lost");
  for (const std::string& command : server.commands()) {
    EXPECT_FALSE(command.starts_with("UID STORE")) << command;
    // With the connection gone there is nothing left to sign out from.
    EXPECT_NE(command, "LOGOUT");
  }
}

TEST(ImapCommands, MarkSeenSendsOneStoreAndReportsARefusal) {
  FakeImapServer accepted(fake_mailbox_script(
      [](const std::string& tag) { return tag + " OK\r\n"; },
      [](const std::string& tag) { return "* 1 FETCH (FLAGS (\\Seen))\r\n" + tag + " OK\r\n"; }));
  const std::uint32_t uids[] = {5, 12};
  // The 77 equals the UIDVALIDITY that the script reports on SELECT; UIDs identify messages only
  // together with that value.
  auto marked = mark_mail_seen(fake_imap_config(accepted), 77, uids, fake_imap_options(accepted));
  ASSERT_TRUE(marked.has_value()) << marked.error().message();
  const auto sent = accepted.commands();
  // Both UIDs travel in a single command, and +FLAGS adds \Seen while leaving other flags in
  // place.
  EXPECT_NE(std::find(sent.begin(), sent.end(), "UID STORE 5,12 +FLAGS (\\Seen)"), sent.end());

  FakeImapServer refusing(fake_mailbox_script(
      [](const std::string& tag) { return tag + " OK\r\n"; },
      [](const std::string& tag) { return tag + " NO [CANNOT] mailbox is read-only\r\n"; }));
  auto refused = mark_mail_seen(fake_imap_config(refusing), 77, uids, fake_imap_options(refusing));
  ASSERT_FALSE(refused.has_value());
  // The server's text after NO, including the bracketed code, is carried into the message.
  EXPECT_EQ(refused.error().message(),
            "IMAP store failed: no response: [CANNOT] mailbox is read-only");
}

}  // namespace
}  // namespace tallvane::mailbox
