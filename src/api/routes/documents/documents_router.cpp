/*
 * Handles listing, uploading, downloading and deleting a company's documents over HTTP. Each
 * handler reads its query into a record, hands that record to scope_request, which yields the
 * company and a database connection, and then calls the document store for that company. Failures
 * of the query reader and of scope_request are already responses and are returned as they stand,
 * while store failures pass through error_response. Upload takes a longer path: it parses a
 * multipart body, checks its own pair of permissions and gives the connection back before the
 * write.
 */
#include "api/routes/documents/documents_router.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/records/query_records.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "documents/document_files.hpp"
#include "documents/document_store.hpp"
#include "http/multipart.hpp"

namespace tallvane::api::routes::documents {

namespace {

using core::json::Json;
using storage::DomainError;

http::Response list_documents(const AppState& state, http::Request& request) {
  auto q = read_query_record(request,
                             records::read_CompanyTransactionQuery<std::optional<std::int64_t>>);
  if (!q) return std::move(q.error());
  // The query record moves into the scope here, so from this point its fields are read through
  // in->in and no longer through q.
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  auto documents =
      tallvane::documents::list_documents(*in->conn, in->company, in->in.transaction_id);
  if (!documents) return error_response(std::move(documents.error()));
  // Starting from an array keeps the answer's shape when there is nothing to list: "items" is then
  // an empty array, not null.
  Json items = Json::array();
  for (const tallvane::documents::DocumentEntry& document : *documents) {
    Json item = Json::object();
    item["id"] = document.id;
    core::json::set_or_null(item, "transaction_id", document.transaction_id);
    item["filename"] = document.filename;
    item["mime_type"] = document.mime_type;
    item["size_bytes"] = document.size_bytes;
    item["uploaded_at"] = document.uploaded_at;
    items.push_back(std::move(item));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  return json_answer(out);
}

http::Response upload_document(const AppState& state, http::Request& request) {
  auto q = read_query_record(request,
                             records::read_CompanyTransactionQuery<std::optional<std::int64_t>>);
  if (!q) return std::move(q.error());
  // The file part is read where it lies in the body and written from there:
  // a copy of each upload cost as much as the write.
  auto body = http::BodyBytes::of(request);
  if (!body) return error_response(DomainError::import("Upload error: " + body.error()));
  http::MultipartLimits limits;
  limits.copy_data = false;
  auto parts =
      http::read_multipart(request.header("content-type").value_or(""), body->bytes(), limits);
  // A bad boundary is answered at once, as plain text with status 400. Any other parse error stays
  // in parts until the company and the permission have been checked, so a caller who may not
  // upload gets the permission error and not details of the body.
  if (!parts) {
    if (parts.error().kind == http::MultipartErrorKind::invalid_boundary) {
      return http::Response::text(400, std::string(parts.error().message()));
    }
  }
  // No permission is named in this call because either of two will do for an upload;
  // require_upload_permission tries both below.
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  if (auto key = require_upload_permission(state, request, in->company); !key) {
    return error_response(std::move(key.error()));
  }
  if (!parts) return error_response(DomainError::import(std::string(parts.error().message())));
  if (parts->empty()) return error_response(DomainError::import("No file uploaded"));

  // Only the first part counts, whatever its name.
  http::MultipartPart& part = parts->front();
  // value_or fills in only what is absent: a part without a file name is stored as "document", one
  // without a type as application/octet-stream.
  const std::string filename = part.file_name.value_or("document");
  const std::string mime_type = part.content_type.value_or("application/octet-stream");
  // A view into the request body, not a copy, so body must stay alive until store_document
  // returns. With data_offset 120 and data_size 5 it covers bytes 120 to 124.
  const std::string_view content = body->bytes().substr(part.data_offset, part.data_size);
  const std::string id = core::new_uuid_v4();
  // This is the last use of the scope's connection, so it has to come before the release below.
  const std::optional<std::string> folder =
      tallvane::documents::document_storage_folder(*in->conn, in->company);
  // The connection goes back now: holding it through the file's write and
  // sync and the wait for the commit kept the other requests waiting for one.
  { const storage::PooledConnection released = std::move(in->conn); }
  // Only conn was moved out of the scope, so company and transaction_id can still be read. The
  // store is given the database itself, not a connection.
  auto stored = tallvane::documents::store_document(
      *state.db, {id, in->company, in->in.transaction_id, filename, mime_type, content}, folder);
  if (!stored) return error_response(std::move(stored.error()));
  const auto size = static_cast<std::int64_t>(content.size());
  Json out = Json::object();
  out["status"] = "uploaded";
  out["id"] = id;
  out["filename"] = filename;
  out["size"] = size;
  return json_answer(out);
}

http::Response download_document(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, records::read_IdCompanyQuery<std::optional<std::string>>);
  if (!q) return std::move(q.error());
  // Copied out before q is moved from on the next line. A request without an id goes on with an
  // empty one, and the store's result decides the answer.
  const std::string id = q->id.value_or("");
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  auto document = tallvane::documents::read_document(*in->conn, id, in->company);
  if (!document) return error_response(std::move(document.error()));
  std::string& content = document->content;
  // The type comes from the bytes, never from what the uploader declared:
  // only a recognised PDF or image is shown inline.
  http::Response r;
  r.status = 200;
  // The name ends up between double quotes in a header, where a raw quote would end the value
  // early, so the stored name is never used directly.
  const std::string name = sanitize_upload_filename(document->filename);
  if (auto format = tallvane::documents::sniff_document_format(content)) {
    r.headers.set("content-type", std::string(tallvane::documents::document_content_type(*format)));
    r.headers.set("content-disposition", fmt::format("inline; filename=\"{}\"", name));
  } else {
    r.headers.set("content-type", "application/octet-stream");
    r.headers.set("content-disposition", fmt::format("attachment; filename=\"{}\"", name));
  }
  // Tells the browser to keep to the type given above instead of guessing one from the bytes,
  // which matters most for the unrecognised files sent as octet-stream.
  r.headers.set("x-content-type-options", "nosniff");
  // Moved last: content refers to the document's own string, and the format check above still
  // needs its bytes.
  r.body = std::move(content);
  return r;
}

http::Response delete_document(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, records::read_IdCompanyQuery<std::optional<std::string>>);
  if (!q) return std::move(q.error());
  const std::string id = q->id.value_or("");
  // Deleting is the one handler that names its permission in the scope call; list and download
  // pass none.
  auto in = scope_request(state, request, std::move(*q), "booking.update");
  if (!in) return std::move(in.error());
  if (auto deleted = tallvane::documents::delete_document(*in->conn, id, in->company); !deleted) {
    return error_response(std::move(deleted.error()));
  }
  Json out = Json::object();
  out["status"] = "deleted";
  return json_answer(out);
}

}  // namespace

// Tries `booking.create` first and `client.upload` only if that is refused, so one of the two is
// enough. When both are refused the first error is returned: a caller with neither is told about
// `booking.create`, not about the portal permission.
storage::Result<void> require_upload_permission(const AppState& state, const http::Request& request,
                                                std::string_view company) {
  auto booking = permissions::require_permission(state, request, company, "booking.create");
  if (booking) return {};
  if (permissions::require_permission(state, request, company, "client.upload")) return {};
  return booking;
}

// Paths are relative to wherever the router is mounted. with_state binds the shared state, so the
// handlers can stay plain functions of state and request.
http::Router build_documents_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_documents));
  r.post("/", with_state(state, upload_document));
  r.get("/download", with_state(state, download_document));
  r.del("/delete", with_state(state, delete_document));
  return r;
}

}  // namespace tallvane::api::routes::documents
