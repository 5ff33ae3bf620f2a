#include "api/routes/documents/documents_router.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/permissions/check.hpp"
#include "api/records/query_records.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "audit/audit_store.hpp"
#include "api/routes/documents/document_files.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "http/multipart.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::documents {

namespace {

using core::json::Json;
using storage::DomainError;

core::log::Logger& documents_log() { return core::log::get("tallvane::api::documents"); }

http::Response list_documents(const AppState& state, http::Request& request) {
  auto q = read_query_record(request,
                             records::read_CompanyTransactionQuery<std::optional<std::int64_t>>);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  const bool by_transaction = in->in.transaction_id.has_value();
  auto rows = in->conn->query(
      "SELECT id, company_id, transaction_id, filename, mime_type, size_bytes, uploaded_at "
      "FROM documents WHERE company_id = ?1 AND (?2 = 0 OR transaction_id = ?3) "
      "ORDER BY uploaded_at DESC",
      {in->company, std::int64_t{by_transaction ? 1 : 0}, in->in.transaction_id.value_or(0)});
  if (!rows) return error_response(std::move(rows.error()));
  Json items = Json::array();
  for (const storage::Row& row : *rows) {
    Json item = Json::object();
    item["id"] = row.str(0);
    core::json::set_or_null(item, "transaction_id", row.integer(2));
    item["filename"] = row.str(3);
    item["mime_type"] = row.str(4);
    item["size_bytes"] = row.int64(5);
    item["uploaded_at"] = row.str(6);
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
  if (!parts) {
    if (parts.error().kind == http::MultipartErrorKind::invalid_boundary) {
      return http::Response::text(400, std::string(parts.error().message()));
    }
  }
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  if (auto key = require_upload_permission(state, request, in->company); !key) {
    return error_response(std::move(key.error()));
  }
  if (!parts) return error_response(DomainError::import(std::string(parts.error().message())));
  if (parts->empty()) return error_response(DomainError::import("No file uploaded"));

  // Only the first part counts, whatever its name.
  http::MultipartPart& part = parts->front();
  const std::string filename = part.file_name.value_or("document");
  const std::string mime_type = part.content_type.value_or("application/octet-stream");
  const std::string_view content = body->bytes().substr(part.data_offset, part.data_size);
  if (content.size() > api::documents::kMaxDocumentBytes) {
    return error_response(DomainError::validation("error.upload.too_large|max_mb=25"));
  }
  if (!api::documents::is_supported_document_format(content)) {
    return error_response(DomainError::validation("error.upload.unsupported_format"));
  }
  const std::string id = core::new_uuid_v4();
  const auto size = static_cast<std::int64_t>(content.size());
  const storage::Value transaction =
      in->in.transaction_id ? storage::Value(*in->in.transaction_id) : storage::Value();
  const bool in_files =
      storage::setting_get(*in->conn, in->company, "document_storage", "database") == "filesystem";
  const std::string folder_setting =
      in_files ? storage::setting_get(*in->conn, in->company, "document_storage_path",
                                      api::documents::kDefaultStoragePath)
               : std::string();
  // The connection goes back now: holding it through the file's write and
  // sync and the wait for the commit kept the other requests waiting for one.
  { const storage::PooledConnection released = std::move(in->conn); }
  // The row and its audit entry in one commit, shared with the uploads that
  // are stored at the same time; the work runs on the connection of whichever
  // upload commits.
  auto store_row = [&](std::string_view sql,
                       const std::vector<storage::Value>& params) -> storage::Result<void> {
    return state.db->group_commit().run(
        *state.db, [&](storage::Connection& writer) -> storage::Result<void> {
          if (auto inserted = writer.execute(sql, params); !inserted) {
            return storage::fail(std::move(inserted.error()));
          }
          if (auto audited = audit::insert_audit_record(
                  writer, {in->company, std::nullopt, "upload", "document", id, filename});
              !audited) {
            documents_log().warn("Audit entry not written for document {}: {}", id,
                                 audited.error().display());
          }
          return {};
        });
  };

  if (!in_files) {
    auto stored = store_row(
        "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, "
        "data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {id, in->company, transaction, filename, mime_type, size,
         storage::Blob{std::string(content)}});
    if (!stored) return error_response(std::move(stored.error()));
  } else {
    if (!api::documents::is_safe_company_folder(in->company)) {
      return error_response(DomainError::storage("Cannot create storage dir: invalid company id"));
    }
    const std::filesystem::path folder = std::filesystem::path(folder_setting) / in->company;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return error_response(
          DomainError::storage(fmt::format("Cannot create storage dir: {}", ec.message())));
    }
    // Written under a temporary name and flushed before the row names it, so
    // a crash leaves either no file or one the start-up sweep sets aside.
    auto written = api::documents::write_document_file(
        folder, api::documents::stored_file_name(id, filename), content);
    if (!written) {
      return error_response(
          DomainError::storage(fmt::format("Failed to write file: {}", written.error())));
    }
    auto stored = store_row(
        "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, "
        "data, storage_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {id, in->company, transaction, filename, mime_type, size, storage::Blob{},
         written->string()});
    if (!stored) {
      std::error_code gone;
      std::filesystem::remove(*written, gone);
      return error_response(std::move(stored.error()));
    }
  }
  Json out = Json::object();
  out["status"] = "uploaded";
  out["id"] = id;
  out["filename"] = filename;
  out["size"] = size;
  return json_answer(out);
}

// A stored path is followed only when it has the shape of this row's file.
storage::Result<void> check_document_path(storage::Connection& conn, const std::string& stored,
                                          std::string_view id, std::string_view company) {
  auto folders = api::documents::configured_storage_folders(conn);
  if (!folders) return storage::fail(std::move(folders.error()));
  if (auto refusal = api::documents::document_path_refusal(stored, id, company, *folders)) {
    return storage::fail(DomainError::storage("not a document file: " + *refusal));
  }
  return {};
}

storage::Result<std::string> read_document_file(storage::Connection& conn,
                                                const std::string& stored, std::string_view id,
                                                std::string_view company) {
  if (auto ok = check_document_path(conn, stored, id, company); !ok) {
    return storage::fail(
        DomainError::storage("Failed to read document file: " + ok.error().message));
  }
  auto bytes = api::documents::read_document_file_bytes(stored);
  if (!bytes) {
    return storage::fail(DomainError::storage(
        fmt::format("Failed to read document file: {}", bytes.error().message())));
  }
  return std::move(*bytes);
}

http::Response download_document(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, records::read_IdCompanyQuery<std::optional<std::string>>);
  if (!q) return std::move(q.error());
  const std::string id = q->id.value_or("");
  auto in = scope_request(state, request, std::move(*q), std::nullopt);
  if (!in) return std::move(in.error());
  auto row = in->conn->query_one(
      "SELECT filename, mime_type, data, storage_path FROM documents "
      "WHERE id = ?1 AND company_id = ?2",
      {id, in->company});
  if (!row) return error_response(std::move(row.error()));
  if (!*row) return error_response(DomainError::not_found("Document", id));
  std::string content;
  if (auto stored = (*row)->text(3)) {
    auto bytes = read_document_file(*in->conn, *stored, id, in->company);
    if (!bytes) return error_response(std::move(bytes.error()));
    content = std::move(*bytes);
  } else if (const auto* blob = std::get_if<storage::Blob>(&(*row)->at(2))) {
    content = blob->bytes;
  } else {
    content = (*row)->str(2);
  }
  // The type comes from the bytes, never from what the uploader declared:
  // only a recognised PDF or image is shown inline.
  http::Response r;
  r.status = 200;
  const std::string name = sanitize_upload_filename((*row)->str(0));
  if (auto format = api::documents::sniff_document_format(content)) {
    r.headers.set("content-type", std::string(api::documents::document_content_type(*format)));
    r.headers.set("content-disposition", fmt::format("inline; filename=\"{}\"", name));
  } else {
    r.headers.set("content-type", "application/octet-stream");
    r.headers.set("content-disposition", fmt::format("attachment; filename=\"{}\"", name));
  }
  r.headers.set("x-content-type-options", "nosniff");
  r.body = std::move(content);
  return r;
}

http::Response delete_document(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, records::read_IdCompanyQuery<std::optional<std::string>>);
  if (!q) return std::move(q.error());
  const std::string id = q->id.value_or("");
  auto in = scope_request(state, request, std::move(*q), "booking.update");
  if (!in) return std::move(in.error());
  storage::Connection& conn = *in->conn;
  auto row = conn.query_one("SELECT storage_path FROM documents WHERE id = ?1 AND company_id = ?2",
                            {id, in->company});
  if (!row) return error_response(std::move(row.error()));
  if (!*row) return error_response(DomainError::not_found("Document", id));
  const std::optional<std::string> stored = (*row)->text(0);
  // The row goes first: a file without a row is set aside at start-up, a row
  // without its file would be a document that can no longer be read.
  auto deleted =
      conn.execute("DELETE FROM documents WHERE id = ?1 AND company_id = ?2", {id, in->company});
  if (!deleted) return error_response(std::move(deleted.error()));
  if (stored) {
    if (auto ok = check_document_path(conn, *stored, id, in->company); !ok) {
      documents_log().warn("Failed to delete document file {}: {}", *stored, ok.error().message);
    } else {
      std::error_code ec;
      if (!std::filesystem::remove(*stored, ec)) {
        documents_log().warn("Failed to delete document file {}: {}", *stored,
                             ec ? ec.message() : std::string("No such file or directory"));
      }
    }
  }
  Json out = Json::object();
  out["status"] = "deleted";
  return json_answer(out);
}

}  // namespace

storage::Result<void> require_upload_permission(const AppState& state, const http::Request& request,
                                                std::string_view company) {
  auto booking = permissions::require_permission(state, request, company, "booking.create");
  if (booking) return {};
  if (permissions::require_permission(state, request, company, "client.upload")) return {};
  return booking;
}

http::Router build_documents_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_documents));
  r.post("/", with_state(state, upload_document));
  r.get("/download", with_state(state, download_document));
  r.del("/delete", with_state(state, delete_document));
  return r;
}

}  // namespace tallvane::api::routes::documents
