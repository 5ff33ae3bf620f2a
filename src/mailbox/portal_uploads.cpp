/*
 * Records client uploads as rows in the mailbox tables and counts them by status.
 * store_portal_uploads runs in one transaction: it picks a free message number, then writes a
 * message row and an attachment row per file, or one message alone when there is only a note.
 * count_portal_uploads finds these rows again by their 'client_upload' source.
 */
#include "mailbox/portal_uploads.hpp"

#include <utility>

namespace tallvane::mailbox {

storage::Result<std::vector<StoredPortalUpload>> store_portal_uploads(
    storage::Connection& conn, std::string_view company, std::string_view sender,
    const std::vector<PortalUploadFile>& files, const core::Timestamp& now,
    const std::optional<std::string>& note) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  // Read under the write lock, so no other upload takes the same numbers.
  auto top = conn.query_one(
      "SELECT MAX(imap_uid) FROM mailbox_messages WHERE company_id = ?1 AND folder = ?2",
      {std::string(company), std::string(kPortalUploadFolder)});
  if (!top) return storage::fail(std::move(top.error()));
  // Numbers start at the current time in milliseconds, or one past the highest in the folder if
  // that is not lower. With a highest of 1000 and a clock at 1000 the first number is 1001.
  std::int64_t uid = now.unix_millis();
  if (*top) {
    if (auto highest = (*top)->integer(0); highest && *highest >= uid) uid = *highest + 1;
  }
  const std::string received_at = now.to_rfc3339();
  std::vector<StoredPortalUpload> stored;
  stored.reserve(files.size());
  // A missing note is stored as NULL, which stays distinct from an empty one.
  const storage::Value text =
      note ? storage::Value(*note) : storage::Value(storage::Null{});
  // Captures uid by reference, so each call writes the number as it stands after the last
  // increment.
  const auto insert_message = [&](const std::string& subject, std::int64_t attachments) {
    return conn.execute(
        "INSERT INTO mailbox_messages (company_id, imap_uid, folder, sender, subject, "
        "received_at, attachment_count, status, source, body_text) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', 'client_upload', ?8)",
        {std::string(company), uid, std::string(kPortalUploadFolder), std::string(sender),
         subject, received_at, attachments, text});
  };
  // With neither files nor a note no row is written, and the call succeeds with an empty list.
  if (files.empty() && note) {
    auto message = insert_message("Klant-bericht", 0);
    if (!message) return storage::fail(std::move(message.error()));
    stored.push_back({conn.last_insert_rowid(), "", 0});
  }
  for (const PortalUploadFile& file : files) {
    auto message = insert_message("Klant-upload: " + file.filename, 1);
    if (!message) return storage::fail(std::move(message.error()));
    // Must be read before the attachment insert, which changes the last row id.
    const std::int64_t id = conn.last_insert_rowid();
    auto attachment = conn.execute(
        "INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) "
        "VALUES (?1, ?2, ?3, ?4)",
        {id, file.filename, file.content_type, storage::Blob{std::string(file.bytes)}});
    if (!attachment) return storage::fail(std::move(attachment.error()));
    stored.push_back({id, file.filename, static_cast<std::int64_t>(file.bytes.size())});
    // Keeps numbers distinct within one upload: three files starting at 1000 get 1000, 1001 and
    // 1002.
    ++uid;
  }
  // Reached only when every insert succeeded, so a failure on a later file never commits the
  // earlier ones.
  if (auto done = tx->commit(); !done) return storage::fail(std::move(done.error()));
  return stored;
}

// Selects by source and not by folder, so messages that hold only a note are counted too.
storage::Result<std::int64_t> count_portal_uploads(storage::Connection& conn,
                                                   std::string_view company,
                                                   std::string_view status) {
  auto row = conn.query_one(
      "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND status = ?2 "
      "AND source = 'client_upload'",
      {std::string(company), std::string(status)});
  if (!row) return storage::fail(std::move(row.error()));
  // A missing row or a value that is no integer counts as 0; only a failed query is an error.
  return *row ? (*row)->integer(0).value_or(0) : 0;
}

}  // namespace tallvane::mailbox
