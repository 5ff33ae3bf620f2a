// mailbox::mime_read — reads one raw mail (RFC 5322 bytes) into what the
// intake keeps: the first From address, the decoded Subject, the Date as a UTC
// instant, and the attachment parts. An attachment is every part except the
// text or HTML body: inline parts and attached messages count as well, whatever
// their Content-Disposition says. Thread-safe (GMime is set up once).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.hpp"
#include "mailbox/mail_filters.hpp"

namespace tallvane::mailbox {

struct ReadMail {
  std::string sender;
  std::string subject;
  std::optional<core::Timestamp> date;         // the Date header; none when absent or unreadable
  std::vector<FetchedAttachment> attachments;  // every attachment part, supported or not
};

// nullopt when the bytes are not a mail.
std::optional<ReadMail> read_mime_mail(std::string_view raw);

// The mail as the intake keeps it: supported attachments only, `received_at`
// the Date in UTC ("2025-04-01T08:00:00+00:00"), else `fetched_at`.
FetchedMail to_fetched_mail(ReadMail mail, std::uint32_t uid, const core::Timestamp& fetched_at);

}  // namespace tallvane::mailbox
