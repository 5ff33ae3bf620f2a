// integrations — one sync run of one stored integration: check it, call its
// connector, record what happened (status columns, a run row, for background
// runs an audit row, all in one transaction; older runs pruned) and book the
// pending drafts the integration's mode allows.
//
// At most one run per integration at a time, across every process on the
// database: a run first takes the integration's lease with one conditional
// update (free or expired; for a background run also "not synced since the
// pass found it due"), renews it while the connector works and gives it back
// at the end. A crashed run's lease expires by itself. A run that finds the
// lease held does nothing and says so (SyncInProgress): the loop skips the
// integration, a request answers 409 `error.integrations.sync_in_progress`.
// Thread-safety: stateless; each run borrows its own pooled connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.hpp"
#include "core/json_write.hpp"  // core::json::Json, which the integration headers use
#include "integrations/error.hpp"
#include "integrations/provider.hpp"
#include "integrations/registry.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations {

inline constexpr std::string_view kSyncInProgressKey = "error.integrations.sync_in_progress";
inline constexpr std::string_view kScheduledTrigger = "scheduled";
inline constexpr std::string_view kManualTrigger = "manual";
// Run rows kept per integration; a run prunes the older ones.
inline constexpr std::int64_t kKeptRunsPerIntegration = 1000;

// How long a lease holds without renewal, and how often a running sync renews
// it. The period outlives any connector's request time-outs by far; a renewal
// that fails is retried at the next beat.
struct SyncLeaseTimes {
  std::chrono::milliseconds duration{std::chrono::minutes(10)};
  std::chrono::milliseconds renew_every{std::chrono::minutes(2)};
};

// Another run holds the integration, or (background runs) it was synced
// since the pass found it due. Nothing was done.
struct SyncInProgress {
  friend bool operator==(const SyncInProgress&, const SyncInProgress&) = default;
};

using SyncRunFailure = std::variant<IntegrationError, SyncInProgress>;
using SyncRunResult = std::expected<SyncOutcome, SyncRunFailure>;

// The key a caller answers a failure with: the error's key, or kSyncInProgressKey.
std::string_view sync_failure_key(const SyncRunFailure& failure);

struct SyncRunOptions {
  const core::Clock* clock = &core::system_clock();
  SyncLeaseTimes lease{};
};

// A run with the request's company and its trigger (a request: "manual").
// Before the connector is called: NotFound (no such integration in this
// company, also when it went while the run started), kIntegrationDisabledKey
// (switched off, also while the run started), UnknownProvider,
// SyncInProgress, or the credentials' failure; nothing is written then. The
// configuration's addresses are checked as at a save (addresses.hpp); a
// refusal is recorded as the run's failure and no request is sent. After it:
// the connector's own result, whatever recording or confirming met.
SyncRunResult run_integration_sync(const IntegrationContext& ctx, std::string_view integration_id,
                                   std::string_view company_id, std::string_view trigger,
                                   const SyncRunOptions& options = {});

// The background run: as above with the integration's own company, but the
// lease is taken only while `last_sync_at` still holds the value the pass
// read (`seen_last_sync_at`), so a run another process finished meanwhile is
// not repeated (SyncInProgress).
SyncRunResult run_scheduled_integration_sync(const IntegrationContext& ctx,
                                             std::string_view integration_id,
                                             std::string_view company_id, std::string_view trigger,
                                             const std::optional<std::string>& seen_last_sync_at,
                                             const SyncRunOptions& options = {});

// The lease, for the run and its tests.
struct SyncLease {
  std::string integration_id;
  std::string owner;  // a random id of the run that holds it
};
// Takes the lease of `integration_id` in `company_id` when the integration is
// enabled and the lease free or expired (and, when `seen_last_sync_at` is
// given, `last_sync_at` is still that value). None when not taken.
IntegrationResult<std::optional<SyncLease>> take_sync_lease(
    storage::Connection& conn, std::string_view integration_id, std::string_view company_id,
    const core::Clock& clock, std::chrono::milliseconds duration,
    const std::optional<std::optional<std::string>>& seen_last_sync_at = std::nullopt);
// Moves the end of a held lease on; false when the lease is no longer this run's.
IntegrationResult<bool> renew_sync_lease(storage::Connection& conn, const SyncLease& lease,
                                         const core::Clock& clock,
                                         std::chrono::milliseconds duration);
IntegrationResult<void> release_sync_lease(storage::Connection& conn, const SyncLease& lease);

// What one run that reached its connector records.
struct SyncRunRecord {
  std::string run_id;
  std::string integration_id;
  std::string company_id;
  std::string trigger;
  std::string started_at;
  std::string last_sync_at;
  std::string finished_at;
  std::string status;  // "ok", "no_changes", "error"
  std::int64_t events_processed = 0;
  std::optional<std::string> error_key;
  // A success's cursor, or the position a failed run goes on from (none:
  // the stored cursor stays).
  std::optional<std::string> new_cursor;
};
// Status columns, run row, the audit row of a "scheduled" run and the pruning
// of runs beyond the newest kKeptRunsPerIntegration, in one transaction.
IntegrationResult<void> record_sync_run(storage::Connection& conn, const SyncRunRecord& record);

}  // namespace tallvane::integrations
