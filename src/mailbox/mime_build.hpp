// mailbox MIME builder — the mailbox parser of the sender and the one-part
// plain-text message it sends: RFC 2047 header words for text outside ASCII,
// the Date in UTC (+0000), utf-8 with 7bit or quoted-printable transfer
// encoding, CR LF line ends. A header value with a line break is refused, so
// no caller text can add a header of its own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/timestamp.hpp"
#include "mailbox/mail_sender.hpp"

namespace tallvane::mailbox {

struct Mailbox {
  std::string display_name;  // may be empty
  std::string address;       // local@domain
};

// A bare address or "Name <address>" (the name may be quoted). Failure reasons:
// "Invalid input" (not the form of one mailbox: empty, several addresses, a
// line break), "Invalid email user", "Invalid email domain".
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

// "Thu, 17 Dec 2026 08:42:07 +0000".
std::string format_mail_date(const core::Timestamp& at);

// The text as-is when it is printable ASCII, else "=?utf-8?b?…?=" words of at
// most 75 characters, folded with CR LF and a space.
std::string encode_header_text(std::string_view text);

// The mailbox as a header value: `address`, or the (quoted or encoded) name
// followed by "<address>".
std::string format_mailbox(const Mailbox& mailbox);

// Body bytes in quoted-printable with CR LF line ends and lines of at most 76.
std::string quoted_printable_encode(std::string_view text);

// Attachments together may hold at most this many bytes before encoding.
inline constexpr std::size_t kMaxMailAttachmentBytes = 20 * 1024 * 1024;

// With attachments the message is multipart/mixed: the text part first, then
// each file as base64 with its name (RFC 2231 for names outside ASCII).
// Further failure reasons: a bad attachment name or content type, too large.
std::expected<std::string, std::string> build_mail(const Mailbox& from, const Mailbox& to,
                                                   std::string_view subject, std::string_view body,
                                                   const std::vector<MailAttachment>& attachments,
                                                   const core::Timestamp& at);

// The whole message, headers and body, CR LF throughout, ready for DATA
// (before dot-stuffing). Fails with a reason on a line break in the subject
// or on text that is not UTF-8.
std::expected<std::string, std::string> build_plain_text_mail(const Mailbox& from,
                                                              const Mailbox& to,
                                                              std::string_view subject,
                                                              std::string_view body,
                                                              const core::Timestamp& at);

}  // namespace tallvane::mailbox
