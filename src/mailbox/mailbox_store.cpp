/*
 * Runs the SQL behind a company's mail filters, stored messages and attachments, on a connection
 * that the caller supplies. No state is kept between calls and no transaction is opened here, so
 * grouping several calls into one unit is up to the caller. Each call binds the company into its
 * SQL, so an id from another company matches no row. Database failures come back as error results,
 * some with a prefix naming the filter operation. Messages are only read and moved between
 * statuses here; the filter calls are the ones that insert and delete rows.
 */
#include "mailbox/mailbox_store.hpp"

#include <fmt/format.h>

#include <variant>

namespace tallvane::mailbox {

namespace {

using storage::DomainError;

// Stores a missing pattern and an empty one alike as NULL, so a filter saved with "" is read back
// by list_mailbox_filters with no pattern at all.
storage::Value filter_pattern_value(const std::optional<std::string>& pattern) {
  if (!pattern || pattern->empty()) return storage::Null{};
  return *pattern;
}

// A filter that is missing or belongs to another company is not found, so
// the caller learns that nothing changed.
storage::Result<void> filter_changed(storage::Result<std::int64_t> changed, std::string_view prefix,
                                     std::int64_t id) {
  // The error has to be ruled out first, because the row count exists only in a successful result.
  if (!changed) {
    return storage::fail(DomainError::storage(std::string(prefix) + changed.error().message));
  }
  // The WHERE clauses of update and delete name both id and company, so zero changed rows means
  // that this pair does not exist. For example, deleting id 12 while it belongs to another company
  // changes 0 rows and reports MailboxFilter 12 as not found.
  if (*changed == 0) {
    return storage::fail(DomainError::not_found("MailboxFilter", std::to_string(id)));
  }
  return {};
}

// Reads a column whose value may be held as a blob or as text, and returns its bytes unchanged
// either way. NULL or a number gives an empty string, so callers cannot tell those from an empty
// file.
std::string blob_or_text(const storage::Row& row, std::size_t column) {
  const storage::Value& value = row.values().at(column);
  if (const auto* blob = std::get_if<storage::Blob>(&value)) return blob->bytes;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return {};
}

}  // namespace

// The comparison is exact and case-sensitive: "Yes" and "" are both refused. Creating and updating
// a filter bind the requirement as given without calling this, so a caller taking it from input
// has to check it beforehand.
storage::Result<void> check_attachment_requirement(std::string_view requirement) {
  if (requirement == "any" || requirement == "yes" || requirement == "no") return {};
  return storage::fail(DomainError::validation("error.invalid_attachment_req"));
}

storage::Result<std::vector<MailboxFilter>> list_mailbox_filters(storage::Connection& conn,
                                                                 std::string_view company) {
  // Disabled filters are listed too, each with its flag. The id breaks ties, so filters sharing a
  // sort_order keep a stable sequence.
  auto rows = conn.query(
      "SELECT id, name, enabled, sender_pattern, subject_pattern, require_attachment, "
      "sort_order FROM mailbox_filters WHERE company_id = ?1 ORDER BY sort_order, id",
      {std::string(company)});
  if (!rows) return storage::fail(DomainError::storage("filters list: " + rows.error().message));
  std::vector<MailboxFilter> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    MailboxFilter filter;
    filter.id = row.integer(0).value_or(0);
    filter.name = row.text(1).value_or("");
    // Any non-zero number counts as enabled, while NULL reads as disabled.
    filter.enabled = row.integer(2).value_or(0) != 0;
    // The patterns stay optional instead of defaulting to "", so that NULL remains visible as "no
    // pattern".
    filter.sender_pattern = row.text(3);
    filter.subject_pattern = row.text(4);
    filter.require_attachment = row.text(5).value_or("any");
    filter.sort_order = row.integer(6).value_or(0);
    out.push_back(std::move(filter));
  }
  return out;
}

storage::Result<std::int64_t> create_mailbox_filter(storage::Connection& conn,
                                                    std::string_view company,
                                                    const MailboxFilter& filter) {
  // The values are bound by position, so their order must follow ?1 to ?7. The flag is written as
  // the integer 1 or 0, which list_mailbox_filters turns back into a bool.
  auto inserted = conn.execute(
      "INSERT INTO mailbox_filters (company_id, name, enabled, sender_pattern, subject_pattern, "
      "require_attachment, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {std::string(company), filter.name, std::int64_t{filter.enabled ? 1 : 0},
       filter_pattern_value(filter.sender_pattern), filter_pattern_value(filter.subject_pattern),
       filter.require_attachment, filter.sort_order});
  if (!inserted) {
    return storage::fail(DomainError::storage("filter create: " + inserted.error().message));
  }
  // The row id is remembered by the connection, so it must be read before anything else inserts
  // through the same connection.
  return conn.last_insert_rowid();
}

// Overwrites every editable column from the given filter, so a caller changing one field has to
// pass the current values of the others. The id and company only select the row and are never
// changed.
storage::Result<void> update_mailbox_filter(storage::Connection& conn, std::string_view company,
                                            const MailboxFilter& filter) {
  return filter_changed(
      conn.execute("UPDATE mailbox_filters SET name=?1, enabled=?2, sender_pattern=?3, "
                   "subject_pattern=?4, require_attachment=?5, sort_order=?6 WHERE id=?7 AND "
                   "company_id=?8",
                   {filter.name, std::int64_t{filter.enabled ? 1 : 0},
                    filter_pattern_value(filter.sender_pattern),
                    filter_pattern_value(filter.subject_pattern), filter.require_attachment,
                    filter.sort_order, filter.id, std::string(company)}),
      "filter update: ", filter.id);
}

storage::Result<void> delete_mailbox_filter(storage::Connection& conn, std::string_view company,
                                            std::int64_t id) {
  return filter_changed(conn.execute("DELETE FROM mailbox_filters WHERE id=?1 AND company_id=?2",
                                     {id, std::string(company)}),
                        "filter delete: ", id);
}

storage::Result<std::vector<MailboxMessage>> list_mailbox_messages(storage::Connection& conn,
                                                                   std::string_view company,
                                                                   std::string_view status) {
  // For a row with a non-zero imap_uid_validity, the mask 4294967295 keeps the low 32 bits of the
  // stored key, which hold the UID. With validity 7 and UID 42 the key is 7 * 4294967296 + 42 =
  // 30064771114, and the mask gives back 42. Rows with validity 0 hold a plain number, which must
  // not be cut.
  constexpr std::string_view kColumns =
      "SELECT id, CASE WHEN imap_uid_validity <> 0 THEN imap_uid & 4294967295 ELSE imap_uid END, "
      "folder, sender, subject, received_at, attachment_count, status, "
      "error_message, created_at, body_text FROM mailbox_messages WHERE company_id = ?1";
  // The shared text already uses ?1 for the company, so added placeholders start at ?2, and the
  // limit moves to ?3 once a status is bound. Only constant text goes through the format call; the
  // status is bound as a value, so an unknown one simply gives an empty list.
  auto rows = status == "all"
                  ? conn.query(fmt::format("{} ORDER BY received_at DESC LIMIT ?2", kColumns),
                               {std::string(company), kMessageListLimit})
                  : conn.query(fmt::format("{} AND status = ?2 ORDER BY received_at DESC LIMIT ?3",
                                           kColumns),
                               {std::string(company), std::string(status), kMessageListLimit});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<MailboxMessage> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    MailboxMessage message;
    message.id = row.integer(0).value_or(0);
    message.imap_uid = row.integer(1).value_or(0);
    message.folder = row.text(2).value_or("");
    message.sender = row.text(3).value_or("");
    message.subject = row.text(4).value_or("");
    message.received_at = row.text(5).value_or("");
    message.attachment_count = row.integer(6).value_or(0);
    message.status = row.text(7).value_or("");
    // Kept optional, so a message without an error differs from one whose error text is empty.
    message.error_message = row.text(8);
    message.created_at = row.text(9).value_or("");
    message.body_text = row.text(10);
    out.push_back(std::move(message));
  }
  return out;
}

storage::Result<MailboxAttachment> read_mailbox_attachment(storage::Connection& conn,
                                                           std::string_view company,
                                                           std::int64_t id) {
  // The join is the ownership check: the query reaches the company through the attachment's
  // message, so an attachment id alone is not enough to read its bytes.
  auto row = conn.query_one(
      "SELECT a.filename, a.content_type, a.bytes FROM mailbox_attachments a JOIN "
      "mailbox_messages m ON m.id = a.message_id WHERE a.id = ?1 AND m.company_id = ?2",
      {id, std::string(company)});
  if (!row) return storage::fail(std::move(row.error()));
  // The result has two layers: the outer one tells whether the query ran, the inner one whether it
  // found a row.
  if (!*row) return storage::fail(DomainError::not_found("MailboxAttachment", std::to_string(id)));
  return MailboxAttachment{(*row)->text(0).value_or(""), (*row)->text(1).value_or(""),
                           blob_or_text(**row, 2)};
}

storage::Result<std::vector<std::pair<std::string, std::string>>> mailbox_message_files(
    storage::Connection& conn, std::string_view company, std::int64_t id) {
  // The message is looked up before its files, so that an unknown message gives not found while an
  // existing one without attachments gives an empty list. This lookup also carries the company
  // check, which the second query relies on because it selects by message id alone.
  auto owner =
      conn.query_one("SELECT company_id FROM mailbox_messages WHERE id = ?1 AND company_id = ?2",
                     {id, std::string(company)});
  if (!owner) return storage::fail(std::move(owner.error()));
  if (!*owner) return storage::fail(DomainError::not_found("MailboxMessage", std::to_string(id)));
  auto rows = conn.query(
      "SELECT filename, bytes FROM mailbox_attachments WHERE message_id = ?1 ORDER BY id", {id});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    out.emplace_back(row.text(0).value_or(""), blob_or_text(row, 1));
  }
  return out;
}

storage::Result<std::int64_t> count_pending_mailbox_messages(storage::Connection& conn,
                                                             std::string_view company) {
  auto row = conn.query_one(
      "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND status = 'pending'",
      {std::string(company)});
  if (!row) return storage::fail(std::move(row.error()));
  // COUNT(*) yields a row even when nothing matches, so an empty inbox gives 0 from the query
  // itself; the fallback covers a result without a row.
  return *row ? (*row)->int64(0) : 0;
}

// The current status is not examined, so a message in any status can be dismissed, and dismissing
// it again succeeds as long as the row exists.
storage::Result<void> dismiss_mailbox_message(storage::Connection& conn, std::string_view company,
                                              std::int64_t id) {
  auto changed = conn.execute(
      "UPDATE mailbox_messages SET status = 'dismissed' WHERE id = ?1 AND company_id = ?2",
      {id, std::string(company)});
  if (!changed) return storage::fail(std::move(changed.error()));
  if (*changed == 0) {
    return storage::fail(DomainError::not_found("MailboxMessage", std::to_string(id)));
  }
  return {};
}

// The number of changed rows is not looked at, so unlike a dismissal this succeeds even when the
// company holds no such message. A stored error_message is left as it was.
storage::Result<void> mark_mailbox_message_processed(storage::Connection& conn,
                                                     std::string_view company, std::int64_t id) {
  auto done = conn.execute(
      "UPDATE mailbox_messages SET status = 'processed' WHERE id = ?1 AND company_id = ?2",
      {id, std::string(company)});
  if (!done) return storage::fail(std::move(done.error()));
  return {};
}

// Status and reason are written in one statement, so a reader never sees the new status without
// its reason. A later failure replaces the earlier reason, and an id that matches nothing still
// counts as success.
storage::Result<void> fail_mailbox_message(storage::Connection& conn, std::string_view company,
                                           std::int64_t id, std::string_view reason) {
  auto failed = conn.execute(
      "UPDATE mailbox_messages SET status = 'error', error_message = ?1 WHERE id = ?2 AND "
      "company_id = ?3",
      {std::string(reason), id, std::string(company)});
  if (!failed) return storage::fail(std::move(failed.error()));
  return {};
}

}  // namespace tallvane::mailbox
