// Phone captures as stored: the three rows with the capture's hints and its
// audit entry, uids kept apart within one millisecond, and how an optional
// hint reads in the audit details.
#include <gtest/gtest.h>

#include "documents/mobile_capture.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::documents {
namespace {

// Checks how absent and odd hints are rendered, then stores one capture twice under the same fixed
// timestamp and reads the rows back with SQL. The returned message id links the checks, being the
// key for the mailbox, attachment, capture and audit rows.
TEST(MobileCaptureTextTest, OptionalHintsReadLikeDebugOutput) {
  // A quote, a backslash, a newline and byte 1 go in; the first three come out as short escapes,
  // the control byte as a hex escape in braces.
  EXPECT_EQ(debug_optional_text(std::string("a\"b\\c\n\x01")), "Some(\"a\\\"b\\\\c\\n\\u{1}\")");
  EXPECT_EQ(debug_optional_text(std::nullopt), "None");
}

class MobileCaptureStoreTest : public tallvane::testing::LedgerDbTest {};

TEST_F(MobileCaptureStoreTest, CapturesInOneMillisecondGetTheirOwnUids) {
  const core::Timestamp now = *core::Timestamp::from_unix_millis(1'700'000'000'000);
  MobileCapture capture;
  capture.file = "%PDF-1.4 receipt";
  capture.amount = "12,50";
  capture.category = "eten";
  auto first = store_mobile_capture(db(), "default", capture, std::string("u1"), now);
  // Reuses the same now, so the uid taken from the clock collides and has to move on by one, to
  // 1700000000001.
  auto second = store_mobile_capture(db(), "default", capture, std::nullopt, now);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(text("SELECT imap_uid FROM mailbox_messages WHERE id = ?1", {*first}), "1700000000000");
  EXPECT_EQ(text("SELECT imap_uid FROM mailbox_messages WHERE id = ?1", {*second}),
            "1700000000001");
  EXPECT_EQ(text("SELECT sender || '|' || subject || '|' || status FROM mailbox_messages "
                 "WHERE id = ?1",
                 {*second}),
            "mobile|Mobile capture 12,50 EUR (eten)|pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments WHERE message_id = ?1 AND "
                  "filename = 'bon.jpg'",
                  {*first}),
            1);
  EXPECT_EQ(text("SELECT captured_by FROM mobile_captures WHERE mailbox_message_id = ?1", {*first}),
            "u1");
  // The 16 bytes are the length of "%PDF-1.4 receipt": 8 for the marker, 1 space, 7 for the word.
  // Changing the file text changes this string.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'mobile_capture' AND "
                  "entity_id = ?1 AND details = ?2",
                  {std::to_string(*second),
                   "amount=Some(\"12,50\") category=Some(\"eten\") "
                   "bytes=16"}),
            1);
}

}  // namespace
}  // namespace tallvane::documents
