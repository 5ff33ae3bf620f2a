// The stored inbox of a company: its mail filters, the messages that arrived
// (by mail or as phone captures) and their attachments. Every function works
// within one company; a row of another company is not found.
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::mailbox {

struct MailboxFilter {
  std::int64_t id = 0;
  std::string name;
  bool enabled = true;
  std::optional<std::string> sender_pattern;  // none or empty: any sender
  std::optional<std::string> subject_pattern;
  std::string require_attachment = "any";  // "any", "yes" or "no"
  std::int64_t sort_order = 0;
};

// "error.invalid_attachment_req" unless the requirement is "any", "yes" or "no".
storage::Result<void> check_attachment_requirement(std::string_view requirement);

// In their sort order. Failures of the store are prefixed "filters list: ".
storage::Result<std::vector<MailboxFilter>> list_mailbox_filters(storage::Connection& conn,
                                                                 std::string_view company);
// The new filter's id (the filter's own id is ignored).
storage::Result<std::int64_t> create_mailbox_filter(storage::Connection& conn,
                                                    std::string_view company,
                                                    const MailboxFilter& filter);
// Not found when the company holds no filter `id`.
storage::Result<void> update_mailbox_filter(storage::Connection& conn, std::string_view company,
                                            const MailboxFilter& filter);
storage::Result<void> delete_mailbox_filter(storage::Connection& conn, std::string_view company,
                                            std::int64_t id);

struct MailboxMessage {
  std::int64_t id = 0;
  // IMAP mail: the UID within the folder (the UIDVALIDITY is kept in the
  // stored key's high half). Rows of other roads (captures) show their
  // number as stored.
  std::int64_t imap_uid = 0;
  std::string folder;
  std::string sender;
  std::string subject;
  std::string received_at;
  std::int64_t attachment_count = 0;
  std::string status;
  std::optional<std::string> error_message;
  std::string created_at;
  std::optional<std::string> body_text;  // a client's note with a portal upload
};

inline constexpr std::int64_t kMessageListLimit = 200;

// The newest kMessageListLimit messages of a status ("all": of every status).
storage::Result<std::vector<MailboxMessage>> list_mailbox_messages(storage::Connection& conn,
                                                                   std::string_view company,
                                                                   std::string_view status);

struct MailboxAttachment {
  std::string filename;
  std::string content_type;
  std::string bytes;
};

storage::Result<MailboxAttachment> read_mailbox_attachment(storage::Connection& conn,
                                                           std::string_view company,
                                                           std::int64_t id);

// The attachments (name and bytes) of a message, in their order; not found
// when the company holds no message `id`.
storage::Result<std::vector<std::pair<std::string, std::string>>> mailbox_message_files(
    storage::Connection& conn, std::string_view company, std::int64_t id);

// Not found when the company holds no message `id`.
// How many of the company's messages wait to be handled (status 'pending').
storage::Result<std::int64_t> count_pending_mailbox_messages(storage::Connection& conn,
                                                             std::string_view company);

storage::Result<void> dismiss_mailbox_message(storage::Connection& conn, std::string_view company,
                                              std::int64_t id);
storage::Result<void> mark_mailbox_message_processed(storage::Connection& conn,
                                                     std::string_view company, std::int64_t id);
// Marks the message failed with the reason.
storage::Result<void> fail_mailbox_message(storage::Connection& conn, std::string_view company,
                                           std::int64_t id, std::string_view reason);

}  // namespace tallvane::mailbox
