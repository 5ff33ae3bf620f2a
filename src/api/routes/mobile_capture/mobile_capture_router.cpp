/*
 * Turns one multipart upload into one stored capture. The handler checks the rate limit, the
 * company and the upload permission before it parses the body, then feeds the parts one by one to
 * a helper that fills a shared record or refuses the request. The database connection for storing
 * is taken only after the whole form has passed, so a refused part leaves nothing stored. The
 * answer is built from the same record, so it shows the values as they were tidied up.
 */
#include "api/routes/mobile_capture/mobile_capture_router.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/routes/documents/documents_router.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "documents/document_files.hpp"
#include "documents/mobile_capture.hpp"
#include "http/multipart.hpp"

namespace tallvane::api::routes::mobile_capture {

namespace {

using core::json::Json;
using storage::DomainError;

// The capture and whether its file part has come.
struct CaptureFields {
  tallvane::documents::MobileCapture capture;
  bool has_file = false;
};

// Files one part into `f`, going by the part's name. Only file parts can fail; a text part that is
// blank, not valid UTF-8 or under an unknown name is passed over with success. A text field sent
// twice keeps the later value.
storage::Result<void> take_capture_part(http::MultipartPart& part, CaptureFields& f) {
  const std::string& name = part.name;
  if (name == "file" || name == "image" || name == "photo") {
    if (part.file_name) f.capture.filename = *part.file_name;
    if (part.content_type) f.capture.content_type = *part.content_type;
    // A part that declares no content type is judged by the value the capture already holds.
    if (!tallvane::documents::is_capture_content_type_allowed(f.capture.content_type)) {
      return storage::fail(DomainError::validation("error.mobile_capture.bad_content_type"));
    }
    // A file of exactly the maximum size still passes.
    if (part.data.size() > tallvane::documents::kMaxCaptureBytes) {
      return storage::fail(DomainError::validation("error.mobile_capture.too_large"));
    }
    // An empty file part counts as no file: `has_file` stays false, so a filled part may still
    // follow, and without one the handler refuses the form. The type check above has already run,
    // so an empty part of a forbidden type is refused.
    if (part.data.empty()) return {};
    // One capture is one file: a second file is refused, never glued on.
    if (f.has_file) {
      return storage::fail(DomainError::validation("error.mobile_capture.multiple_files"));
    }
    // The declared type is only the client's word, so the bytes must show a known format that
    // agrees with it. Both mismatches give the same error key as a forbidden type.
    const auto format = tallvane::documents::sniff_document_format(part.data);
    if (!format || !tallvane::documents::declared_type_fits(f.capture.content_type, *format)) {
      return storage::fail(DomainError::validation("error.mobile_capture.bad_content_type"));
    }
    f.capture.file = std::move(part.data);
    f.has_file = true;
    return {};
  }
  if (!core::is_valid_utf8(part.data)) return {};
  // Hints are trimmed but not checked for meaning here: an amount of " 12,50 " is kept as the text
  // "12,50", and a currency of " eur " becomes "EUR".
  const std::string value(core::trim(part.data));
  if (value.empty()) return {};
  if (name == "amount") {
    f.capture.amount = value;
  } else if (name == "currency") {
    f.capture.currency = core::to_uppercase(value);
  } else if (name == "category") {
    f.capture.category = value;
  } else if (name == "receipt_date") {
    f.capture.receipt_date = value;
  } else if (name == "notes") {
    f.capture.notes = value;
  }
  return {};
}

http::Response capture_mobile_receipt(const AppState& state, http::Request& request) {
  // Without a configured limiter the default check stands in and the request goes on.
  if (auto refused = state.action_limiter
                         ? check_rate_limit(*state.action_limiter, client_identity_key(request),
                                            "mobile_capture")
                         : RateLimitCheck{}) {
    return error_response(DomainError::rate_limited(
        with_retry_after("error.mobile_capture.rate_limited", refused.retry_after)));
  }
  // The body is still unread at this point, so no company from it is passed on.
  auto company = resolve_request_context(state, request, std::nullopt);
  if (!company) return error_response(std::move(company.error()));
  if (auto key = documents::require_upload_permission(state, request, *company); !key) {
    return error_response(std::move(key.error()));
  }
  const std::optional<std::string> user = current_session_user_id(state, request);

  auto parts = http::read_multipart(request);
  if (!parts) {
    // A bad boundary is answered as plain text with status 400; the other multipart failures go
    // through the coded error answer.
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

  auto conn = connection(state);
  // The error here is already a finished response, so it is returned as it is, unlike the domain
  // errors around it.
  if (!conn) return std::move(conn.error());
  // Rows and audit entry on one connection, so busy captures never wait on
  // each other for a second one.
  auto id = tallvane::documents::store_mobile_capture(**conn, *company, fields.capture, user,
                                                      state.clock->now());
  if (!id) return error_response(std::move(id.error()));
  Json out = Json::object();
  out["status"] = "saved";
  out["mailbox_message_id"] = *id;
  // An absent amount or category is answered as null, so the member is present either way.
  out["amount"] = fields.capture.amount ? Json(*fields.capture.amount) : Json(nullptr);
  out["currency"] = fields.capture.currency;
  out["category"] = fields.capture.category ? Json(*fields.capture.category) : Json(nullptr);
  out["filename"] = fields.capture.filename;
  out["bytes"] = fields.capture.file.size();
  return json_answer(out);
}

}  // namespace

http::Router build_mobile_capture_router(const SharedState& state) {
  http::Router r;
  r.post("/", with_state(state, capture_mobile_receipt));
  return r;
}

}  // namespace tallvane::api::routes::mobile_capture
