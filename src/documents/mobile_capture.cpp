/*
 * Checks the declared type of a photographed receipt and stores the capture as a pending mailbox
 * message. store_mobile_capture first has insert_capture_rows commit the message, its attachment
 * and the hints, and then writes an audit entry outside that transaction. The message id ties the
 * rows together and is also what the audit entry refers to.
 */
#include "documents/mobile_capture.hpp"

#include <fmt/format.h>

#include <utility>

#include "audit/audit_store.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace tallvane::documents {

namespace {

// The currency shows only beside an amount: amount 12.50, EUR and category fuel give "Mobile
// capture 12.50 EUR (fuel)", while the category alone gives "Mobile capture (fuel)".
std::string capture_subject(const MobileCapture& f) {
  if (!f.amount && !f.category) return "Mobile capture";
  if (!f.amount) return fmt::format("Mobile capture ({})", *f.category);
  if (!f.category) return fmt::format("Mobile capture {} {}", *f.amount, f.currency);
  return fmt::format("Mobile capture {} {} ({})", *f.amount, f.currency, *f.category);
}

// A missing hint is bound as an empty Value instead of as empty text, which keeps "not given"
// apart from "given but empty".
storage::Value text_or_null(const std::optional<std::string>& v) {
  return v ? storage::Value(*v) : storage::Value();
}

// The three rows of one capture in one transaction.
storage::Result<std::int64_t> insert_capture_rows(storage::Connection& conn,
                                                  std::string_view company, const MobileCapture& f,
                                                  const std::string& sender,
                                                  const std::optional<std::string>& user,
                                                  std::int64_t now_ms,
                                                  const std::string& received_at) {
  // Immediate mode takes SQLite's write lock at the start. With a lock taken only at the first
  // INSERT, another writer could add a row between reading the highest uid and using it.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  auto top = conn.query_one(
      "SELECT MAX(imap_uid) FROM mailbox_messages WHERE company_id = ?1 AND folder = 'MOBILE'",
      {std::string(company)});
  if (!top) return storage::fail(std::move(top.error()));
  // With now_ms 1000, a highest uid of 1000 gives 1001, 1005 gives 1006, and 900 leaves 1000. In
  // an empty folder MAX still returns one row, but its value is NULL, so the time stands.
  std::int64_t uid = now_ms;
  if (*top) {
    if (auto highest = (*top)->integer(0); highest && *highest >= uid) uid = *highest + 1;
  }
  auto message = conn.execute(
      "INSERT INTO mailbox_messages (company_id, imap_uid, folder, sender, subject, received_at, "
      "attachment_count, status) VALUES (?1, ?2, 'MOBILE', ?3, ?4, ?5, 1, 'pending')",
      {std::string(company), uid, sender, capture_subject(f), received_at});
  if (!message) return storage::fail(std::move(message.error()));
  // Must be read before the next INSERT, which would replace it with the attachment's row id.
  const std::int64_t id = conn.last_insert_rowid();
  auto attachment = conn.execute(
      "INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) "
      "VALUES (?1, ?2, ?3, ?4)",
      {id, f.filename, f.content_type, storage::Blob{f.file}});
  if (!attachment) return storage::fail(std::move(attachment.error()));
  auto capture = conn.execute(
      "INSERT INTO mobile_captures (mailbox_message_id, company_id, amount, currency, category, "
      "receipt_date, notes, captured_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {id, std::string(company), text_or_null(f.amount), f.currency, text_or_null(f.category),
       text_or_null(f.receipt_date), text_or_null(f.notes), text_or_null(user)});
  if (!capture) return storage::fail(std::move(capture.error()));
  if (auto done = tx->commit(); !done) return storage::fail(std::move(done.error()));
  return id;
}

}  // namespace

// Parameters are cut off before comparing, so "Image/JPEG; name=x" counts as "image/jpeg". The
// generic octet-stream type claims nothing about the content and therefore fits each format; two
// other spellings of the JPEG type are accepted for JPEG bytes only.
bool declared_type_fits(std::string_view declared, DocumentFormat format) {
  std::string type = core::ascii_lowercase(declared);
  if (const std::size_t semi = type.find(';'); semi != type.npos) type.resize(semi);
  type = std::string(core::trim(type));
  if (type == "application/octet-stream") return true;
  const std::string_view sniffed = document_content_type(format);
  if (type == sniffed) return true;
  return format == DocumentFormat::jpeg && (type == "image/jpg" || type == "image/pjpeg");
}

// Parameters are not cut off here, unlike in declared_type_fits: "application/pdf; x=1" is
// refused, whereas the prefix test lets "image/png; x=1" pass.
bool is_capture_content_type_allowed(std::string_view content_type) {
  const std::string lower = core::ascii_lowercase(content_type);
  return lower.starts_with("image/") || lower == "application/pdf" ||
         lower == "application/octet-stream";
}

std::string debug_optional_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  // Read as unsigned char so that UTF-8 bytes from 0x80 up are not taken for negative values below
  // 0x20; they are copied unchanged.
  for (unsigned char c : *value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

storage::Result<std::int64_t> store_mobile_capture(storage::Connection& conn,
                                                   std::string_view company,
                                                   const MobileCapture& capture,
                                                   const std::optional<std::string>& user,
                                                   const core::Timestamp& now) {
  // Only the sender falls back to "mobile"; captured_by receives the optional itself and stays
  // empty without a user.
  const std::string sender = user.value_or("mobile");
  auto id = insert_capture_rows(conn, company, capture, sender, user, now.unix_millis(),
                                now.to_rfc3339());
  if (!id) return id;
  const audit::AuditRecord capture_audit{
      std::string(company),
      std::nullopt,
      "mobile_capture",
      "mailbox_message",
      std::to_string(*id),
      fmt::format("amount={} category={} bytes={}", debug_optional_text(capture.amount),
                  debug_optional_text(capture.category), capture.file.size())};
  // The capture is already committed at this point, so a failed audit entry is logged and the id
  // still returned. An error here would tell the caller that nothing was stored.
  if (auto audited = audit::insert_audit_record(conn, capture_audit); !audited) {
    core::log::get("tallvane::api")
        .warn("Audit entry not written for capture {}: {}", *id, audited.error().display());
  }
  return id;
}

}  // namespace tallvane::documents
