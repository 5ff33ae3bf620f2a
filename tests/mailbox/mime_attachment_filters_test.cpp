/*
 * Checks the two rules that decide what is kept of incoming mail: one judges a single attachment
 * by type and name, the other a whole mail against a filter set. The mails are built in memory
 * with either one PDF or no attachment, so no parsing or database takes part. A set holds its
 * filters and a flag; with the flag on, a mail must match some filter to be kept.
 */
#include <gtest/gtest.h>

#include "mailbox/mail_filters.hpp"

namespace tallvane::mailbox {
namespace {

TEST(MailAttachmentRule, SupportedTypesAndNames) {
  struct Case {
    const char* content_type;
    const char* filename;
    bool supported;
  };
  // The type is compared without regard to case but as a whole, so a parameter after
  // "application/pdf" makes it fail. For images the prefix "image/" is enough. With a generic type
  // the name decides by its last extension: "factuur.pdf.exe" counts as exe, and "pdf" without a
  // dot has no extension.
  const Case cases[] = {
      {"application/pdf", "factuur", true},
      {"APPLICATION/PDF", "", true},
      {"application/pdf; name=x", "x", false},
      {"image/jpeg", "", true},
      {"image/", "", true},
      {"image", "", false},
      {"application/octet-stream", "Scan.PDF", true},
      {"application/octet-stream", "bon.JPEG", true},
      {"application/octet-stream", "bon.webp", true},
      {"application/octet-stream", "bon.tif", true},
      {"application/octet-stream", "factuur.pdf.exe", false},
      {"application/octet-stream", "pdf", false},
      {"text/plain", "notitie.txt", false},
      {"message/rfc822", "attachment", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_supported_attachment(c.content_type, c.filename), c.supported)
        << c.content_type << " " << c.filename;
  }
}

FetchedMail filter_test_mail(std::string sender, std::string subject, bool with_attachment) {
  FetchedMail mail;
  mail.sender = std::move(sender);
  mail.subject = std::move(subject);
  if (with_attachment) mail.attachments.push_back({"factuur.pdf", "application/pdf", "%PDF"});
  return mail;
}

TEST(MailFilters, PermissiveKeepsMailWithAttachmentOnly) {
  // A default set has no filters and the flag off, which leaves the attachment as the only
  // condition.
  const MailFilterSet none;
  EXPECT_TRUE(mail_passes_filters(none, filter_test_mail("a@b.nl", "x", true)));
  EXPECT_FALSE(mail_passes_filters(none, filter_test_mail("a@b.nl", "x", false)));
}

TEST(MailFilters, WhitelistWithoutFiltersKeepsNothing) {
  const MailFilterSet whitelist{{}, true};
  EXPECT_FALSE(mail_passes_filters(whitelist, filter_test_mail("a@b.nl", "x", true)));
}

TEST(MailFilters, PiecesAreTrimmedAndCaseIsIgnored) {
  const MailFilterSet set{
      {MailFilter{{"   ", " BouwCentrum-Noord.NL "}, {}, AttachmentRequirement::any}}, true};
  EXPECT_TRUE(
      mail_passes_filters(set, filter_test_mail("facturen@bouwcentrum-noord.nl", "", false)));
  EXPECT_FALSE(mail_passes_filters(set, filter_test_mail("jan@example.nl", "", true)));

  const MailFilterSet subject{{MailFilter{{}, {"FACTUUR"}, AttachmentRequirement::any}}, true};
  EXPECT_TRUE(mail_passes_filters(subject, filter_test_mail("x@y.nl", "Uw Factuur 12", false)));

  // É and é differ outside ASCII, so lowering only A to Z would miss this match.
  const MailFilterSet unicode{{MailFilter{{}, {"ÉÉN BON"}, AttachmentRequirement::any}}, true};
  EXPECT_TRUE(mail_passes_filters(unicode, filter_test_mail("x@y.nl", "één bon", false)));
}

TEST(MailFilters, BlankPiecesNeverMatch) {
  // A list with only blank pieces is not an empty list. An empty list sets no condition, while
  // this one can match no sender.
  const MailFilterSet set{{MailFilter{{" ", ""}, {}, AttachmentRequirement::any}}, true};
  EXPECT_FALSE(mail_passes_filters(set, filter_test_mail("a@b.nl", "x", true)));
}

TEST(MailFilters, AttachmentRequirement) {
  // Both piece lists are empty, so the attachment requirement alone decides.
  const MailFilterSet needs{{MailFilter{{}, {}, AttachmentRequirement::yes}}, true};
  EXPECT_TRUE(mail_passes_filters(needs, filter_test_mail("a@b.nl", "", true)));
  EXPECT_FALSE(mail_passes_filters(needs, filter_test_mail("a@b.nl", "", false)));
  const MailFilterSet without{{MailFilter{{}, {}, AttachmentRequirement::no}}, false};
  EXPECT_TRUE(mail_passes_filters(without, filter_test_mail("a@b.nl", "", false)));
}

TEST(MailFilters, FirstMatchingFilterDecides) {
  // "kassabon" contains "bon", so the second filter accepts the mail without a file. With a file
  // that filter fails too, and the set then keeps nothing.
  const MailFilterSet set{{MailFilter{{"nomatch"}, {}, AttachmentRequirement::any},
                           MailFilter{{}, {"bon"}, AttachmentRequirement::no}},
                          true};
  EXPECT_TRUE(mail_passes_filters(set, filter_test_mail("a@b.nl", "kassabon", false)));
  EXPECT_FALSE(mail_passes_filters(set, filter_test_mail("a@b.nl", "kassabon", true)));
}

}  // namespace
}  // namespace tallvane::mailbox
