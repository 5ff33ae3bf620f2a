// mailbox::mail_filters — what the intake keeps of an incoming mail: the
// attachment types it can read (images and PDF) and the company's filter rules
// (sender and subject pieces, attachment requirement, permissive or whitelist
// mode). Plain functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::mailbox {

struct FetchedAttachment {
  std::string filename;      // the part's file name, else "attachment"
  std::string content_type;  // "type/subtype"; "application/octet-stream" when absent
  std::string bytes;         // decoded content (transfer encoding removed)
};

struct FetchedMail {
  std::string sender;                          // address of the first From mailbox; "" when none
  std::string subject;                         // decoded Subject; "" when none
  std::string received_at;                     // UTC RFC 3339 with "+00:00"
  std::vector<FetchedAttachment> attachments;  // supported attachments only
  std::uint32_t uid = 0;                       // UID in the selected folder
  // Larger than the fetch cap: only its headers were read, so it carries no
  // attachments.
  bool over_size_cap = false;
};

enum class AttachmentRequirement : std::uint8_t { any, yes, no };

struct MailFilter {
  std::vector<std::string> sender_patterns;   // empty: no sender criterion
  std::vector<std::string> subject_patterns;  // empty: no subject criterion
  AttachmentRequirement require_attachment = AttachmentRequirement::any;
};

struct MailFilterSet {
  std::vector<MailFilter> filters;  // enabled filters, in the caller's order
  bool whitelist = false;           // only mails a filter matches are kept
};

// True for "image/…" types, exactly "application/pdf", or a file name ending in
// .pdf, .png, .jpg, .tif, .jpeg, .tiff or .webp (ASCII case ignored).
bool is_supported_attachment(std::string_view content_type, std::string_view filename);

// The first filter whose criteria all hold decides (true); with none matching,
// permissive mode keeps a mail that has a supported attachment, whitelist mode
// keeps nothing.
bool mail_passes_filters(const MailFilterSet& filters, const FetchedMail& mail);

}  // namespace tallvane::mailbox
