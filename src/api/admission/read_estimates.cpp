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
// wins. Each figure is measured: the route asked once, alone, on a quiet
// server holding a company of a million lines (bench/memory_roads_bench
// per-route), its peak resident memory (the kernel's high-water mark, reset
// before the request, or the resident memory sampled every 10 ms, whichever
// is larger) over what the server held just before, divided by the lines.
// The figure is the largest of up to three such runs (beside it) plus a
// quarter, rounded up to 8 bytes, and at least 8. Apart from that rule: the
// action items and the anomaly list run one scan, so both take the larger
// of the two; the creditors take the debtors' figure (the measured company
// only sells); the dashboards were measured with one pinned report; the
// reports not named take the largest report's; the dimension usage was not
// measured (no line of the measured company carries a dimension value) and
// keeps 64; the audit file and the accountant's bundle are set by how their
// writers hold the year.
struct RouteBytes {
  RoutePattern route;
  std::uint64_t per_line;
};
constexpr RouteBytes kEstimatedRoutes[] = {
    {{"GET", "/api/v1/bank/open-items", true}, 0},  // takes its own share
    {{"GET", "/api/v1/exports/full"}, 8},           // 4.5
    {{"GET", "/api/v1/exports/accountant"}, 448},
    {{"GET", "/api/v1/xaf/export"}, 448},
    {{"GET", "/api/v1/search"}, 8},                          // 0.1
    {{"GET", "/api/v1/action-items"}, 616},                  // 491
    {{"GET", "/api/v1/anomalies"}, 616},                     // 354
    {{"POST", "/api/v1/custom-reports/run"}, 16},            // 12.0
    {{"POST", "/api/v1/custom-reports/preview"}, 24},        // 15.1
    {{"GET", "/api/v1/custom-reports/dashboard"}, 24},       // 14.1
    {{"GET", "/api/v1/custom-reports/dashboard-data"}, 24},  // 11.8
    {{"GET", "/api/v1/reports/missing-bookings"}, 0},        // quick at any size
    {{"GET", "/api/v1/reports/trial-balance"}, 8},           // 0.3
    {{"GET", "/api/v1/reports/balance-sheet"}, 8},           // 0.2
    {{"GET", "/api/v1/reports/profit-loss"}, 8},             // 0.1
    {{"GET", "/api/v1/reports/debtors"}, 136},               // 104.5
    {{"GET", "/api/v1/reports/creditors"}, 136},             // 0.1
    {{"GET", "/api/v1/reports/aging"}, 136},                 // 107.7
    {{"GET", "/api/v1/reports/monthly-trend"}, 8},           // 0.2
    {{"GET", "/api/v1/reports/liquidity-trend"}, 8},         // 0.1
    {{"GET", "/api/v1/reports/stats"}, 8},                   // 0.1
    {{"GET", "/api/v1/reports/annual-accounts"}, 136},       // 105.7
    {{"GET", "/api/v1/reports/comparison"}, 8},              // 0.2
    {{"GET", "/api/v1/reports/liquidity-forecast"}, 192},    // 151.2
    {{"GET", "/api/v1/reports/", true}, 192},
    {{"GET", "/api/v1/analysis/usage"}, 64},
    {{"GET", "/api/v1/yearend/status"}, 184},                 // 142.5
    {{"GET", "/api/v1/annual-report/capital-mutations"}, 8},  // 0.1
    {{"GET", "/api/v1/annual-report/generate"}, 8},           // 0.3
    {{"GET", "/api/v1/annual-report/pdf"}, 8},                // 0.6
};

// A transaction list filtered by a text holds its page (at most 1,000
// bookings), not the lines it scans: measured as above with a full page.
constexpr std::uint64_t kTransactionSearchBytesPerLine = 16;  // 8.3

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
