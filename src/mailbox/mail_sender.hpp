// mailbox::MailSender — the one way the system sends a plain-text mail. A send
// either succeeds or gives a one-line failure text that the caller reports as
// it sees fit; the sender itself keeps nothing and logs nothing.
// Thread-safety: implementations keep no shared state; any number of sends may
// run at once.
#pragma once

#include <expected>
#include <string>
#include <filesystem>
#include <vector>

namespace tallvane::mailbox {

// A file sent with the message, base64-encoded in a part of its own.
struct MailAttachment {
  std::string file_name;     // shown to the recipient; no line breaks
  std::string content_type;  // "type/subtype", e.g. "application/pdf"
  std::string content;       // the file's bytes
  // When set, the bytes are read from this file as they are encoded, in
  // place of `content`, so a large attachment is held once, encoded.
  std::filesystem::path content_file;
};

// One message to one recipient. `to` is taken as the caller has it (untrimmed);
// the sender alone judges whether it is a mailbox.
struct OutgoingMail {
  std::string to;
  std::string subject;
  std::string body;
  std::vector<MailAttachment> attachments;  // none: a single text part
};

// Success, or a failure text of one line.
using SendResult = std::expected<void, std::string>;

class MailSender {
 public:
  virtual ~MailSender() = default;
  virtual SendResult send(const OutgoingMail& mail) const = 0;
};

}  // namespace tallvane::mailbox
