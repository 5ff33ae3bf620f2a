/*
 * Checks whole mailbox polls, from the mail server to the database: which mails become rows, which
 * are marked seen and what remains for a later poll after a failure. The MailboxPoll fixture gives
 * a test its own database copy, three companies and a Dovecot server; the test writes settings
 * with configure(), polls, and compares stored() with unseen_count(). These two belong together,
 * because a mail marked seen without a row would be missed by later polls. The broken fetch uses
 * the scripted server instead, as it needs an answer that stops midway.
 */
#include "mailbox/mailbox_poll.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imap_fake_server.hpp"
#include "mime_samples.hpp"
#include "storage/companies.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "support/dovecot_server.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::mailbox {
namespace {

// The stored password as it stands: these tests have no sealed secrets.
std::string mailbox_test_secret(storage::Pool& pool, std::string_view company,
                                std::string_view key) {
  // A password that was never set reads as an empty one, and the poll takes that as a mailbox that
  // is not configured.
  return storage::company_setting_get(pool, company, key, "");
}

// The database and the first server live as long as one test, so rows, settings and seen flags do
// not carry over to the next.
class MailboxPoll : public ::testing::Test {
 protected:
  // The database file must be in place before the pool opens it, and the companies are added
  // before a test writes settings for them. After a skip or a fatal failure here googletest does
  // not run the test body, so the tests can use pool_ and first_ without a null check.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the Dovecot tests run as root";
    ASSERT_TRUE(testing::copy_migrated_database(dir_.path() / "poll.db"));
    auto pool = storage::Pool::open(storage::PoolOptions{.path = dir_.path() / "poll.db"});
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    pool_ = *pool;
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    for (const char* company : {"default", "acme", "beta"}) {
      ASSERT_TRUE(storage::ensure_company(**conn, company, company).has_value());
    }
    first_ = std::make_unique<testing::DovecotServer>();
  }

  // Replaces a value that is already there, so a test can call configure() and then change a
  // single key. A failing ASSERT returns from this helper only; the calling test carries on.
  void set(std::string_view company, std::string_view key, std::string_view value) {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    auto done = (*conn)->execute(
        "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES (?1, ?2, ?3)",
        {std::string(company), std::string(key), std::string(value)});
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  // Does not set mailbox_enabled: poll_mailbox() works without it, while poll_all_mailboxes()
  // takes only companies where it is "true".
  void configure(std::string_view company, const testing::DovecotServer& server) {
    set(company, "mailbox_imap_host", "localhost");
    set(company, "mailbox_imap_port", std::to_string(server.port()));
    set(company, "mailbox_imap_username", testing::DovecotServer::kUser);
    set(company, "mailbox_imap_password", testing::DovecotServer::kPassword);
  }
  ImapOptions options(const std::filesystem::path& ca) const {
    ImapOptions o;
    o.timeout = std::chrono::seconds(10);
    o.test_ca_file = ca;
    return o;
  }
  ImapOptions options() const { return options(first_->ca_file()); }
  // The column text goes straight into the SQL, so it may also be an expression, as in the UID
  // test below. Values come back as text, numbers included, in the order in which the rows were
  // added.
  std::vector<std::string> stored(std::string_view company, std::string_view column) {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn.has_value());
    auto rows = (*conn)->query(std::string("SELECT ") + std::string(column) +
                                   " FROM mailbox_messages WHERE company_id = ?1 ORDER BY id",
                               {std::string(company)});
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    for (const storage::Row& row : rows.value_or(std::vector<storage::Row>{})) {
      out.push_back(row.str(0));
    }
    return out;
  }
  // Signs in with the server's own account and not with a company's settings, so the count also
  // works where the mailbox is unconfigured or its stored password is wrong. A failed connection
  // is recorded as a test failure and returns 0.
  std::size_t unseen_count(const testing::DovecotServer& server) const {
    MailboxConfig c;
    c.host = "localhost";
    c.port = server.port();
    c.username = testing::DovecotServer::kUser;
    c.password = testing::DovecotServer::kPassword;
    auto session = imap_connect(c, options(server.ca_file()));
    EXPECT_TRUE(session.has_value());
    if (!session) return 0;
    auto uids = session->search_unseen();
    EXPECT_TRUE(uids.has_value());
    return uids ? uids->size() : 0;
  }
  storage::Result<nlohmann::ordered_json> poll(std::string_view company) {
    return poll_mailbox(*pool_, company, mailbox_test_secret, options());
  }

  testing::TempDir dir_;
  std::shared_ptr<storage::Pool> pool_;
  std::unique_ptr<testing::DovecotServer> first_;
};

TEST_F(MailboxPoll, StoresTheReceiptsInUtcAndMarksOnlyThoseSeen) {
  first_->deliver("1.factuur", testing::factuur_pdf_mail());
  first_->deliver("2.kassabon", testing::kassabon_jpg_mail());
  first_->deliver("3.tekst", testing::text_only_mail());
  first_->deliver("4.exe", testing::disguised_exe_mail());
  configure("acme", *first_);

  auto result = poll("acme");
  ASSERT_TRUE(result.has_value()) << result.error().message << first_->log();
  // Of the four mails two hold a receipt, and only those count as fetched; the others do not
  // appear as skipped either. The comparison covers the whole JSON text, so the order of the keys
  // matters too.
  EXPECT_EQ(result->dump(), R"({"status":"ok","fetched":2,"saved":2,"skipped":0})");
  EXPECT_EQ(stored("acme", "subject"),
            (std::vector<std::string>{"Factuur 2025-0412 \u2013 Bouwcentrum Noord",
                                      "kassabon bouwmarkt"}));
  // The +0200 Date header is kept as UTC.
  EXPECT_EQ(stored("acme", "received_at"),
            (std::vector<std::string>{"2025-04-01T08:00:00+00:00", "2025-04-02T17:45:10+00:00"}));
  EXPECT_EQ(stored("acme", "status"), (std::vector<std::string>{"pending", "pending"}));
  {
    // The block ends the life of conn, so the test does not hold on to a connection while it polls
    // again.
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    auto rows = (*conn)->query(
        "SELECT a.filename, a.bytes FROM mailbox_attachments a "
        "JOIN mailbox_messages m ON m.id = a.message_id WHERE m.company_id = 'acme' ORDER BY a.id");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2U);
    EXPECT_EQ((*rows)[0].str(0), "factuur-2025-0412.pdf");
    // get_if gives null when the column came back as another type, such as text, so this also
    // checks that the bytes were stored as a blob.
    const auto* pdf = std::get_if<storage::Blob>(&(*rows)[0].values().at(1));
    ASSERT_NE(pdf, nullptr);
    EXPECT_EQ(pdf->bytes, testing::kFactuurPdf);
  }
  // The two stored mails are seen; the two that were not kept stay unseen.
  EXPECT_EQ(unseen_count(*first_), 2U);

  auto again = poll("acme");
  ASSERT_TRUE(again.has_value());
  // The two mails without a receipt are still unseen and are looked at again, yet they add nothing
  // to the counts.
  EXPECT_EQ(again->dump(), R"({"status":"ok","fetched":0,"saved":0,"skipped":0})");
  EXPECT_TRUE(stored("default", "id").empty());
}

TEST_F(MailboxPoll, AFailedStoreLeavesTheRestUnseenForTheNextPoll) {
  first_->deliver("1.factuur", testing::factuur_pdf_mail());
  first_->deliver("2.kassabon", testing::kassabon_jpg_mail());
  configure("acme", *first_);
  {
    // The trigger stops only the attachment insert of the kassabon, not the insert of its message
    // row. Nothing of that mail may remain afterwards, which holds only if the message row is
    // undone along with the attachment.
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)
                    ->exec_script("CREATE TRIGGER test_full_disk BEFORE INSERT ON "
                                  "mailbox_attachments WHEN NEW.filename = 'kassabon.jpg' "
                                  "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;")
                    .has_value());
  }
  auto failed = poll("acme");
  ASSERT_FALSE(failed.has_value());
  // The database's own message has to reach the caller through the poll's error.
  EXPECT_NE(failed.error().message.find("disk is full"), std::string::npos);
  // The factuur is stored and seen; nothing of the kassabon is left behind.
  EXPECT_EQ(stored("acme", "subject").size(), 1U);
  EXPECT_EQ(unseen_count(*first_), 1U);
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->exec_script("DROP TRIGGER test_full_disk").has_value());
    auto attachments = (*conn)->query_one("SELECT count(*) FROM mailbox_attachments");
    // Two layers are checked: whether the query ran, and whether it gave a row.
    ASSERT_TRUE(attachments.has_value() && attachments->has_value());
    // This one row is the PDF of the factuur, which was stored before the failure.
    EXPECT_EQ((*attachments)->int64(0), 1);
  }
  auto next = poll("acme");
  ASSERT_TRUE(next.has_value()) << next.error().message;
  // The factuur was marked seen in spite of the failed poll, so only the kassabon is fetched now.
  EXPECT_EQ(next->dump(), R"({"status":"ok","fetched":1,"saved":1,"skipped":0})");
  EXPECT_EQ(stored("acme", "subject"),
            (std::vector<std::string>{"Factuur 2025-0412 \u2013 Bouwcentrum Noord",
                                      "kassabon bouwmarkt"}));
  EXPECT_EQ(unseen_count(*first_), 0U);
}

TEST_F(MailboxPoll, ANewUidSpaceStoresNewMailWithAReusedUid) {
  first_->deliver("1.factuur", testing::factuur_pdf_mail());
  configure("acme", *first_);
  auto first = poll("acme");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ((*first)["saved"], 1);

  // The mail is gone and the UID list is lost: Dovecot starts a new UID space
  // (numbered by the clock's second) and gives the next mail UID 1 again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // A maildir keeps fresh mail in new and moves it to cur once a session has picked it up, so both
  // are emptied.
  for (const char* sub : {"cur", "new"}) {
    for (const auto& entry : std::filesystem::directory_iterator(first_->maildir() / sub)) {
      std::filesystem::remove(entry.path());
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(first_->maildir())) {
    const std::string name = entry.path().filename().string();
    if (name == "dovecot-uidlist" || name.starts_with("dovecot.index")) {
      std::filesystem::remove(entry.path());
    }
  }
  // Delivered only after the old list is gone, so that the numbering starts afresh with this mail.
  first_->deliver("2.kassabon", testing::kassabon_jpg_mail());
  auto second = poll("acme");
  ASSERT_TRUE(second.has_value()) << second.error().message << first_->log();
  // Had the UID alone been compared, this mail would pass for the stored factuur and count as
  // skipped.
  EXPECT_EQ(second->dump(), R"({"status":"ok","fetched":1,"saved":1,"skipped":0})");
  EXPECT_EQ(stored("acme", "subject").back(), "kassabon bouwmarkt");
  const std::vector<std::string> validities = stored("acme", "imap_uid_validity");
  ASSERT_EQ(validities.size(), 2U);
  EXPECT_NE(validities[0], validities[1]);
  // The same UID in both spaces: only the UIDVALIDITY tells the mails apart.
  const std::vector<std::string> uids = stored("acme", "imap_uid & 4294967295");
  ASSERT_EQ(uids.size(), 2U);
  EXPECT_EQ(uids[0], uids[1]);
  EXPECT_EQ(unseen_count(*first_), 0U);
}

TEST_F(MailboxPoll, OnlyTheCompanysOwnSettingsConfigureItsMailbox) {
  first_->deliver("1.factuur", testing::factuur_pdf_mail());
  configure("default", *first_);
  // The settings of "default" are complete and those of acme are absent: a company does not fall
  // back on them. An unconfigured mailbox is a successful result with the status "skipped", not an
  // error.
  auto result = poll("acme");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->dump(), R"({"status":"skipped","reason":"mailbox_not_configured"})");
  EXPECT_EQ(unseen_count(*first_), 1U);

  // A password missing: not configured, the server is not asked.
  configure("acme", *first_);
  set("acme", "mailbox_imap_password", "");
  auto no_password = poll("acme");
  ASSERT_TRUE(no_password.has_value());
  // An empty password counts the same as a missing one, although host, port and username are set.
  EXPECT_EQ((*no_password)["status"], "skipped");
  EXPECT_EQ(unseen_count(*first_), 1U);
}

TEST_F(MailboxPoll, ARefusedLoginIsAnImapStorageError) {
  first_->deliver("1.factuur", testing::factuur_pdf_mail());
  configure("acme", *first_);
  set("acme", "mailbox_imap_password", "verkeerd");
  auto result = poll("acme");
  ASSERT_FALSE(result.has_value());
  // A mailbox that is configured but refuses the sign-in is a real error, unlike the unconfigured
  // one, which is only skipped.
  EXPECT_EQ(result.error().kind, storage::DomainError::Kind::Storage);
  EXPECT_TRUE(result.error().message.starts_with("imap: ")) << result.error().message;
  EXPECT_TRUE(stored("acme", "id").empty());
}

TEST_F(MailboxPoll, WhitelistWithoutFiltersKeepsNothing) {
  first_->deliver("1.factuur", testing::factuur_pdf_mail());
  configure("acme", *first_);
  set("acme", "mailbox_filter_mode", "whitelist");
  auto result = poll("acme");
  ASSERT_TRUE(result.has_value());
  // The status is "ok" and not "skipped", because the mailbox is configured and was read; the
  // filter mode just let no mail through.
  EXPECT_EQ(result->dump(), R"({"status":"ok","fetched":0,"saved":0,"skipped":0})");
  EXPECT_EQ(unseen_count(*first_), 1U);
}

// A mail over the cap is recorded once, with its sender and subject, and is
// never downloaded again: not while it is seen, nor when its seen flag is lost.
TEST_F(MailboxPoll, AMailOverTheSizeCapIsRecordedOnceAndNotFetchedAgain) {
  first_->deliver("1.factuur", testing::factuur_pdf_mail());
  configure("acme", *first_);
  ImapOptions small = options();
  // Room for the invoice's headers, not for its PDF.
  small.max_mail_bytes = testing::kassabon_jpg_mail().size() + 10;
  ASSERT_GT(testing::factuur_pdf_mail().size(), small.max_mail_bytes);
  const std::string cap = std::to_string(small.max_mail_bytes);
  {
    testing::LogCapture log;
    // Called directly, because the poll() helper would use the fixture's options without the small
    // cap.
    auto result = poll_mailbox(*pool_, "acme", mailbox_test_secret, small);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // The mail counts as neither fetched nor saved, although it does get a row. The too_large key
    // appears here and is absent from the results of polls without such a mail.
    EXPECT_EQ(result->dump(), R"({"status":"ok","fetched":0,"saved":0,"skipped":0,"too_large":1})");
    EXPECT_TRUE(log.contains("is larger than the cap of " + cap + " bytes")) << log.text();
  }
  EXPECT_EQ(stored("acme", "subject"),
            std::vector<std::string>{"Factuur 2025-0412 \u2013 Bouwcentrum Noord"});
  EXPECT_EQ(stored("acme", "sender"), std::vector<std::string>{"facturen@bouwcentrum-noord.nl"});
  EXPECT_EQ(stored("acme", "received_at"), std::vector<std::string>{"2025-04-01T08:00:00+00:00"});
  // The status "error" sets this row apart from the "pending" receipts, and error_message gives
  // the reason together with the cap in force.
  EXPECT_EQ(stored("acme", "status"), std::vector<std::string>{"error"});
  EXPECT_EQ(stored("acme", "error_message"),
            std::vector<std::string>{"mail larger than " + cap +
                                     " bytes: left on the mail server, not read"});
  EXPECT_EQ(stored("acme", "attachment_count"), std::vector<std::string>{"0"});
  // The mail is marked seen even though its body was not read, because the row now stands for it.
  EXPECT_EQ(unseen_count(*first_), 0U);

  // The seen flag is lost (another client, a restored mailbox): the stored
  // row keeps the mail from being downloaded again.
  std::vector<std::filesystem::path> seen_files;
  // The paths are collected before the first rename, since changing names during the walk could
  // make the iterator miss an entry or return it twice.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(first_->maildir())) {
    if (entry.path().filename().string().find(":2,S") != std::string::npos) {
      seen_files.push_back(entry.path());
    }
  }
  for (const std::filesystem::path& file : seen_files) {
    const std::string name = file.filename().string();
    // Maildir keeps the flags in the file name after ":2,", where S means seen. A name such as
    // "x:2,S" becomes "x:2,", which is the same mail without flags.
    std::filesystem::rename(file, file.parent_path() / (name.substr(0, name.find(":2,S")) + ":2,"));
  }
  // Makes sure that the rename worked; otherwise the next poll would find nothing unseen and prove
  // nothing about the stored row.
  ASSERT_EQ(unseen_count(*first_), 1U);
  // The first capture ended with its block, so a warning found here could come only from this
  // second poll.
  testing::LogCapture log;
  auto again = poll_mailbox(*pool_, "acme", mailbox_test_secret, small);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // The mail is recognised by its row and counted as skipped. That too_large is absent shows that
  // it was not treated as a new mail over the cap.
  EXPECT_EQ(again->dump(), R"({"status":"ok","fetched":1,"saved":0,"skipped":1})");
  EXPECT_FALSE(log.contains("larger than the cap")) << log.text();
  EXPECT_EQ(stored("acme", "id").size(), 1U);
  // A skipped mail is marked seen again, so it does not return at every poll.
  EXPECT_EQ(unseen_count(*first_), 0U);
}

// The mails stored before a fetch breaks off stay stored: the next poll
// finds them in the database instead of losing them with the broken batch.
TEST(MailboxPollBrokenFetch, MailsStoredBeforeTheBreakAreKept) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::copy_migrated_database(dir.path() / "broken.db"));
  auto pool = storage::Pool::open(storage::PoolOptions{.path = dir.path() / "broken.db"});
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  {
    auto conn = (*pool)->acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(storage::ensure_company(**conn, "acme", "acme").has_value());
  }
  // The script answers each command on its own and keeps no state between them. A command that it
  // does not know gets BAD, so an unexpected step in the client shows up as an error.
  testing::FakeImapServer server(
      [](const std::string& tag, const std::string& command) -> std::optional<std::string> {
        if (command.starts_with("LOGIN ")) return tag + " OK Logged in\r\n";
        if (command.starts_with("SELECT ")) {
          return "* OK [UIDVALIDITY 77] UIDs valid\r\n" + tag + " OK Select completed\r\n";
        }
        if (command == "UID SEARCH UNSEEN") return "* SEARCH 5 9\r\n" + tag + " OK Search done\r\n";
        if (command.starts_with("UID FETCH ")) {
          const std::string mail = testing::factuur_pdf_mail();
          // The mail with UID 5 is complete. The one with UID 9 announces 5000 bytes but sends a
          // single header line before the connection closes, so the client is still waiting for
          // the rest of it when the session ends.
          return "* 1 FETCH (UID 5 BODY[]<0> {" + std::to_string(mail.size()) + "}\r\n" + mail +
                 ")\r\n* 2 FETCH (UID 9 BODY[]<0> {5000}\r\nFrom: a@b.nl\r\n" +
                 testing::FakeImapServer::kCloseAfter;
        }
        return tag + " BAD unexpected\r\n";
      });
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"mailbox_imap_host", "localhost"},
           {"mailbox_imap_port", std::to_string(server.port())},
           {"mailbox_imap_username", "ontvangst"},
           {"mailbox_imap_password", "geheim"}}) {
    auto conn = (*pool)->acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(
        (*conn)
            ->execute("INSERT INTO settings (company_id, key, value) VALUES ('acme', ?1, ?2)",
                      {key, value})
            .has_value());
  }
  ImapOptions options;
  // After the break, marking the stored mail needs a new connection. The kernel completes it but
  // serve() no longer accepts, so that attempt ends only when this time is up.
  options.timeout = std::chrono::seconds(2);  // the server takes no second connection
  options.test_ca_file = server.ca_file();

  const testing::LogCapture log("warn");
  auto result = poll_mailbox(**pool, "acme", mailbox_test_secret, options);
  ASSERT_FALSE(result.has_value());
  // The poll reports the broken fetch; the later failure to mark the mail goes to the log and does
  // not replace this error.
  EXPECT_EQ(result.error().message, "imap: IMAP fetch failed: connection lost");
  auto conn = (*pool)->acquire();
  ASSERT_TRUE(conn.has_value());
  auto rows = (*conn)->query("SELECT imap_uid, subject FROM mailbox_messages");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1U);
  // The stored number holds the UIDVALIDITY in the upper 32 bits and the UID in the lower 32. Here
  // 77 * 4294967296 + 5 = 330712481797, and masking with 4294967295 gives back the 5.
  EXPECT_EQ((*rows)[0].int64(0), (std::int64_t{77} << 32) | 5);
  EXPECT_EQ((*rows)[0].str(1), "Factuur 2025-0412 \u2013 Bouwcentrum Noord");
  // Marking it seen is tried (and here fails): only stored mail is ever marked.
  EXPECT_TRUE(log.contains("marking 1 mails seen failed")) << log.text();
}

TEST(MailboxSettings, PortAndPatternReading) {
  // One leading plus sign is accepted, a second is not.
  EXPECT_EQ(parse_mailbox_port("+143"), 143);
  EXPECT_EQ(parse_mailbox_port("143"), 143);
  for (const char* bad : {"", " ", "abc", "-143", "65536", "14 3", "++1"}) {
    // Whatever does not read as a port gives 993, the standard port for IMAP over TLS. 65536 is
    // one more than the largest port, and "14 3" must not be read as 14.
    EXPECT_EQ(parse_mailbox_port(bad), 993) << bad;
  }
}

TEST_F(MailboxPoll, SweepPollsEachEnabledCompanyWithItsOwnMailbox) {
  // A second server with its own mailbox, so that a mail stored under the wrong company would
  // show.
  testing::DovecotServer second;
  first_->deliver("1.factuur", testing::factuur_pdf_mail());
  second.deliver("1.kassabon", testing::kassabon_jpg_mail());
  configure("acme", *first_);
  configure("beta", second);
  ASSERT_TRUE(storage::ensure_company(**pool_->acquire(), "gamma", "gamma").has_value());
  ASSERT_TRUE(storage::ensure_company(**pool_->acquire(), "wat-als", "wat-als").has_value());
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    // wat-als gets complete settings and is switched on below, so only this flag keeps it out of
    // the sweep.
    ASSERT_TRUE(
        (*conn)->execute("UPDATE companies SET is_scenario = 1 WHERE id = 'wat-als'").has_value());
  }
  // gamma's sign-in fails; the scenario copy of acme receives nothing.
  configure("gamma", *first_);
  set("gamma", "mailbox_imap_password", "verkeerd");
  configure("wat-als", *first_);
  for (const char* company : {"acme", "beta", "gamma", "wat-als"}) {
    set(company, "mailbox_enabled", "true");
  }
  set("acme", "mailbox_poll_interval_minutes", "60");
  set("beta", "mailbox_poll_interval_minutes", "7");
  set("gamma", "mailbox_poll_interval_minutes", "abc");
  set("wat-als", "mailbox_poll_interval_minutes", "1");

  // Both test CAs, so one set of options trusts both servers.
  const std::filesystem::path bundle = dir_.write(
      "both-ca.crt", testing::read_file(first_->ca_file()) + testing::read_file(second.ca_file()));
  // The result is the shortest interval among the companies that take part: beta's 7 beats acme's
  // 60. The 1 of wat-als does not count, as a scenario is not polled, and gamma's "abc" does not
  // bring the result below 7.
  EXPECT_EQ(poll_all_mailboxes(*pool_, mailbox_test_secret, options(bundle)), 7);
  EXPECT_EQ(stored("acme", "subject"),
            (std::vector<std::string>{"Factuur 2025-0412 \u2013 Bouwcentrum Noord"}));
  EXPECT_EQ(stored("beta", "subject"), (std::vector<std::string>{"kassabon bouwmarkt"}));
  // gamma's refused sign-in leaves it without rows but does not stop the sweep, as acme and beta
  // have theirs.
  EXPECT_TRUE(stored("gamma", "id").empty());
  EXPECT_TRUE(stored("wat-als", "id").empty());
}

TEST_F(MailboxPoll, EnabledOnDefaultAlonePollsNoOtherCompany) {
  first_->deliver("1.factuur", testing::factuur_pdf_mail());
  configure("default", *first_);
  set("default", "mailbox_enabled", "true");
  set("default", "mailbox_poll_interval_minutes", "3");
  // Only exactly "true" switches a company on.
  configure("beta", *first_);
  set("beta", "mailbox_enabled", "TRUE");
  // The 3 is the interval of "default", the only company switched on. acme has no settings of its
  // own and does not take over the switch from "default".
  EXPECT_EQ(poll_all_mailboxes(*pool_, mailbox_test_secret, options()), 3);
  EXPECT_EQ(stored("default", "subject").size(), 1U);
  EXPECT_TRUE(stored("acme", "id").empty());
  EXPECT_TRUE(stored("beta", "id").empty());
}

}  // namespace
}  // namespace tallvane::mailbox
