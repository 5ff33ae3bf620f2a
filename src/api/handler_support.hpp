// api handler support — the steps the API module handlers share between
// reading their request record and writing their answer: the company the
// request acts on with the permission key it needs there, a pooled connection
// or the error answer, and the 200 JSON answer. Thread-safety: stateless.
//
//   auto q = read_query_record(request, read_rates_query);
//   if (!q) return std::move(q.error());
//   auto in = scope_request(state, request, std::move(*q), kManageKey);
//   if (!in) return std::move(in.error());
//   ... in->in (the record), in->company, in->conn ...
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/app_state.hpp"
#include "api/download_bytes.hpp"
#include "api/error_response.hpp"
#include "api/request_context.hpp"
#include "core/json_write.hpp"
#include "http/body_file.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "platform/unique_fd.hpp"
#include "storage/db.hpp"

namespace tallvane::api {

// 200 with the compact JSON text of `body`.
http::Response json_answer(const core::json::Json& body);

// A multipart upload read where its body lies (a spooled file or memory),
// not copied: the parts point into `body`.
struct UploadParts {
  http::BodyBytes body;
  std::vector<http::MultipartPart> parts;
  std::string_view data_of(const http::MultipartPart& part) const {
    return body.bytes().substr(part.data_offset, part.data_size);
  }
};
// A broken boundary is answered 400 in plain text (the reader's message);
// any other fault as the import error "<prefix>: <reason>".
std::expected<UploadParts, http::Response> read_upload_parts(const http::Request& request,
                                                             std::string_view error_prefix);

// 200 with {"items": items, "total": the number of items}.
http::Response items_with_total_answer(core::json::Json items);

// 200 with the body, or the error answer.
http::Response answer(storage::Result<core::json::Json> result);

// A place among the export builds (AppState::export_builds) for the
// request's caller, held while the value lives; none free: the coded 503
// "error.export.busy" (parameter `limit`, the installation's or the caller's
// that refused) with retry-after. Always a place when the state has no limits.
std::expected<std::shared_ptr<void>, http::Response> enter_export_build(
    const AppState& state, const http::Request& request);

// The places of an export that is downloaded: the caller's place among the
// finished files being read (AppState::export_downloads), taken first, then a
// build place (enter_export_build). Give `build` back once the file is
// finished; `download` goes with the answer (finished_file_answer) until its
// last byte went or its connection closed. Refusals as enter_export_build's;
// with the caller's downloads all being read, "error.export.busy" names
// their limit. `build` holds too the build's room among the bytes on disk
// (AppState::download_bytes), `room` while it does: the build reports what
// it has on disk to it (disk_meter), and its file is handed over to the
// answer (finished_file_answer) before `build` is let go.
struct ExportPlaces {
  std::shared_ptr<void> build;
  std::shared_ptr<void> download;
  std::weak_ptr<BuildRoom> room;
  // What the build has on disk, for its writers; false once the room is
  // refused, when the build is to stop. Always true without a room.
  std::function<bool(std::uint64_t)> disk_meter() const;
  // The answer to a build that failed with `error`: the coded 503
  // "error.download.busy" when its room was refused, else `error`'s own.
  http::Response build_failed(const AppState& state, storage::DomainError error) const;
};
std::expected<ExportPlaces, http::Response> enter_export_download(const AppState& state,
                                                                  const http::Request& request);

// A 200 streamed from a finished file (`size` bytes from `fd`'s start), read
// by the I/O threads (http::Response::stream_reads_file); `held` is let go
// with the file. A failed read ends the body short, so the server cuts the
// connection rather than pass a cut file off as whole. The file's bytes
// count against the installation's downloads in all
// (AppState::download_bytes); past that bound the file is let go and the
// answer is the coded 503 "error.download.busy" (`limit_mb`) with
// retry-after. With the `room` its build held, the file takes its bytes
// from that room instead, and is not refused.
http::Response finished_file_answer(const AppState& state, platform::UniqueFd fd,
                                    std::uint64_t size, std::shared_ptr<void> held,
                                    std::shared_ptr<BuildRoom> room = nullptr);

// A connection of the pool, or the error answer.
std::expected<storage::PooledConnection, http::Response> connection(const AppState& state);

// The company the request acts on: resolve_request_context for `company`
// (none or blank: "default"), then, with `permission`, require_permission
// there, for sessions and API keys alike (a key acts with its user's keys in
// its company).
storage::Result<std::string> authorise(const AppState& state, const http::Request& request,
                                       std::optional<std::string_view> company,
                                       std::optional<std::string_view> permission);

// A mail about the company's figures: `report.export` there, and a recipient
// `to` that is none of the company's own settings `configured` (its
// accountant, its summary recipient) needs `admin.settings` as well.
storage::Result<std::string> authorise_mail_send(
    const AppState& state, const http::Request& request, std::optional<std::string_view> company,
    const std::optional<std::string>& to, std::initializer_list<std::string_view> configured);

inline std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}
inline std::optional<std::string_view> view_of(const std::string& text) { return text; }

// What a handler holds once its first steps passed: its request record, the
// company the record names (checked against the caller, and with the key when
// one is asked) and a pooled connection.
template <class Record>
struct ScopedRequest {
  Record in;
  std::string company;
  storage::PooledConnection conn;
};

// The steps after the record is read, refusals already as answers: the
// record's `company_id` resolved (and, with `permission`, the key required
// there), then a connection.
template <class Record>
std::expected<ScopedRequest<Record>, http::Response> scope_request(
    const AppState& state, const http::Request& request, Record in,
    std::optional<std::string_view> permission) {
  auto company = authorise(state, request, view_of(in.company_id), permission);
  if (!company) return std::unexpected(error_response(std::move(company.error())));
  auto conn = connection(state);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return ScopedRequest<Record>{std::move(in), std::move(*company), std::move(*conn)};
}

}  // namespace tallvane::api

// The results most files use are compiled once, in handler_support.cpp, instead of in
// every file that uses them.
extern template class std::expected<tallvane::api::CompanyQuery, tallvane::http::Response>;
extern template class std::expected<tallvane::api::ScopedRequest<tallvane::api::CompanyQuery>,
                                    tallvane::http::Response>;
extern template class std::expected<tallvane::storage::PooledConnection, tallvane::http::Response>;
extern template class std::expected<tallvane::core::json::Json, tallvane::storage::DomainError>;
