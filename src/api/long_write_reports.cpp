#include "api/long_write_reports.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/error_response.hpp"
#include "api/heavy_reads.hpp"
#include "api/identity.hpp"
#include "storage/db.hpp"
#include "storage/long_write_reads.hpp"

namespace tallvane::api {

namespace {

// The administrator's view of the installation and of the long writes
// themselves answers while one is registered: it is where a stopped one is
// seen and resolved.
bool is_monitor(std::string_view path) {
  return path == "/api/v1/monitor" || path.starts_with("/api/v1/monitor/");
}

// A read: its statements are stopped at the first that meets a write. Any
// other request is watched too, and judged after it when it wrote nothing
// (a preview's POST).
bool is_read(const http::Request& request) {
  return request.method == "GET" || request.method == "HEAD" || is_heavy_request(request);
}

// The long writes a read of `company` may meet now; none when that cannot
// be read (the read then meets the database as it is).
std::optional<storage::LongWritesInProgress> long_writes_now(const AppState& state,
                                                             const std::string& company) {
  auto conn = state.db->acquire();
  if (!conn) return std::nullopt;
  auto now = storage::long_writes_in_progress(**conn, company);
  if (!now) return std::nullopt;
  return *std::move(now);
}

}  // namespace

http::Layer long_write_reports_layer(SharedState state) {
  return [state = std::move(state)](http::Request& request, const http::Next& next) {
    if (!state->db || is_monitor(request.path)) return next(request);
    const AuthIdentity* caller = identity_of(request);
    // Without a caller nothing of a company is read (the route refuses).
    if (caller == nullptr) return next(request);
    // The company the request names, when the caller was admitted to it; a
    // read of other companies names them itself (the dashboard).
    std::optional<storage::LongWritesInProgress> at_start =
        long_writes_now(*state, caller->checked_company);
    if (!at_start) return next(request);
    storage::LongWriteReads reads(*std::move(at_start), is_read(request));
    http::Response answer = next(request);
    std::optional<storage::DomainError> refused;
    if (reads.stopped() || (answer.status >= 200 && answer.status < 300)) {
      auto conn = state->db->acquire();
      refused = reads.settle(conn ? conn->get() : nullptr);
    }
    if (refused) return error_response(std::move(*refused));
    return answer;
  };
}

}  // namespace tallvane::api
