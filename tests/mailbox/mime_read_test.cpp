/*
 * Reads raw mail bytes in two steps and checks the result of both. read_mime_mail gives sender,
 * subject, date and the attachments as found; to_fetched_mail then adds the uid, writes the date
 * as UTC text and drops attachments of unsupported types. The second step takes the parsed mail by
 * move, so a test looks at the parsed fields before that call.
 */
#include "mailbox/mime_read.hpp"

#include <gtest/gtest.h>

#include "mime_samples.hpp"

namespace tallvane::mailbox {
namespace {

using testing::mime_crlf;

// Later than the dates in the samples, so a test would notice if the fetch time replaced a date
// the mail does carry.
const core::Timestamp kMimeFetchedAt = *core::Timestamp::parse_rfc3339("2025-04-06T07:00:00Z");

TEST(MimeRead, InvoiceMailGivesItsPdfAndTheDateInUtc) {
  auto mail = read_mime_mail(testing::factuur_pdf_mail());
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(mail->sender, "facturen@bouwcentrum-noord.nl");
  // The header arrives as an encoded word; the three escaped bytes are the UTF-8 form of its en
  // dash.
  EXPECT_EQ(mail->subject, "Factuur 2025-0412 \xE2\x80\x93 Bouwcentrum Noord");
  ASSERT_EQ(mail->attachments.size(), 1U);
  EXPECT_EQ(mail->attachments[0].filename, "factuur-2025-0412.pdf");
  EXPECT_EQ(mail->attachments[0].content_type, "application/pdf");
  EXPECT_EQ(mail->attachments[0].bytes, testing::kFactuurPdf);

  const FetchedMail fetched = to_fetched_mail(std::move(*mail), 7, kMimeFetchedAt);
  EXPECT_EQ(fetched.received_at, "2025-04-01T08:00:00+00:00");  // sent at +0200
  EXPECT_EQ(fetched.uid, 7U);
  ASSERT_EQ(fetched.attachments.size(), 1U);
}

// An inline disposition does not make the image part of the body: it has its own file name and is
// kept. The HTML part beside it is not listed.
TEST(MimeRead, InlineImageIsAnAttachmentAndTheHtmlBodyIsNot) {
  auto mail = read_mime_mail(testing::kassabon_jpg_mail());
  ASSERT_TRUE(mail.has_value());
  ASSERT_EQ(mail->attachments.size(), 1U);
  EXPECT_EQ(mail->attachments[0].filename, "kassabon.jpg");
  EXPECT_EQ(mail->attachments[0].content_type, "image/jpeg");
  EXPECT_EQ(mail->attachments[0].bytes, testing::kKassabonJpg);
  EXPECT_EQ(to_fetched_mail(std::move(*mail), 1, kMimeFetchedAt).received_at,
            "2025-04-02T17:45:10+00:00");
}

TEST(MimeRead, TextOnlyMailHasNoAttachment) {
  auto mail = read_mime_mail(testing::text_only_mail());
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(mail->sender, "boekhouder@example.nl");
  EXPECT_TRUE(mail->attachments.empty());
}

// The nested message comes back whole, its own headers included, and the PDF inside is not lifted
// out. Its part has no file name, hence the fallback "attachment". Since message/rfc822 is not a
// supported type, the second step leaves nothing.
TEST(MimeRead, ForwardedMailIsOneAttachedMessageNotItsPdf) {
  auto mail = read_mime_mail(testing::forwarded_factuur_mail());
  ASSERT_TRUE(mail.has_value());
  ASSERT_EQ(mail->attachments.size(), 1U);
  EXPECT_EQ(mail->attachments[0].content_type, "message/rfc822");
  EXPECT_EQ(mail->attachments[0].filename, "attachment");
  EXPECT_NE(mail->attachments[0].bytes.find("Subject: Factuur 2025-0412"), std::string::npos);
  EXPECT_TRUE(to_fetched_mail(std::move(*mail), 1, kMimeFetchedAt).attachments.empty());
}

// Reading reports what the mail holds, and only the second step judges it: the last extension is
// exe and the type is generic.
TEST(MimeRead, DisguisedExecutableIsReadButNotKept) {
  auto mail = read_mime_mail(testing::disguised_exe_mail());
  ASSERT_TRUE(mail.has_value());
  ASSERT_EQ(mail->attachments.size(), 1U);
  EXPECT_EQ(mail->attachments[0].filename, "factuur.pdf.exe");
  EXPECT_EQ(mail->attachments[0].content_type, "application/octet-stream");
  EXPECT_TRUE(to_fetched_mail(std::move(*mail), 1, kMimeFetchedAt).attachments.empty());
}

// One part inside a multipart mail: its headers, and what the intake keeps of it.
struct MimePartCase {
  const char* headers;
  const char* filename;  // nullptr: not kept
  const char* content_type;
};

TEST(MimeRead, PartNamesAndTypes) {
  // The name comes from the disposition, else from the type's name parameter, else it is
  // "attachment". A part without a Content-Type is given application/octet-stream and is then kept
  // for its .pdf name. The text file is read as an attachment but dropped in the second step.
  const MimePartCase cases[] = {
      {"Content-Type: application/octet-stream\nContent-Disposition: attachment; "
       "filename=\"Scan.PDF\"\n",
       "Scan.PDF", "application/octet-stream"},
      {"Content-Type: image/heic\nContent-Disposition: attachment; filename=\"photo.heic\"\n",
       "photo.heic", "image/heic"},
      {"Content-Type: image/png\n", "attachment", "image/png"},
      {"Content-Type: application/pdf; name=\"bon-uit-type.pdf\"\n", "bon-uit-type.pdf",
       "application/pdf"},
      {"Content-Disposition: attachment; filename=\"zonder-type.pdf\"\n", "zonder-type.pdf",
       "application/octet-stream"},
      {"Content-Type: text/plain\nContent-Disposition: attachment; filename=\"notitie.txt\"\n",
       nullptr, nullptr},
  };
  for (const MimePartCase& c : cases) {
    // Names the failing row, since all rows run through the same checks.
    SCOPED_TRACE(c.headers);
    // The first part is a plain body, so the part under test is the only possible attachment. Each
    // headers text ends in a line feed, and the one put after it makes the empty line that
    // separates the headers from "inhoud".
    const std::string raw = mime_crlf(std::string(R"(From: a@example.nl
Subject: test
Date: Tue, 01 Apr 2025 10:00:00 +0000
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="g"

--g
Content-Type: text/plain

body
--g
)") + c.headers + "\ninhoud\n--g--\n");
    auto mail = read_mime_mail(raw);
    ASSERT_TRUE(mail.has_value());
    ASSERT_EQ(mail->attachments.size(), 1U);
    const FetchedMail fetched = to_fetched_mail(std::move(*mail), 1, kMimeFetchedAt);
    // A dropped part has no first attachment and no expected type to compare, so the row ends
    // here.
    if (c.filename == nullptr) {
      EXPECT_TRUE(fetched.attachments.empty());
      continue;
    }
    ASSERT_EQ(fetched.attachments.size(), 1U);
    EXPECT_EQ(fetched.attachments[0].filename, c.filename);
    EXPECT_EQ(fetched.attachments[0].content_type, c.content_type);
  }
}

// Without a Date header the parsed date stays empty rather than being made up, and the fetch time
// fills received_at. The closing Z is written as +00:00.
TEST(MimeRead, MailWithoutDateIsDatedWhenFetched) {
  auto mail = read_mime_mail(mime_crlf("From: a@example.nl\nSubject: geen datum\n\ntekst\n"));
  ASSERT_TRUE(mail.has_value());
  EXPECT_FALSE(mail->date.has_value());
  EXPECT_EQ(to_fetched_mail(std::move(*mail), 1, kMimeFetchedAt).received_at,
            "2025-04-06T07:00:00+00:00");
}

// Empty input is a failed read, not a mail with empty fields.
TEST(MimeRead, EmptyBytesAreNoMail) { EXPECT_FALSE(read_mime_mail("").has_value()); }

}  // namespace
}  // namespace tallvane::mailbox
