/*
 * Builds the state in dependency order: limiters first, then the parts that need the database or
 * the clock, and the pool handle itself last. Without a database it still yields a usable state,
 * only with no audit queue. Fields not set here, such as `integrations` and `loopback_bind`, keep
 * their header defaults for start-up to fill.
 */
#include "api/app_state.hpp"

#include "api/admission/caller_places.hpp"
#include "api/download_bytes.hpp"
#include "api/admission/fair_share.hpp"
#include "api/admission/heavy_reads.hpp"
#include "api/admission/memory_budget.hpp"
#include "api/admission/read_estimates.hpp"
#include "api/permissions/key_cache.hpp"
#include "api/permissions/session_cache.hpp"
#include "api/admission/rate_limiter.hpp"
#include "audit/audit_store.hpp"
#include "checks/recent_anomaly_scans.hpp"

namespace tallvane::api {

AppState make_app_state(std::shared_ptr<storage::Pool> db, bool single_user,
                        const core::Clock& clock) {
  AppState state;
  state.login_limiter = new_rate_limiter(5, 15, clock);
  state.login_address_limiter =
      new_rate_limiter(kFailedSignInsPerAddress, kFailedSignInsPerAddressMinutes, clock);
  state.action_limiter = new_rate_limiter(20, 5, clock);
  if (db) state.audit = std::make_shared<audit::AuditQueue>(db);
  state.sessions = std::make_shared<permissions::SessionCache>();
  state.api_keys = std::make_shared<permissions::ApiKeyCache>(clock);
  state.export_builds = new_export_builds();
  // With a pool, the limits come from the connections left after those kept for writers: 16
  // connections with 4 kept give 12.
  state.heavy_reads = std::make_shared<HeavyReads>(heavy_read_limits(
      db ? db->max_connections() - db->kept_for_writers() : storage::reading_connections()));
  state.memory_budget = std::make_shared<MemoryBudget>(MemoryBudget::server_limits());
  state.read_estimates = std::make_shared<ReadEstimates>();
  // Every company's size, so that even a company's first read waits parked.
  state.read_estimates->count_every_company(db);
  state.caller_shares = std::make_shared<CallerShares>(CallerShares::Limits{});
  state.export_downloads = std::make_shared<CallerPlaces>(0, kExportDownloadsPerCaller);
  state.download_bytes = std::make_shared<DownloadBytes>(kDownloadBytesAtOnce, temp_folder_disk_free());
  state.anomaly_scans = std::make_shared<checks::RecentAnomalyScans>();
  // Moved only now, because the audit queue, the heavy reads and the company counts above still
  // use `db`.
  state.db = std::move(db);
  state.started_at = clock.now();
  state.single_user = single_user;
  // Only the address is kept, so a temporary clock must not be passed.
  state.clock = &clock;
  return state;
}

}  // namespace tallvane::api
