// api::AppState — the application state start-up builds once and every layer
// and handler of the API reads: the connection pool, the three rate limiters,
// the integration context, the start time and the single-user flag, plus the
// clock and the audit writer queue. Built on one thread before the server
// listens, then shared as `SharedState` (shared_ptr<const AppState>); nothing
// in it is replaced afterwards, and its mutable parts (pool, limiters, audit
// queue) carry their own locks, so any number of handler threads may read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/timestamp.hpp"
#include "storage/db.hpp"

namespace tallvane::audit {
class AuditQueue;
}  // namespace tallvane::audit

namespace tallvane::checks {
class RecentAnomalyScans;
}  // namespace tallvane::checks

namespace tallvane::integrations {
// The integration framework's context (pool handle, master key, provider
// registry); built by start-up, only carried here.
struct IntegrationContext;
}  // namespace tallvane::integrations

namespace tallvane::api {

class RateLimiter;
class CallerPlaces;
class DownloadBytes;

// Failed sign-ins one address may have within the window before every
// sign-in from it is refused: far above what the people of one office
// mistype, far below what trying account names needs.
inline constexpr std::uint32_t kFailedSignInsPerAddress = 50;
inline constexpr std::uint32_t kFailedSignInsPerAddressMinutes = 60;

class HeavyReads;
class MemoryBudget;
class CallerShares;
class ReadEstimates;
namespace permissions {
class SessionCache;
class ApiKeyCache;
}  // namespace permissions

struct AppState {
  std::shared_ptr<storage::Pool> db;
  // At most 5 hits per 15 minutes: the sign-in flows (per account, per
  // account at one address, and their own keys).
  std::shared_ptr<RateLimiter> login_limiter;
  // kFailedSignInsPerAddress per kFailedSignInsPerAddressMinutes: the failed
  // sign-ins of one address over every account name.
  std::shared_ptr<RateLimiter> login_address_limiter;
  // At most 20 hits per 5 minutes: exports, imports, OCR, uploads, integrity check.
  std::shared_ptr<RateLimiter> action_limiter;
  std::shared_ptr<tallvane::integrations::IntegrationContext> integrations;
  // Taken by start-up just before the state is assembled; the monitor's uptime.
  core::Timestamp started_at;
  bool single_user = false;
  // The listener is bound to a loopback address; start-up sets it. First-run
  // setup makes an administrator without any credential, so it serves only then.
  bool loopback_bind = false;

  // Where every layer and handler of the API reads the time (session expiry,
  // rate-limit windows, the monitor). Must outlive the state.
  const core::Clock* clock = &core::system_clock();
  // The background writer of the automatic audit trail; build_api_router
  // makes one on `db` when start-up left it empty.
  std::shared_ptr<audit::AuditQueue> audit;
  // Sessions the authentication layer read lately; build_api_router makes
  // one when start-up left it empty. Null: every request reads its session.
  std::shared_ptr<permissions::SessionCache> sessions;
  // API keys that verified in this process, by a keyed digest, and the
  // wrong-key limit per prefix. Null: every key request runs its Argon2 check.
  std::shared_ptr<permissions::ApiKeyCache> api_keys;
  // The export builds that may run at once (accountant bundle, full export,
  // XAF export, workbench archive): a few per installation, one per caller
  // (enter_export_build); build_api_router makes them when start-up left none.
  std::shared_ptr<CallerPlaces> export_builds;
  // The reads that hold a connection and a core for their whole run over a
  // company's lines (heavy_reads.hpp): a few per installation, fewer per
  // caller; build_api_router makes them when start-up left none.
  std::shared_ptr<HeavyReads> heavy_reads;
  // The server's one memory budget (memory_budget.hpp): the bodies read into
  // memory, the answers held until they have gone out, the heavy reads' and
  // exports' estimated shares; build_api_router makes it when start-up left
  // none.
  std::shared_ptr<MemoryBudget> memory_budget;
  // The estimated reads' counts of a moment ago (read_estimates.hpp), by
  // which a read waits for its byte share parked; build_api_router makes
  // them when start-up left none.
  std::shared_ptr<ReadEstimates> read_estimates;
  // Each caller's share of the requests in progress (fair_share.hpp);
  // build_api_router makes it when start-up left none.
  std::shared_ptr<CallerShares> caller_shares;
  // The finished export files one caller may have open while they are
  // downloaded (enter_export_download); made beside export_builds.
  std::shared_ptr<CallerPlaces> export_downloads;
  // The bytes on disk of the files being downloaded, in all (download_bytes.hpp).
  std::shared_ptr<DownloadBytes> download_bytes;
  // The anomaly scans of a moment ago, shared by the anomaly list and the
  // to-do list (checks/recent_anomaly_scans.hpp).
  std::shared_ptr<checks::RecentAnomalyScans> anomaly_scans;

  // The exchange-rate service: its base address (scheme and host, fixed in
  // the product; tests point it at a server on loopback) and the time-out of
  // each call to it.
  std::string rate_service_url = "https://api.frankfurter.app";
  std::chrono::milliseconds rate_service_timeout{std::chrono::seconds(10)};
};

using SharedState = std::shared_ptr<const AppState>;

// The state as start-up builds it: both limiters with their product limits on
// `clock`, an audit queue on `db`, the session and API-key caches, the export
// builds, the heavy reads sized to `db`, the memory budget, their estimates and the callers' shares,
// `started_at` = clock.now(), no integration
// context (start-up sets it when it has one).
AppState make_app_state(std::shared_ptr<storage::Pool> db, bool single_user,
                        const core::Clock& clock = core::system_clock());

}  // namespace tallvane::api
