/*
 * Parses raw mail bytes with GMime and reduces them to plain C++ values. read_mime_mail builds the
 * message object, reads sender, subject and date from it, and walks the MIME tree recursively to
 * collect attachments. to_fetched_mail then keeps the supported attachments and settles on one
 * time. Strings and bytes are copied out of GMime's objects, so the results outlive the message,
 * parser and streams, which are released when the reading functions return.
 */
#include "mailbox/mime_read.hpp"

#include "core/text.hpp"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>
#include <utility>

namespace tallvane::mailbox {

namespace {

// Releases one GObject reference.
struct MimeReadUnref {
  // Lets unique_ptr give back a reference instead of calling delete, which would be wrong for
  // reference-counted GObjects.
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using MimeReadRef = std::unique_ptr<T, MimeReadUnref>;

// g_mime_init has to come before other GMime calls. With call_once, threads that arrive during the
// first call wait until it has finished.
void ensure_gmime_ready_for_reading() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// The stream must be a memory stream. The array belongs to it, hence the copy, and the explicit
// length keeps zero bytes in the data.
std::string mime_stream_bytes(GMimeStream* stream) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (array == nullptr || array->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

std::string mime_first_sender(GMimeMessage* message) {
  InternetAddressList* from = g_mime_message_get_from(message);
  if (from == nullptr) return {};
  const int count = internet_address_list_length(from);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(from, i);
    // The first mailbox decides: if it has no address the result is empty, and later entries are
    // not tried.
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      return addr != nullptr ? addr : "";
    }
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      InternetAddressList* members =
          internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
      // Only the first member of a group is considered. An empty group is passed over and the
      // search goes on with the next entry.
      if (members != nullptr && internet_address_list_length(members) > 0) {
        InternetAddress* first = internet_address_list_get_address(members, 0);
        if (INTERNET_ADDRESS_IS_MAILBOX(first)) {
          const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first));
          return addr != nullptr ? addr : "";
        }
      }
    }
  }
  return {};
}

std::optional<core::Timestamp> mime_date(GMimeMessage* message) {
  // Without a Date header GMime answers nothing (it does not invent one).
  if (g_mime_object_get_header(GMIME_OBJECT(message), "Date") == nullptr) return std::nullopt;
  GDateTime* date = g_mime_message_get_date(message);
  if (date == nullptr) return std::nullopt;
  // Unix seconds carry no zone, so 10:00 +0200 and 08:00 +0000 give the same instant.
  return core::Timestamp::from_unix(g_date_time_to_unix(date));
}

// "type/subtype" of a part, or "application/octet-stream" when it names none.
std::string mime_part_content_type(GMimeObject* part) {
  if (g_mime_object_get_header(part, "Content-Type") == nullptr) {
    return "application/octet-stream";
  }
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const char* media = type != nullptr ? g_mime_content_type_get_media_type(type) : nullptr;
  if (media == nullptr || *media == '\0') return "application/octet-stream";
  const char* sub = g_mime_content_type_get_media_subtype(type);
  // Without a subtype the media type is returned alone, with no slash.
  if (sub == nullptr || *sub == '\0') return media;
  return std::string(media) + "/" + sub;
}

std::optional<std::string> mime_part_filename(GMimeObject* part) {
  // The disposition's filename takes precedence; the name parameter of Content-Type is the
  // fallback.
  if (const char* name = g_mime_object_get_content_disposition_parameter(part, "filename")) {
    return std::string(name);
  }
  if (const char* name = g_mime_object_get_content_type_parameter(part, "name")) {
    return std::string(name);
  }
  return std::nullopt;
}

// The text or HTML body: a text/plain or text/html leaf that carries no file
// name and is not marked as an attachment.
bool mime_is_body_text(GMimeObject* part, const std::string& content_type) {
  // MIME types are case-insensitive, so "Text/HTML" has to match as well.
  const std::string lowered = core::ascii_lowercase(content_type);
  if (lowered != "text/plain" && lowered != "text/html") return false;
  // A file name alone makes a text part an attachment, even when it is marked inline.
  if (mime_part_filename(part).has_value()) return false;
  const char* disposition = g_mime_object_get_disposition(part);
  return disposition == nullptr || g_ascii_strcasecmp(disposition, "attachment") != 0;
}

// Goes depth first, so attachments come out in the order they have in the mail, however deeply
// multiparts are nested. A multipart adds no entry itself.
void collect_mime_attachments(GMimeObject* part, std::vector<FetchedAttachment>& out) {
  if (GMIME_IS_MULTIPART(part)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(part);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      collect_mime_attachments(g_mime_multipart_get_part(multipart, i), out);
    }
    return;
  }
  FetchedAttachment attachment;
  attachment.content_type = mime_part_content_type(part);
  attachment.filename = mime_part_filename(part).value_or("attachment");
  MimeReadRef<GMimeStream> sink(g_mime_stream_mem_new());
  if (GMIME_IS_MESSAGE_PART(part)) {
    // An attached mail is one attachment: its own raw bytes, not its parts.
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    // Without an inner message the sink stays empty, and the attachment is still recorded with no
    // bytes.
    if (inner != nullptr) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, sink.get());
  } else if (GMIME_IS_PART(part)) {
    // Leaves before the content is decoded, so body text is neither copied nor listed.
    if (mime_is_body_text(part, attachment.content_type)) return;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    // Writes the content with its transfer encoding undone, so base64 parts arrive as the original
    // file bytes.
    if (content != nullptr) g_mime_data_wrapper_write_to_stream(content, sink.get());
  } else {
    return;
  }
  // Copies the bytes while sink is still alive; it is released on return.
  attachment.bytes = mime_stream_bytes(sink.get());
  out.push_back(std::move(attachment));
}

}  // namespace

std::optional<ReadMail> read_mime_mail(std::string_view raw) {
  ensure_gmime_ready_for_reading();
  if (raw.empty()) return std::nullopt;
  // The three holders are released in reverse order: message, then parser, then stream.
  MimeReadRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  MimeReadRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  MimeReadRef<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return std::nullopt;

  ReadMail mail;
  mail.sender = mime_first_sender(message.get());
  // A missing subject comes back as null, which must not be assigned to a std::string, so the
  // field stays empty.
  if (const char* subject = g_mime_message_get_subject(message.get())) mail.subject = subject;
  mail.date = mime_date(message.get());
  if (GMimeObject* body = g_mime_message_get_mime_part(message.get())) {
    collect_mime_attachments(body, mail.attachments);
  }
  return mail;
}

// Takes the mail by value, so its strings and attachment bytes are moved and not copied.
FetchedMail to_fetched_mail(ReadMail mail, std::uint32_t uid, const core::Timestamp& fetched_at) {
  FetchedMail fetched;
  fetched.sender = std::move(mail.sender);
  fetched.subject = std::move(mail.subject);
  fetched.received_at = mail.date.value_or(fetched_at).to_rfc3339();
  for (FetchedAttachment& attachment : mail.attachments) {
    // Reads type and name before the move empties them. Unsupported attachments are dropped here,
    // so the result may have none.
    if (is_supported_attachment(attachment.content_type, attachment.filename)) {
      fetched.attachments.push_back(std::move(attachment));
    }
  }
  fetched.uid = uid;
  return fetched;
}

}  // namespace tallvane::mailbox
