#include "api/routes/mobile_capture/mobile_capture_router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "audit/audit_store.hpp"
#include "api/routes/documents/document_files.hpp"
#include "api/routes/documents/documents_router.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "http/multipart.hpp"

namespace tallvane::api::routes::mobile_capture {

namespace {

using core::json::Json;
using storage::DomainError;

struct CaptureFields {
  std::string file;
  bool has_file = false;
  std::string filename = "bon.jpg";
  std::string content_type = "application/octet-stream";
  std::string currency = "EUR";
  std::optional<std::string> amount;
  std::optional<std::string> category;
  std::optional<std::string> receipt_date;
  std::optional<std::string> notes;
};

// The declared type must not contradict the bytes: a PDF declared as an
// image, or an image of another kind, is refused like an unknown format.
bool declared_type_fits(std::string_view declared, api::documents::DocumentFormat format) {
  std::string type = core::ascii_lowercase(declared);
  if (const std::size_t semi = type.find(';'); semi != type.npos) type.resize(semi);
  type = std::string(core::trim(type));
  if (type == "application/octet-stream") return true;
  const std::string_view sniffed = api::documents::document_content_type(format);
  if (type == sniffed) return true;
  return format == api::documents::DocumentFormat::jpeg &&
         (type == "image/jpg" || type == "image/pjpeg");
}

storage::Result<void> take_capture_part(http::MultipartPart& part, CaptureFields& f) {
  const std::string& name = part.name;
  if (name == "file" || name == "image" || name == "photo") {
    if (part.file_name) f.filename = *part.file_name;
    if (part.content_type) f.content_type = *part.content_type;
    if (!is_capture_content_type_allowed(f.content_type)) {
      return storage::fail(DomainError::validation("error.mobile_capture.bad_content_type"));
    }
    if (part.data.size() > kMaxCaptureBytes) {
      return storage::fail(DomainError::validation("error.mobile_capture.too_large"));
    }
    if (part.data.empty()) return {};
    // One capture is one file: a second file is refused, never glued on.
    if (f.has_file) {
      return storage::fail(DomainError::validation("error.mobile_capture.multiple_files"));
    }
    const auto format = api::documents::sniff_document_format(part.data);
    if (!format || !declared_type_fits(f.content_type, *format)) {
      return storage::fail(DomainError::validation("error.mobile_capture.bad_content_type"));
    }
    f.file = std::move(part.data);
    f.has_file = true;
    return {};
  }
  if (!core::is_valid_utf8(part.data)) return {};
  const std::string value(core::trim(part.data));
  if (value.empty()) return {};
  if (name == "amount") {
    f.amount = value;
  } else if (name == "currency") {
    f.currency = core::to_uppercase(value);
  } else if (name == "category") {
    f.category = value;
  } else if (name == "receipt_date") {
    f.receipt_date = value;
  } else if (name == "notes") {
    f.notes = value;
  }
  return {};
}

std::string capture_subject(const CaptureFields& f) {
  if (!f.amount && !f.category) return "Mobile capture";
  if (!f.amount) return fmt::format("Mobile capture ({})", *f.category);
  if (!f.category) return fmt::format("Mobile capture {} {}", *f.amount, f.currency);
  return fmt::format("Mobile capture {} {} ({})", *f.amount, f.currency, *f.category);
}

storage::Value text_or_null(const std::optional<std::string>& v) {
  return v ? storage::Value(*v) : storage::Value();
}

// The three rows of one capture in one transaction; the message's uid is
// the capture time in milliseconds, moved past any uid the folder already
// holds so two captures in one millisecond both land.
storage::Result<std::int64_t> store_capture(storage::Connection& conn, std::string_view company,
                                            const CaptureFields& f, const std::string& sender,
                                            const std::optional<std::string>& user,
                                            std::int64_t now_ms, const std::string& received_at) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  auto top = conn.query_one(
      "SELECT MAX(imap_uid) FROM mailbox_messages WHERE company_id = ?1 AND folder = 'MOBILE'",
      {std::string(company)});
  if (!top) return storage::fail(std::move(top.error()));
  std::int64_t uid = now_ms;
  if (*top) {
    if (auto highest = (*top)->integer(0); highest && *highest >= uid) uid = *highest + 1;
  }
  auto message = conn.execute(
      "INSERT INTO mailbox_messages (company_id, imap_uid, folder, sender, subject, received_at, "
      "attachment_count, status) VALUES (?1, ?2, 'MOBILE', ?3, ?4, ?5, 1, 'pending')",
      {std::string(company), uid, sender, capture_subject(f), received_at});
  if (!message) return storage::fail(std::move(message.error()));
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

http::Response capture_mobile_receipt(const AppState& state, http::Request& request) {
  if (state.action_limiter &&
      check_rate_limit(*state.action_limiter, client_identity_key(request), "mobile_capture")) {
    return error_response(DomainError::rate_limited("error.mobile_capture.rate_limited"));
  }
  auto company = resolve_request_context(state, request, std::nullopt);
  if (!company) return error_response(std::move(company.error()));
  if (auto key = documents::require_upload_permission(state, request, *company); !key) {
    return error_response(std::move(key.error()));
  }
  const std::optional<std::string> user = current_session_user_id(state, request);

  auto parts = http::read_multipart(request);
  if (!parts) {
    if (parts.error().kind == http::MultipartErrorKind::invalid_boundary) {
      return http::Response::text(400, std::string(parts.error().message()));
    }
    return error_response(
        DomainError::import(fmt::format("upload error: {}", parts.error().message())));
  }
  CaptureFields fields;
  for (http::MultipartPart& part : *parts) {
    if (auto taken = take_capture_part(part, fields); !taken) {
      return error_response(std::move(taken.error()));
    }
  }
  if (!fields.has_file)
    return error_response(DomainError::validation("error.mobile_capture.no_file"));

  const core::Timestamp now = state.clock->now();
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  const std::string sender = user.value_or("mobile");
  auto id =
      store_capture(**conn, *company, fields, sender, user, now.unix_millis(), now.to_rfc3339());
  if (!id) return error_response(std::move(id.error()));

  // On the connection already held, so busy captures never wait on each other for a second one.
  const audit::AuditRecord capture_audit{
      *company,
      std::nullopt,
      "mobile_capture",
      "mailbox_message",
      std::to_string(*id),
      fmt::format("amount={} category={} bytes={}", debug_optional_text(fields.amount),
                  debug_optional_text(fields.category), fields.file.size())};
  if (auto audited = audit::insert_audit_record(**conn, capture_audit); !audited) {
    core::log::get("tallvane::api")
        .warn("Audit entry not written for capture {}: {}", *id, audited.error().display());
  }
  Json out = Json::object();
  out["status"] = "saved";
  out["mailbox_message_id"] = *id;
  out["amount"] = fields.amount ? Json(*fields.amount) : Json(nullptr);
  out["currency"] = fields.currency;
  out["category"] = fields.category ? Json(*fields.category) : Json(nullptr);
  out["filename"] = fields.filename;
  out["bytes"] = fields.file.size();
  return json_answer(out);
}

}  // namespace

bool is_capture_content_type_allowed(std::string_view content_type) {
  const std::string lower = core::ascii_lowercase(content_type);
  return lower.starts_with("image/") || lower == "application/pdf" ||
         lower == "application/octet-stream";
}

std::string debug_optional_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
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

http::Router build_mobile_capture_router(const SharedState& state) {
  http::Router r;
  r.post("/", with_state(state, capture_mobile_receipt));
  return r;
}

}  // namespace tallvane::api::routes::mobile_capture
