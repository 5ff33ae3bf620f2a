#include "api/admission/read_estimates.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "api/admission/heavy_reads.hpp"
#include "api/admission/memory_budget.hpp"
#include "api/admission/park_hook.hpp"
#include "api/handler_support.hpp"
#include "api/identity.hpp"
#include "api/request_context.hpp"
#include "api/route_patterns.hpp"
#include "core/logging.hpp"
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
// keeps 64; the audit file and the accountant's bundle write theirs a
// booking at a time and hold the master data, the engine's pages and the
// archive's buffers, measured one export alone at a million lines
// (export_memory_bench: +9.5 MiB, about 10 bytes a line, rounded up to 16).
struct RouteBytes {
  RoutePattern route;
  std::uint64_t per_line;
};
constexpr RouteBytes kEstimatedRoutes[] = {
    {{"GET", "/api/v1/bank/open-items", true}, 0},           // takes its own share
    {{"GET", "/api/v1/exports/full"}, 8},                    // 4.5
    {{"GET", "/api/v1/exports/accountant"}, 16},             // 9.5
    {{"GET", "/api/v1/xaf/export"}, 16},                     // 10
    {{"GET", "/api/v1/search"}, 8},                          // 0.1
    {{"GET", "/api/v1/action-items"}, 48},                   // 35.4
    {{"GET", "/api/v1/anomalies"}, 48},                      // 36.5
    {{"POST", "/api/v1/custom-reports/run"}, 16},            // 12.0
    {{"POST", "/api/v1/custom-reports/preview"}, 24},        // 15.1
    {{"GET", "/api/v1/custom-reports/dashboard"}, 24},       // 14.1
    {{"GET", "/api/v1/custom-reports/dashboard-data"}, 24},  // 11.8
    {{"GET", "/api/v1/reports/missing-bookings"}, 0},        // quick at any size
    {{"GET", "/api/v1/reports/trial-balance"}, 8},           // 0.3
    {{"GET", "/api/v1/reports/balance-sheet"}, 8},           // 0.2
    {{"GET", "/api/v1/reports/profit-loss"}, 8},             // 0.1
    {{"GET", "/api/v1/reports/debtors"}, 16},                // 8.3
    {{"GET", "/api/v1/reports/creditors"}, 16},              // 0.1
    {{"GET", "/api/v1/reports/aging"}, 16},                  // 9.9
    {{"GET", "/api/v1/reports/monthly-trend"}, 8},           // 0.2
    {{"GET", "/api/v1/reports/liquidity-trend"}, 8},         // 0.1
    {{"GET", "/api/v1/reports/stats"}, 8},                   // 0.1
    {{"GET", "/api/v1/reports/annual-accounts"}, 8},         // 6.0
    {{"GET", "/api/v1/reports/comparison"}, 8},              // 0.2
    {{"GET", "/api/v1/reports/liquidity-forecast"}, 8},      // 0.2
    {{"GET", "/api/v1/reports/", true}, 16},
    {{"GET", "/api/v1/analysis/usage"}, 64},
    {{"GET", "/api/v1/yearend/status"}, 8},                   // 0.2
    {{"GET", "/api/v1/annual-report/capital-mutations"}, 8},  // 0.1
    {{"GET", "/api/v1/annual-report/generate"}, 8},           // 0.3
    {{"GET", "/api/v1/annual-report/pdf"}, 8},                // 0.6
};

// A transaction list filtered by a text holds its page (at most 1,000
// bookings), not the lines it scans: measured as above with a full page.
constexpr std::uint64_t kTransactionSearchBytesPerLine = 16;  // 8.3

// The open items take a share of their own, estimated from the lines on
// their kind's accounts (their route counts it).
constexpr RoutePattern kOpenItemsRoutes[] = {
    {"GET", "/api/v1/bank/open-items"},
    {"GET", "/api/v1/bank/open-items/summary"},
};

// The longest key an estimate is noted under: a longer one (a company or a
// query of kilobytes) is counted again each time instead of kept.
constexpr std::size_t kLongestEstimateKey = 1024;

// The company the read will work in, as its handler will resolve it; none
// when the caller may not (the handler answers that refusal itself).
std::optional<std::string> estimated_company(const AppState& state, const http::Request& request) {
  const NamedCompanies named = named_companies(request);
  const std::optional<std::string>& asked = named.query ? named.query : named.body;
  auto company = authorise(state, request, view_of(asked), std::nullopt);
  if (!company) return std::nullopt;
  return std::move(*company);
}

// How a request's read is estimated: by its company's lines times a figure
// per line, by the open items' own count, or not at all.
struct RouteEstimate {
  enum class Kind { none, lines, open_items };
  Kind kind = Kind::none;
  std::uint64_t per_line = 0;
};

RouteEstimate route_estimate(const http::Request& request) {
  RouteEstimate out;
  out.per_line = estimated_bytes_per_line(request.method, request.path);
  if (out.per_line == 0 && request.path.starts_with("/api/v1/transactions") &&
      is_heavy_request(request)) {
    out.per_line = kTransactionSearchBytesPerLine;
  }
  if (out.per_line != 0) {
    out.kind = RouteEstimate::Kind::lines;
  } else if (matches_route(kOpenItemsRoutes, request.method, request.path)) {
    out.kind = RouteEstimate::Kind::open_items;
  }
  return out;
}

// What an estimate is noted under: the caller, the company he asked for (as
// the request names it; the handler resolves it the same way each time) and
// what was counted. The open items' figure depends on their filter and on
// what the route holds of each item (the list its items, the summary a total
// a relation), so it is noted by the path and the query; the lines of a
// company serve every route. Empty when the request is not estimated or the
// key is too long to keep.
std::string estimate_key(const std::string& caller, const http::Request& request,
                         const RouteEstimate& route) {
  if (route.kind == RouteEstimate::Kind::none) return {};
  const NamedCompanies named = named_companies(request);
  const std::optional<std::string>& asked = named.query ? named.query : named.body;
  std::string key = caller;
  key += '\n';
  key += asked.value_or("");
  key += '\n';
  if (route.kind == RouteEstimate::Kind::lines) {
    key += "lines";
  } else {
    key += request.path;
    key += '?';
    key += request.query;
  }
  if (key.size() > kLongestEstimateKey) return {};
  return key;
}

}  // namespace

std::uint64_t estimated_bytes_per_line(std::string_view method, std::string_view path) {
  for (const RouteBytes& r : kEstimatedRoutes) {
    if (matches_route(std::span<const RoutePattern>(&r.route, 1), method, path)) return r.per_line;
  }
  return 0;
}

storage::Result<std::int64_t> ReadEstimates::company_lines(storage::Pool& db,
                                                           std::string_view company) {
  const std::optional<std::uint64_t> generation = db.write_generation();
  if (generation) {
    std::lock_guard lock(mu_);
    if (auto it = lines_.find(std::string(company));
        it != lines_.end() && it->second.generation == *generation) {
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
  std::lock_guard lock(mu_);
  if (generation) {
    if (lines_.size() >= kCompanies) lines_.clear();
    lines_[std::string(company)] = Kept{*generation, lines};
  }
  if (sizes_.size() < kSizes || sizes_.contains(std::string(company))) {
    sizes_[std::string(company)] = lines;
  }
  return lines;
}

void ReadEstimates::count_every_company(std::shared_ptr<storage::Pool> db) {
  if (db == nullptr || counting_.joinable()) return;
  counting_ = std::jthread([this, db = std::move(db)] {
    auto counted = [&]() -> storage::Result<std::vector<std::pair<std::string, std::int64_t>>> {
      auto conn = db->acquire();
      if (!conn) return storage::fail(std::move(conn.error()));
      return journal::count_lines_by_company(**conn);
    }();
    if (!counted) {
      TV_WARN("tallvane::api", "the companies' sizes were not counted: {}",
              counted.error().display());
      return;
    }
    std::lock_guard lock(mu_);
    for (auto& [company, lines] : *counted) {
      if (sizes_.size() >= kSizes) break;
      // A count made since the pass began is newer.
      sizes_.try_emplace(std::move(company), std::max<std::int64_t>(0, lines));
    }
  });
}

void ReadEstimates::remember(const std::string& caller, const http::Request& request,
                             std::uint64_t units, std::optional<std::uint64_t> generation) {
  std::string key = estimate_key(caller, request, route_estimate(request));
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  if (noted_.size() >= kRecentEstimates && !noted_.contains(key)) noted_.clear();
  noted_[std::move(key)] = Noted{units, generation, std::chrono::steady_clock::now()};
}

std::optional<std::uint64_t> ReadEstimates::first_estimate(const std::string& caller,
                                                           const http::Request& request) const {
  const RouteEstimate route = route_estimate(request);
  if (route.kind != RouteEstimate::Kind::lines) return std::nullopt;
  const std::string key = estimate_key(caller, request, route);
  if (key.empty()) return std::nullopt;
  const NamedCompanies named = named_companies(request);
  const std::optional<std::string>& asked = named.query ? named.query : named.body;
  std::lock_guard lock(mu_);
  if (auto it = noted_.find(key); it != noted_.end()) return it->second.units * route.per_line;
  // Only a company the request names: its default one is known once its
  // session is.
  if (!asked) return std::nullopt;
  auto it = sizes_.find(normalize_company(*asked));
  if (it == sizes_.end()) return std::nullopt;
  return static_cast<std::uint64_t>(it->second) * route.per_line;
}

std::optional<std::uint64_t> ReadEstimates::recent_estimate(const std::string& caller,
                                                            const http::Request& request,
                                                            const storage::Pool* db) const {
  const RouteEstimate route = route_estimate(request);
  const std::string key = estimate_key(caller, request, route);
  if (key.empty()) return std::nullopt;
  const std::optional<std::uint64_t> generation =
      db != nullptr ? db->write_generation() : std::nullopt;
  std::lock_guard lock(mu_);
  auto it = noted_.find(key);
  if (it == noted_.end()) return std::nullopt;
  const Noted& noted = it->second;
  const bool unchanged = generation && noted.generation && *generation == *noted.generation;
  if (!unchanged && std::chrono::steady_clock::now() - noted.at > kRecent) return std::nullopt;
  return route.kind == RouteEstimate::Kind::lines ? noted.units * route.per_line : noted.units;
}

namespace {

// A read parked on a first estimate: it counts its company afresh once it
// runs.
struct FirstEstimateParked {
  std::uint64_t estimate = 0;
};

}  // namespace

std::optional<std::uint64_t> parked_estimate(const AppState& state, const std::string& caller,
                                             http::Request& request) {
  if (state.memory_budget == nullptr || state.read_estimates == nullptr) return std::nullopt;
  // Most requests are estimated by no rule: known so at the cost of one
  // look at the routes, not one for each kind of estimate.
  if (route_estimate(request).kind == RouteEstimate::Kind::none) return std::nullopt;
  if (auto recent = state.read_estimates->recent_estimate(caller, request, state.db.get())) {
    return recent;
  }
  std::optional<std::uint64_t> first = state.read_estimates->first_estimate(caller, request);
  if (first) request.set_extension(FirstEstimateParked{*first});
  return first;
}

http::Layer estimated_shares_layer(SharedState state) {
  return [state = std::move(state)](http::Request& request,
                                    const http::Next& next) -> http::Response {
    ReadEstimates* estimates = state->read_estimates.get();
    if (state->memory_budget == nullptr || estimates == nullptr ||
        identity_of(request) == nullptr) {
      return next(request);
    }
    const RouteEstimate route = route_estimate(request);
    if (route.kind == RouteEstimate::Kind::none) return next(request);
    if (route.kind == RouteEstimate::Kind::open_items) {
      // The route takes its share itself (take_read_share), the one it
      // waited for parked too; one it never reached goes with its answer.
      http::Response answer = next(request);
      request.remove_extension<ReadShareParked>();
      return answer;
    }
    std::optional<FirstEstimateParked> first;
    if (const FirstEstimateParked* marked = request.extension<FirstEstimateParked>()) {
      first = *marked;
      request.remove_extension<FirstEstimateParked>();
    }
    std::shared_ptr<void> share;
    std::shared_ptr<void> counted_beyond;
    // Counts the company now: the estimate, or none when it cannot be.
    auto count = [&]() -> std::optional<std::uint64_t> {
      const std::optional<std::string> company = estimated_company(*state, request);
      if (!company) return std::nullopt;
      // Noted before the count: a write meanwhile makes the count older.
      const std::optional<std::uint64_t> generation = state->db->write_generation();
      const storage::Result<std::int64_t> lines = estimates->company_lines(*state->db, *company);
      if (!lines) return std::nullopt;
      estimates->remember(client_identity_key(request), request, static_cast<std::uint64_t>(*lines),
                          generation);
      return static_cast<std::uint64_t>(*lines) * route.per_line;
    };
    if (has_parked_read_share(request)) {
      // Waited for parked, from a count of a moment ago or a first estimate.
      auto parked = take_read_share(*state, request, 0);
      if (!parked) return std::move(parked.error());
      share = std::move(*parked);
      const std::optional<std::uint64_t> counted = first ? count() : std::nullopt;
      if (counted && *counted > first->estimate) {
        // The company grew since it was counted: what it holds beyond the
        // first estimate is taken when it is free, never waited for.
        counted_beyond = state->memory_budget
                             ->take(*counted - first->estimate, std::chrono::steady_clock::now(),
                                    client_identity_key(request))
                             .share;
      }
    } else {
      const std::optional<std::uint64_t> estimate = count();
      if (!estimate) return next(request);
      auto taken = take_read_share(*state, request, *estimate);
      if (!taken) return std::move(taken.error());
      share = std::move(*taken);
    }
    http::Response answer = next(request);
    // Built: from here the answer holds its own bytes until they have gone
    // out (hold_answers), so the estimate goes.
    share.reset();
    counted_beyond.reset();
    return answer;
  };
}

}  // namespace tallvane::api
