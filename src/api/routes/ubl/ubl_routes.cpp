/*
 * Answers the download and the preview of one sale's UBL invoice. Both handlers go through
 * ubl_document, which reads the query, checks the permission and builds the file, so they share
 * the same checks and differ only in how they wrap the result. The document exists only in memory
 * for the length of the request.
 */
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/records/query_records.hpp"
#include "api/request_reader.hpp"
#include "api/routes/ubl/ubl_router.hpp"
#include "core/json_write.hpp"
#include "einvoicing/ubl_invoice.hpp"
#include "http/mime_types.hpp"

namespace tallvane::api::routes::ubl {

namespace {

using UblQuery = records::IdCompanyQuery<std::int64_t>;

// The error side is a finished HTTP response, so callers return it unchanged. Only the builder's
// domain error still needs error_response; the two earlier steps already fail with a response.
std::expected<einvoicing::UblFile, http::Response> ubl_document(const AppState& state,
                                                                http::Request& request) {
  auto q = read_query_record(request, records::read_IdCompanyQuery<std::int64_t>);
  if (!q) return std::unexpected(std::move(q.error()));
  auto in = scope_request<UblQuery>(state, request, std::move(*q), kUblPermission);
  if (!in) return std::unexpected(std::move(in.error()));
  auto file = einvoicing::build_ubl_invoice(*in->conn, in->company, in->in.id);
  if (!file) return std::unexpected(error_response(std::move(file.error())));
  return std::move(*file);
}

http::Response download_ubl_invoice(const AppState& state, http::Request& request) {
  auto file = ubl_document(state, request);
  if (!file) return std::move(file.error());
  http::Response r =
      http::Response::text(200, std::move(file->xml), "application/xml; charset=utf-8");
  r.headers.set("content-disposition",
                http::content_disposition(file->file_name, "application/xml"));
  return r;
}

http::Response preview_ubl_invoice(const AppState& state, http::Request& request) {
  auto file = ubl_document(state, request);
  if (!file) return std::move(file.error());
  // Measured before the xml is moved out below. It counts bytes, not characters: an "é" in UTF-8
  // adds 2.
  const std::size_t size_bytes = file->xml.size();
  core::json::Json body = core::json::Json::object();
  body["filename"] = std::move(file->file_name);
  body["xml"] = std::move(file->xml);
  body["size_bytes"] = size_bytes;
  return json_answer(body);
}

}  // namespace

http::Router build_ubl_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, download_ubl_invoice));
  r.get("/preview", with_state(state, preview_ubl_invoice));
  return r;
}

}  // namespace tallvane::api::routes::ubl
