// Phone captures through the real server: the rows in the mailbox queue with
// their defaults and hints, the sniffed file and the refusals, the 10 MiB
// boundary, one transaction for the three rows, two captures in one
// millisecond, and who may capture.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using Part = http::MultipartBody::Part;

// The first three bytes, FF D8 FF, are the signature of a JPEG, so the content matches a declared
// image/jpeg although no picture follows. With the nine characters of text the body is 13 bytes
// long.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body";
// Opens with the "%PDF-" signature. The same bytes serve as a good upload under application/pdf
// and as a mismatch under image/png.
const std::string kCapturedPdf = "%PDF-1.4 receipt";

// Runs a real server on a clock the tests set by hand. The clock's milliseconds come back as the
// stored message number and the received time, so both can be compared exactly.
class MobileCaptureTest : public ApiTest {
 protected:
  // The base fixture comes first because users, sessions and the server build on it. The clock is
  // set before start(), and 1'710'237'600'123 ms is 2024-03-12T10:00:00.123 UTC, the instant the
  // expected rows carry. The dereference relies on that value being a valid timestamp.
  void SetUp() override {
    ApiTest::SetUp();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("client", {{"default", "Klant"}}, {"default"});
    add_user("robot", {{"default", "Api"}}, {"default"});
    // Has no role at all, unlike the three users above, and stands for the caller who must be
    // refused.
    add_user("nobody", {}, {"default"});
    admin_ = add_session("boss");
    clock_.set(*core::Timestamp::from_unix_millis(1'710'237'600'123));
    start();
  }
  // Without headers the capture is sent as the administrator "boss". Headers passed in count when
  // they hold "authorization" or "x-session-id" and then replace the administrator's session
  // completely; a set with neither of the two is dropped, and the request still goes out as
  // "boss".
  http::ClientResponse capture(std::vector<Part> parts, http::Headers headers = {}) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/mobile-capture";
    request.headers = headers.get("authorization") ? headers : session_headers(admin_);
    if (headers.get("x-session-id")) request.headers = headers;
    request.body = http::MultipartBody{std::move(parts)};
    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. A
    // failed send is recorded here and the caller gets a default response, so the test goes on to
    // its own checks.
    auto r = http::Client().send(std::move(request));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.value_or(http::ClientResponse{});
  }
  // Counts the messages of every folder, not just MOBILE, so a row inserted by hand would be
  // counted too.
  std::int64_t stored() { return count("SELECT COUNT(*) FROM mailbox_messages"); }
  std::string admin_;
};

// The part has neither a file name nor a content type, and no hints come with it. What the reply
// and the rows contain beyond the bytes is therefore filled in by the server.
TEST_F(MobileCaptureTest, PhotoOnlyStoresTheDefaults) {
  auto r = capture({{"photo", kJpeg, std::nullopt, std::nullopt}});
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  EXPECT_EQ(body["status"], "saved");
  EXPECT_EQ(body["amount"], nullptr);
  EXPECT_EQ(body["currency"], "EUR");
  EXPECT_EQ(body["category"], nullptr);
  EXPECT_EQ(body["filename"], "bon.jpg");
  EXPECT_EQ(body["bytes"], kJpeg.size());
  const std::int64_t id = body["mailbox_message_id"];
  // The inner joins make this one query prove that the message, its attachment and its capture row
  // exist and are linked by the id from the reply. If one were missing, no row would come back.
  auto row = db().query_one(
      "SELECT m.imap_uid, m.folder, m.sender, m.subject, m.received_at, m.attachment_count, "
      "m.status, m.source, a.filename, a.content_type, a.bytes, c.currency, c.amount, "
      "c.captured_by FROM mailbox_messages m JOIN mailbox_attachments a ON a.message_id = m.id "
      "JOIN mobile_captures c ON c.mailbox_message_id = m.id WHERE m.id = ?1",
      {id});
  // The first test is for a query that ran, the second for a row that was found. Both must hold
  // before the double dereference below.
  ASSERT_TRUE(row && *row);
  const storage::Row& m = **row;
  EXPECT_EQ(m.int64(0), 1'710'237'600'123);
  EXPECT_EQ(m.str(1), "MOBILE");
  EXPECT_EQ(m.str(2), "boss");
  EXPECT_EQ(m.str(3), "Mobile capture");
  EXPECT_EQ(m.str(4), "2024-03-12T10:00:00.123+00:00");
  EXPECT_EQ(m.int64(5), 1);
  EXPECT_EQ(m.str(6), "pending");
  EXPECT_EQ(m.str(7), "imap");
  EXPECT_EQ(m.str(8), "bon.jpg");
  // The part declared no type, so the neutral type is stored, even though the bytes start like a
  // JPEG and the default name ends in .jpg.
  EXPECT_EQ(m.str(9), "application/octet-stream");
  EXPECT_EQ(m.str(10), kJpeg);
  EXPECT_EQ(m.str(11), "EUR");
  EXPECT_TRUE(m.is_null(12));
  EXPECT_EQ(m.str(13), "boss");
}

// Hints are trimmed before use: " 12,50 " becomes "12,50", with its comma kept, and " usd "
// becomes "USD". Notes of two spaces count as not given and are stored as NULL.
TEST_F(MobileCaptureTest, HintsMakeTheSubjectAndTheAuditDetails) {
  auto r = capture({{"amount", " 12,50 ", std::nullopt, std::nullopt},
                    {"currency", " usd ", std::nullopt, std::nullopt},
                    {"category", "eten", std::nullopt, std::nullopt},
                    {"notes", "  ", std::nullopt, std::nullopt},
                    {"file", kCapturedPdf, "Bon 1.pdf", "application/pdf"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  EXPECT_EQ(body["amount"], "12,50");
  EXPECT_EQ(body["currency"], "USD");
  EXPECT_EQ(body["filename"], "Bon 1.pdf");
  // The subject is built from the cleaned hints: amount, currency, then the category in brackets.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages WHERE subject = "
                  "'Mobile capture 12,50 USD (eten)'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mobile_captures WHERE notes IS NULL AND "
                  "category = 'eten'"),
            1);
  // The details must match to the letter, with given hints written as Some("..."). The byte count
  // is that of the file, 16 here, and the currency does not appear.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'mobile_capture' AND "
                  "entity_type = 'mailbox_message' AND details = ?1",
                  {"amount=Some(\"12,50\") category=Some(\"eten\") bytes=" +
                   std::to_string(kCapturedPdf.size())}),
            1);
}

TEST_F(MobileCaptureTest, RefusedFilesStoreNothing) {
  struct Case {
    std::vector<Part> parts;
    std::string key;
  };
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>";
  // Two files are too many even under different field names. The next five fail on type: SVG is
  // refused under its own type, HTML and PDF bytes do not match image/png, text/plain is not
  // accepted for a JPEG, and a PDF type with a parameter such as "; charset=binary" is refused
  // although the bytes fit. The last two show that an empty file is treated like no file.
  const std::vector<Case> cases = {
      {{{"file", kJpeg, "a.jpg", "image/jpeg"}, {"image", kJpeg, "b.jpg", "image/jpeg"}},
       "error.mobile_capture.multiple_files"},
      {{{"file", svg, "a.svg", "image/svg+xml"}}, "error.mobile_capture.bad_content_type"},
      {{{"file", "<html><script>x</script>", "a.png", "image/png"}},
       "error.mobile_capture.bad_content_type"},
      {{{"file", kCapturedPdf, "a.png", "image/png"}}, "error.mobile_capture.bad_content_type"},
      {{{"file", kJpeg, "a.txt", "text/plain"}}, "error.mobile_capture.bad_content_type"},
      {{{"file", kCapturedPdf, "a.pdf", "application/pdf; charset=binary"}},
       "error.mobile_capture.bad_content_type"},
      {{{"amount", "5", std::nullopt, std::nullopt}}, "error.mobile_capture.no_file"},
      {{{"file", "", "a.jpg", "image/jpeg"}}, "error.mobile_capture.no_file"},
  };
  for (const Case& c : cases) {
    auto r = capture(c.parts);
    EXPECT_EQ(r.status, 400) << c.key;
    EXPECT_EQ(json::parse(r.body)["error_key"], c.key) << r.body;
  }
  // One count after the loop covers the whole table, since a single refusal that left a message
  // behind would make it nonzero.
  EXPECT_EQ(stored(), 0);
  // Capitals in the declared type and a JPEG declared as "image/jpg" pass.
  EXPECT_EQ(capture({{"file", kJpeg, "a.jpg", "IMAGE/JPEG"}}).status, 200);
  // Gives the two accepted captures different milliseconds, so this test does not depend on how
  // equal ones are resolved.
  clock_.advance(std::chrono::milliseconds(5));
  EXPECT_EQ(capture({{"file", kJpeg, "a.jpg", "image/jpg"}}).status, 200);
}

// 10 MiB is 10 * 1024 * 1024 = 10,485,760 bytes, and a file of exactly that size is accepted. The
// limit applies to the file and not to the request, which is larger by its multipart framing.
TEST_F(MobileCaptureTest, TenMiBBoundary) {
  std::string exact = kJpeg;
  // Growing the string keeps the JPEG signature in front, so the type check still passes and size
  // is what decides.
  exact.resize(10'485'760, 'x');
  auto ok = capture({{"file", exact, "groot.jpg", "image/jpeg"}});
  // The message is cut to 200 characters so that a failure cannot flood the test log.
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  EXPECT_EQ(json::parse(ok.body)["bytes"], 10'485'760);
  exact.push_back('x');
  auto over = capture({{"file", exact, "te-groot.jpg", "image/jpeg"}});
  ASSERT_EQ(over.status, 400) << over.body.substr(0, 200);
  EXPECT_EQ(json::parse(over.body)["error_key"], "error.mobile_capture.too_large");
  // The one message is the file of the exact size; the one that is a byte longer left nothing.
  EXPECT_EQ(stored(), 1);
}

TEST_F(MobileCaptureTest, TheThreeRowsVanishTogether) {
  // RAISE(ABORT) undoes just the failing statement in SQLite. Messages or attachments inserted
  // earlier would survive it unless the capture's whole transaction is rolled back, which is what
  // the two counts below check.
  exec(
      "CREATE TRIGGER refuse_capture BEFORE INSERT ON mobile_captures "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto r = capture({{"file", kJpeg, "a.jpg", "image/jpeg"}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments"), 0);
}

// The clock stands still between the requests, so both start from ...123. One of them has to move
// on to ...124, and the distinct count of 2 shows that neither was lost or given the other's
// number.
TEST_F(MobileCaptureTest, TwoCapturesInOneMillisecondBothLand) {
  auto first = capture({{"file", kJpeg, "a.jpg", "image/jpeg"}});
  auto second = capture({{"file", kJpeg, "b.jpg", "image/jpeg"}});
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(count("SELECT COUNT(DISTINCT imap_uid) FROM mailbox_messages WHERE folder = 'MOBILE' "
                  "AND imap_uid IN (1710237600123, 1710237600124)"),
            2);
}

// A capture and a polled mail of the same morning: the inbox lists them by
// the instant they arrived, and the capture with the number it was stored
// under (only an IMAP key carries the folder's UIDVALIDITY in its high half).
TEST_F(MobileCaptureTest, TheInboxListsCapturesByInstantWithTheirOwnNumbers) {
  // The stored key is 7 * 2^32 + 5 = 30,064,771,077, and the inbox has to show it as UID 5.
  // Cutting the capture's number down to its low 32 bits in the same way would give 840,616,315
  // instead of 1,710,237,600,123. The mail arrived at 09:30, before the capture at 10:00, so it
  // must come second.
  exec(
      "INSERT INTO mailbox_messages (company_id, imap_uid, imap_uid_validity, folder, sender, "
      "received_at) VALUES ('default', (7 << 32) | 5, 7, 'INBOX', 'a@b.nl', "
      "'2024-03-12T09:30:00+00:00')");
  auto r = capture({{"file", kJpeg, "bon.jpg", "image/jpeg"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto listed = as(admin_, "GET", "/api/v1/mailbox/messages?company_id=default&status=all", "");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json items = json::parse(listed.body)["items"];
  ASSERT_EQ(items.size(), 2U) << listed.body;
  EXPECT_EQ(items[0]["folder"], "MOBILE");
  EXPECT_EQ(items[0]["imap_uid"], 1'710'237'600'123);
  EXPECT_EQ(items[0]["received_at"], "2024-03-12T10:00:00.123+00:00");
  EXPECT_EQ(items[1]["folder"], "INBOX");
  EXPECT_EQ(items[1]["imap_uid"], 5);
}

// Covers an API key, a client's session and a user without a role. The last count of 2 stands for
// the first two callers.
TEST_F(MobileCaptureTest, WhoMayCapture) {
  const std::string key = add_api_key("robot", "default");
  auto by_key = capture({{"file", kJpeg, "a.jpg", "image/jpeg"}}, key_headers(key));
  ASSERT_EQ(by_key.status, 200) << by_key.body;
  // A capture made with a key has no person behind it: the sender is the fixed text "mobile" and
  // captured_by is NULL, where a session puts the user's name in both.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages m JOIN mobile_captures c ON "
                  "c.mailbox_message_id = m.id WHERE m.sender = 'mobile' AND "
                  "c.captured_by IS NULL"),
            1);
  clock_.advance(std::chrono::seconds(1));
  // The part has a file name but no declared type, and it passes on its JPEG bytes.
  EXPECT_EQ(
      capture({{"file", kJpeg, "a.jpg", std::nullopt}}, session_headers(add_session("client")))
          .status,
      200);
  auto refused =
      capture({{"file", kJpeg, "a.jpg", std::nullopt}}, session_headers(add_session("nobody")));
  EXPECT_EQ(json::parse(refused.body)["error_key"], "error.permission_denied");
  EXPECT_EQ(stored(), 2);
}

}  // namespace
}  // namespace tallvane::api::testing
