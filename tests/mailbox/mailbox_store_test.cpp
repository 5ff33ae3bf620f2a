// The stored inbox: filters kept per company (another company's filter is not
// found), the message list by status with the IMAP uid taken from its key,
// attachments read only through their company, and dismissal.
#include <gtest/gtest.h>

#include "mailbox/mailbox_store.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::mailbox {
namespace {

// Tests work with two companies: "default", which they use without adding it, and "acme", added
// here as the outsider whose calls must find nothing.
class MailboxStoreTest : public tallvane::testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    add_company("acme", "Acme BV");
  }
  // Writes the row straight into the table, so a test can choose the stored uid, status and date
  // itself. The uid goes in as given, which means a caller that wants a packed key must build it
  // first. attachment_count is set to 1 even when no attachment row follows. The returned rowid
  // serves as the message id.
  std::int64_t message(std::string_view company, std::int64_t uid, std::int64_t validity,
                       std::string_view status, std::string_view received) {
    exec(
        "INSERT INTO mailbox_messages (company_id, imap_uid, imap_uid_validity, folder, sender, "
        "subject, received_at, attachment_count, status) VALUES (?1, ?2, ?3, 'INBOX', 's', "
        "'subject', ?4, 1, ?5)",
        {std::string(company), uid, validity, std::string(received), std::string(status)});
    return db().last_insert_rowid();
  }
};

TEST_F(MailboxStoreTest, FiltersStayInTheirCompany) {
  MailboxFilter filter;
  filter.name = "bonnen";
  filter.sender_pattern = "";
  filter.subject_pattern = "bon";
  filter.require_attachment = "yes";
  auto id = create_mailbox_filter(db(), "default", filter);
  ASSERT_TRUE(id);
  auto listed = list_mailbox_filters(db(), "default");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().sender_pattern, std::nullopt) << "an empty pattern is stored as none";
  EXPECT_EQ(listed->front().subject_pattern, "bon");
  EXPECT_TRUE(list_mailbox_filters(db(), "acme")->empty());

  // The same filter object, now with its id, goes first through the wrong company and then through
  // its own. Only the second call may change the row.
  filter.id = *id;
  filter.name = "anders";
  const auto other = update_mailbox_filter(db(), "acme", filter);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, storage::DomainError::Kind::NotFound);
  EXPECT_FALSE(delete_mailbox_filter(db(), "acme", *id));
  EXPECT_TRUE(update_mailbox_filter(db(), "default", filter));
  EXPECT_EQ(list_mailbox_filters(db(), "default")->front().name, "anders");
  EXPECT_TRUE(delete_mailbox_filter(db(), "default", *id));
  // The row is gone after the first delete, so repeating it fails rather than passing silently.
  EXPECT_FALSE(delete_mailbox_filter(db(), "default", *id));

  EXPECT_TRUE(check_attachment_requirement("no"));
  EXPECT_EQ(check_attachment_requirement("maybe").error().message, "error.invalid_attachment_req");
}

TEST_F(MailboxStoreTest, MessagesByStatusAndTheirAttachments) {
  // The key holds 7 in its upper 32 bits and 42 in its lower 32: 7 * 4294967296 + 42 =
  // 30064771114. Listing must give back 42.
  const std::int64_t older =
      message("default", (std::int64_t{7} << 32) | 42, 7, "pending", "2024-03-01T10:00:00Z");
  // This number does not fit in 32 bits and its validity is 0. Cutting it to the lower half would
  // change it, so it must come back whole.
  const std::int64_t newer =
      message("default", 1'700'000'000'000, 0, "processed", "2024-03-02T10:00:00Z");
  // Pending and newest of all, this row would show up in both lists below if the company were not
  // part of the query.
  message("acme", 1, 1, "pending", "2024-03-03T10:00:00Z");
  exec(
      "INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) "
      "VALUES (?1, 'bon.pdf', 'application/pdf', ?2)",
      {older, storage::Blob{"%PDF-1.4"}});
  // Must be read before any other insert, because last_insert_rowid gives the latest row on the
  // connection.
  const std::int64_t attachment = db().last_insert_rowid();

  auto pending = list_mailbox_messages(db(), "default", "pending");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().imap_uid, 42) << "the UID without its UIDVALIDITY half";
  auto all = list_mailbox_messages(db(), "default", "all");
  ASSERT_EQ(all->size(), 2u);
  // The newest received_at comes first: 2 March before 1 March.
  EXPECT_EQ(all->front().id, newer);
  EXPECT_EQ(all->front().imap_uid, 1'700'000'000'000) << "a capture's number as stored";

  auto read = read_mailbox_attachment(db(), "default", attachment);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, "%PDF-1.4");
  EXPECT_FALSE(read_mailbox_attachment(db(), "acme", attachment));
  auto files = mailbox_message_files(db(), "default", older);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->front(), std::make_pair(std::string("bon.pdf"), std::string("%PDF-1.4")));
  EXPECT_FALSE(mailbox_message_files(db(), "acme", older));

  // The refused call comes before the accepted one, while the message is still pending and could
  // be dismissed.
  EXPECT_FALSE(dismiss_mailbox_message(db(), "acme", older));
  ASSERT_TRUE(dismiss_mailbox_message(db(), "default", older));
  EXPECT_TRUE(list_mailbox_messages(db(), "default", "pending")->empty());
  // Failing a message moves it from "processed" to "error" and keeps the given text with it.
  ASSERT_TRUE(fail_mailbox_message(db(), "default", newer, "dienst weg"));
  EXPECT_EQ(list_mailbox_messages(db(), "default", "error")->front().error_message, "dienst weg");
}

}  // namespace
}  // namespace tallvane::mailbox
