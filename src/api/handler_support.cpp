/*
 * Takes handlers from a raw request to an answer: company and permission checks, upload parsing,
 * pooled connections, JSON answers, and exports streamed from disk. Refusals come back as ready
 * responses inside `std::expected`, except from the two authorise functions, which return a
 * `DomainError`. An export first collects its places, then builds its file while reporting bytes
 * to its room, then passes file and places to the streamed answer. Places travel as
 * `std::shared_ptr<void>`, so letting go of the value is what gives the place back.
 */
#include "api/handler_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "api/admission/caller_places.hpp"
#include "api/download_bytes.hpp"
#include "api/permissions/check.hpp"
#include "platform/allocator.hpp"
#include "storage/settings.hpp"

namespace tallvane::api {

http::Response json_answer(const core::json::Json& body) {
  return http::Response::json_text(200, core::json::dump(body));
}

std::expected<UploadParts, http::Response> read_upload_parts(const http::Request& request,
                                                             std::string_view error_prefix) {
  const std::string prefix = std::string(error_prefix) + ": ";
  auto body = http::BodyBytes::of(request);
  if (!body) {
    return std::unexpected(error_response(storage::DomainError::import(prefix + body.error())));
  }
  http::MultipartLimits limits;
  // The parts then carry offsets instead of copies and mean something only together with their
  // body. Both are moved out as a pair, and `data_of` cuts its view from wherever the body then
  // lies.
  limits.copy_data = false;
  auto parts =
      http::read_multipart(request.header("content-type").value_or(""), body->bytes(), limits);
  if (!parts) {
    if (parts.error().kind == http::MultipartErrorKind::invalid_boundary) {
      return std::unexpected(http::Response::text(400, std::string(parts.error().message())));
    }
    return std::unexpected(
        error_response(storage::DomainError::import(prefix + parts.error().detail)));
  }
  return UploadParts{std::move(*body), std::move(*parts)};
}

http::Response items_with_total_answer(core::json::Json items) {
  core::json::Json answer = core::json::Json::object();
  // Counted before the move below, since a moved-from value need not keep its size.
  const std::size_t total = items.size();
  answer["items"] = std::move(items);
  answer["total"] = total;
  return json_answer(answer);
}

http::Response answer(storage::Result<core::json::Json> result) {
  if (!result) return error_response(std::move(result.error()));
  return json_answer(*result);
}

std::expected<storage::PooledConnection, http::Response> connection(const AppState& state) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(error_response(std::move(conn.error())));
  return std::move(*conn);
}

namespace {
constexpr std::size_t kFinishedFileChunkBytes = 64 * 1024;

http::Response download_bytes_busy(const DownloadBytes& downloads) {
  // Whole mebibytes, rounded down: a limit of 1,572,864 bytes is reported as `limit_mb=1`.
  const std::uint64_t mb = downloads.limit() / (1024 * 1024);
  http::Response busy =
      coded_error_response(503, "error.download.busy|limit_mb=" + std::to_string(mb),
                           "Too many downloads are being read at once; try again shortly");
  busy.headers.set("retry-after", std::to_string(kDownloadRetryAfterSeconds));
  return busy;
}
}  // namespace

std::expected<std::shared_ptr<void>, http::Response> enter_export_build(
    const AppState& state, const http::Request& request) {
  // Without limits this is a successful `expected` around a null pointer, so callers must test the
  // `expected`, not the pointer.
  if (!state.export_builds) return std::shared_ptr<void>();
  CallerPlaces::Entered entered = state.export_builds->enter(client_identity_key(request));
  if (entered) {
    // A build holds its company's year in memory; once done, what the
    // allocator kept of it goes back, so builds on many threads do not add up.
    return platform::giving_back_memory(std::move(entered.place));
  }
  http::Response busy = coded_error_response(
      503, "error.export.busy|limit=" + std::to_string(entered.refusal.limit),
      entered.refusal.by_caller ? "An export of yours is still being built; try again shortly"
                                : "Too many exports are being built; try again shortly");
  busy.headers.set("retry-after", std::to_string(kExportBusyRetryAfter.count()));
  return std::unexpected(std::move(busy));
}

std::expected<ExportPlaces, http::Response> enter_export_download(const AppState& state,
                                                                  const http::Request& request) {
  ExportPlaces places;
  if (state.export_downloads) {
    CallerPlaces::Entered entered = state.export_downloads->enter(client_identity_key(request));
    if (!entered) {
      http::Response busy = coded_error_response(
          503, "error.export.busy|limit=" + std::to_string(entered.refusal.limit),
          "Your earlier downloads are still being read; try again once one is done");
      busy.headers.set("retry-after", "5");
      return std::unexpected(std::move(busy));
    }
    places.download = std::move(entered.place);
  }
  // No build is begun without room for its file beside the files being
  // read and those being built: its file would only be refused at its end
  // (and built again by the retry), and the disk would hold it meanwhile.
  std::shared_ptr<BuildRoom> room;
  if (state.download_bytes) {
    // A build reserves what the last build of the same file (route, company
    // and options) held: the largest file of any company would make every
    // small one wait for room it never needs.
    const std::string what =
        std::to_string(std::hash<std::string_view>{}(request.path + '?' + request.query));
    // `what` comes from the raw path and query, so the same options in another order, `a=1&b=2`
    // against `b=2&a=1`, are hashed as another file.
    room = state.download_bytes->begin_build(client_identity_key(request), what);
    if (!room) return std::unexpected(download_bytes_busy(*state.download_bytes));
  }
  // Comes after the room, so a request refused for disk room never occupies a build place.
  auto build = enter_export_build(state, request);
  if (!build) return std::unexpected(std::move(build.error()));
  // `places.room` is weak and must be set before `room` is moved into the pair below. From then on
  // `build` owns both the build place and the room, and letting go of it ends both.
  places.room = room;
  places.build = room ? std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
                            std::move(*build), std::move(room))
                      : std::move(*build);
  return places;
}


// The meter holds the weak pointer by value, so it may outlive this `ExportPlaces` without keeping
// the room alive. Once the room is gone it answers true and counts nothing.
std::function<bool(std::uint64_t)> ExportPlaces::disk_meter() const {
  return [room = room](std::uint64_t bytes) {
    const std::shared_ptr<BuildRoom> held = room.lock();
    return !held || held->cover(bytes);
  };
}

http::Response ExportPlaces::build_failed(const AppState& state,
                                          storage::DomainError error) const {
  // Call this while `build` is still held. Afterwards the lock yields null, and a build stopped
  // for lack of room would be answered with its own error instead of the 503.
  const std::shared_ptr<BuildRoom> held = room.lock();
  if (held && held->refused() && state.download_bytes) {
    return download_bytes_busy(*state.download_bytes);
  }
  return error_response(std::move(error));
}

http::Response finished_file_answer(const AppState& state, platform::UniqueFd fd,
                                    std::uint64_t size, std::shared_ptr<void> held,
                                    std::shared_ptr<BuildRoom> room) {
  std::shared_ptr<void> on_disk;
  // The file is counted once: through its build's room when there is one, else by a fresh `enter`,
  // the only branch that can refuse. That early return also lets go of `fd` and `held`.
  if (room) {
    on_disk = room->hand_over(size);
  } else if (state.download_bytes) {
    on_disk = state.download_bytes->enter(size);
    if (!on_disk) return download_bytes_busy(*state.download_bytes);
  }
  struct File {
    platform::UniqueFd fd;
    std::uint64_t remaining;
    std::shared_ptr<void> held;
    std::shared_ptr<void> on_disk;
  };
  auto file =
      std::make_shared<File>(File{std::move(fd), size, std::move(held), std::move(on_disk)});
  http::Response r;
  r.status = 200;
  r.stream = [file]() -> std::optional<std::string> {
    // An empty file ends on the first call. With full reads, 150,000 bytes come as chunks of
    // 65,536, 65,536 and 18,928, then `std::nullopt`.
    if (file->remaining == 0) return std::nullopt;
    std::string chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(file->remaining, kFinishedFileChunkBytes)),
        '\0');
    ssize_t n = 0;
    do {
      n = ::read(file->fd.get(), chunk.data(), chunk.size());
    } while (n < 0 && errno == EINTR);
    // Zero with bytes still due means the file is shorter than `size`, and is treated like a read
    // error. Clearing `remaining` stops later calls from reading again, while `stream_length`
    // still states the full size.
    if (n <= 0) {
      file->remaining = 0;
      return std::nullopt;
    }
    // `read` may deliver less than was asked; without the cut, the padding zeros would go out as
    // file content.
    chunk.resize(static_cast<std::size_t>(n));
    file->remaining -= static_cast<std::uint64_t>(n);
    return chunk;
  };
  r.stream_length = size;
  r.stream_reads_file = true;
  return r;
}

storage::Result<std::string> authorise(const AppState& state, const http::Request& request,
                                       std::optional<std::string_view> company,
                                       std::optional<std::string_view> permission) {
  // The caller once for both checks: outside the authentication layer's
  // admission that is a session read.
  const std::optional<permissions::Caller> caller = permissions::caller_of(state, request);
  auto resolved = resolve_request_context(state, request, company, caller);
  // A failed resolve ends here too, so the permission is only checked in a company that the
  // resolver accepted.
  if (!resolved || !permission) return resolved;
  if (auto ok = permissions::require_permission(state, request, *resolved, *permission, caller);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return resolved;
}

storage::Result<std::string> authorise_mail_send(
    const AppState& state, const http::Request& request, std::optional<std::string_view> company,
    const std::optional<std::string>& to, std::initializer_list<std::string_view> configured) {
  auto scoped = authorise(state, request, company, "report.export");
  if (!scoped) return scoped;
  if (!to || to->empty()) return scoped;
  for (std::string_view key : configured) {
    // The match is exact: a recipient that differs from the setting only in letter case goes on to
    // the `admin.settings` check.
    const std::string value = storage::company_setting_get(*state.db, *scoped, key, "");
    if (!value.empty() && value == *to) return scoped;
  }
  // Uses the resolved `*scoped`, not the raw `company`, so this key is checked in the company
  // whose settings were just compared. The result is only a gate; the answer stays `scoped`.
  auto admin = authorise(state, request, *scoped, "admin.settings");
  if (!admin) return std::unexpected(std::move(admin.error()));
  return scoped;
}

}  // namespace tallvane::api

// Each `extern template` in the header relies on its match here; without it, the linker can be
// left without the members.
template class std::expected<tallvane::api::CompanyQuery, tallvane::http::Response>;
template class std::expected<tallvane::api::ScopedRequest<tallvane::api::CompanyQuery>,
                             tallvane::http::Response>;
template class std::expected<tallvane::storage::PooledConnection, tallvane::http::Response>;
template class std::expected<tallvane::core::json::Json, tallvane::storage::DomainError>;
