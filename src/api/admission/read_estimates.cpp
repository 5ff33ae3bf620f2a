#include "api/admission/read_estimates.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "api/admission/heavy_reads.hpp"
#include "api/handler_support.hpp"
#include "api/identity.hpp"
#include "api/request_context.hpp"
#include "api/route_patterns.hpp"
#include "journal/booking_counts.hpp"

namespace tallvane::api {

namespace {

// What a route's build holds per booking line of the company, first match
// wins. The figures are worked back from what the server's memory grew by
// when every heavy kind ran at once at a million lines, not measured route
// by route, and rounded up: a full export writes its archive to a file but
// holds the largest table's text while it writes it; the audit file and the
// accountant's bundle write theirs a booking at a time and hold the master
// data, the engine's pages and the archive's buffers, measured one export
// alone at a million lines (export_memory_bench: +9.5 MiB, about 10 bytes a
// line, rounded up to 16); the searches, action items, anomaly scan and
// custom reports hold their result tree and its text; the reports over
// balances hold little beyond the engine's pages.
struct RouteBytes {
  RoutePattern route;
  std::uint64_t per_line;
};
constexpr RouteBytes kEstimatedRoutes[] = {
    {{"GET", "/api/v1/bank/open-items", true}, 0},  // takes its own share
    {{"GET", "/api/v1/exports/full"}, 64},
    {{"GET", "/api/v1/exports/accountant"}, 16},
    {{"GET", "/api/v1/xaf/export"}, 16},
    {{"GET", "/api/v1/search"}, 160},
    {{"GET", "/api/v1/action-items"}, 192},
    {{"GET", "/api/v1/anomalies"}, 192},
    {{"POST", "/api/v1/custom-reports/run"}, 192},
    {{"POST", "/api/v1/custom-reports/preview"}, 192},
    {{"GET", "/api/v1/custom-reports/dashboard"}, 96},
    {{"GET", "/api/v1/custom-reports/dashboard-data"}, 96},
    {{"GET", "/api/v1/reports/missing-bookings"}, 0},  // quick at any size
    {{"GET", "/api/v1/reports/", true}, 64},
    {{"GET", "/api/v1/analysis/usage"}, 64},
    {{"GET", "/api/v1/yearend/status"}, 64},
    {{"GET", "/api/v1/annual-report/capital-mutations"}, 64},
    {{"GET", "/api/v1/annual-report/generate"}, 64},
    {{"GET", "/api/v1/annual-report/pdf"}, 64},
};

// A transaction list filtered by a text holds its page, not the lines it scans.
constexpr std::uint64_t kTransactionSearchBytesPerLine = 32;

// The company the read will work in, as its handler will resolve it; none
// when the caller may not (the handler answers that refusal itself).
std::optional<std::string> estimated_company(const AppState& state, const http::Request& request) {
  const NamedCompanies named = named_companies(request);
  const std::optional<std::string>& asked = named.query ? named.query : named.body;
  auto company = authorise(state, request, view_of(asked), std::nullopt);
  if (!company) return std::nullopt;
  return std::move(*company);
}

// The companies' line counts of a moment ago: counting a million lines for
// every heavy read would add a scan to each. A count is kept with the
// database's write count before it ran and used while nothing was written.
class LineCounts {
 public:
  storage::Result<std::int64_t> of(storage::Pool& db, std::string_view company) {
    const std::optional<std::uint64_t> generation = db.write_generation();
    if (generation) {
      std::lock_guard lock(mu_);
      if (auto it = kept_.find(std::string(company));
          it != kept_.end() && it->second.generation == *generation) {
        return it->second.lines;
      }
    }
    std::int64_t lines = 0;
    {
      // Counted on a connection of its own, let go before any wait for bytes.
      auto conn = db.acquire();
      if (!conn) return std::unexpected(std::move(conn.error()));
      auto counted = journal::count_company_lines(**conn, company);
      if (!counted) return counted;
      lines = std::max<std::int64_t>(0, *counted);
    }
    if (generation) {
      std::lock_guard lock(mu_);
      if (kept_.size() >= kCompanies) kept_.clear();
      kept_[std::string(company)] = Kept{*generation, lines};
    }
    return lines;
  }

 private:
  static constexpr std::size_t kCompanies = 256;
  struct Kept {
    std::uint64_t generation = 0;
    std::int64_t lines = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Kept> kept_;
};

}  // namespace

std::uint64_t estimated_bytes_per_line(std::string_view method, std::string_view path) {
  for (const RouteBytes& r : kEstimatedRoutes) {
    if (matches_route(std::span<const RoutePattern>(&r.route, 1), method, path)) return r.per_line;
  }
  return 0;
}

http::Layer estimated_shares_layer(SharedState state) {
  auto counts = std::make_shared<LineCounts>();
  return [state = std::move(state), counts = std::move(counts)](
             http::Request& request, const http::Next& next) -> http::Response {
    if (state->heavy_reads == nullptr || identity_of(request) == nullptr) return next(request);
    std::uint64_t per_line = estimated_bytes_per_line(request.method, request.path);
    if (per_line == 0 && request.path.starts_with("/api/v1/transactions") &&
        is_heavy_request(request)) {
      per_line = kTransactionSearchBytesPerLine;
    }
    if (per_line == 0) return next(request);
    const std::optional<std::string> company = estimated_company(*state, request);
    if (!company) return next(request);
    const storage::Result<std::int64_t> lines = counts->of(*state->db, *company);
    if (!lines) return next(request);
    const std::uint64_t estimate = static_cast<std::uint64_t>(*lines) * per_line;
    auto share = take_read_share(*state->heavy_reads, request, estimate);
    if (!share) return std::move(share.error());
    http::Response answer = next(request);
    // Built: from here the answer holds its own bytes until they have gone
    // out (hold_answers), so the estimate goes.
    share->reset();
    return answer;
  };
}

}  // namespace tallvane::api
