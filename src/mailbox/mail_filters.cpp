#include "mailbox/mail_filters.hpp"

#include "core/text.hpp"

namespace tallvane::mailbox {

namespace {

// Whether one of the (trimmed, lower-cased, non-blank) pieces occurs in `text`.
bool mail_filter_pieces_match(const std::vector<std::string>& pieces, std::string_view text) {
  const std::string haystack = core::to_lowercase(text);
  for (const std::string& piece : pieces) {
    const std::string needle = core::to_lowercase(core::trim(piece));
    if (needle.empty()) continue;
    if (haystack.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool mail_filter_matches(const MailFilter& filter, const FetchedMail& mail) {
  if (!filter.sender_patterns.empty() &&
      !mail_filter_pieces_match(filter.sender_patterns, mail.sender)) {
    return false;
  }
  if (!filter.subject_patterns.empty() &&
      !mail_filter_pieces_match(filter.subject_patterns, mail.subject)) {
    return false;
  }
  switch (filter.require_attachment) {
    case AttachmentRequirement::yes:
      return !mail.attachments.empty();
    case AttachmentRequirement::no:
      return mail.attachments.empty();
    case AttachmentRequirement::any:
      break;
  }
  return true;
}

}  // namespace

bool is_supported_attachment(std::string_view content_type, std::string_view filename) {
  const std::string type = core::ascii_lowercase(content_type);
  const std::string name = core::ascii_lowercase(filename);
  if (type.size() >= 6 && type.starts_with("image/")) return true;
  if (type == "application/pdf") return true;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  for (std::string_view known : {"pdf", "png", "jpg", "tif", "jpeg", "tiff", "webp"}) {
    if (extension == known) return true;
  }
  return false;
}

bool mail_passes_filters(const MailFilterSet& filters, const FetchedMail& mail) {
  for (const MailFilter& filter : filters.filters) {
    if (mail_filter_matches(filter, mail)) return true;
  }
  return !filters.whitelist && !mail.attachments.empty();
}

}  // namespace tallvane::mailbox
