/*
 * Runs one sync of an integration under a lease kept in the integration's own row, so that two
 * runs do not work on it at once. Both entry points lead to run_sync_under_lease, which loads the
 * integration, takes the lease, calls the connector while a thread renews the lease, records the
 * result, books the drafts that may be confirmed automatically and gives the lease back. The lease
 * functions are single UPDATE statements that recognise the holder by a random owner id.
 * Connections are taken from the pool for short steps and are not held by this code while the
 * connector works.
 */
#include "integrations/sync_run.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "integrations/addresses.hpp"
#include "integrations/config_records.hpp"
#include "integrations/confirm.hpp"
#include "integrations/store.hpp"

namespace tallvane::integrations {

namespace {

constexpr std::string_view kSyncRunLogTarget = "tallvane::integrations";

core::log::Logger& sync_run_log() { return core::log::get(kSyncRunLogTarget); }

IntegrationError sync_run_storage_error(const storage::DomainError& e) {
  return IntegrationError::storage(e.display());
}

// The result is stored as text and compared with the current time in SQL by take_sync_lease, so
// both need one format whose text order is also time order. At 12:00:00 a duration of 90000 ms
// gives 12:01:30.
std::string sync_lease_end(const core::Clock& clock, std::chrono::milliseconds duration) {
  return (clock.now() + std::chrono::duration_cast<std::chrono::nanoseconds>(duration))
      .to_rfc3339();
}

// Renews the lease every `renew_every` on a thread of its own while the
// connector works; stops and joins when destroyed.
class SyncLeaseKeeper {
 public:
  // The thread copies the lease and the times but refers to the pool and the clock, which must
  // outlive this object. The first renewal comes after one interval, not at once, so `renew_every`
  // has to stay well below `duration`: with 20 s and 60 s, tries follow at 20 s and 40 s, and one
  // may fail before the lease runs out.
  SyncLeaseKeeper(storage::Pool& pool, const SyncLease& lease, const core::Clock& clock,
                  const SyncLeaseTimes& times)
      : thread_([&pool, lease, &clock, times](std::stop_token stop) {
          // Nobody notifies this condition variable; it serves as a sleep that a stop request can
          // interrupt, so the destructor need not wait out the interval.
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          // The predicate is constantly false, so wait_for returns false after a timeout and after
          // a stop alike. The second test is what ends the loop.
          while (!cv.wait_for(lock, stop, times.renew_every, [] { return false; }) &&
                 !stop.stop_requested()) {
            auto conn = pool.acquire();
            if (!conn) {
              sync_run_log().warn("sync {}: lease not renewed: {}", lease.integration_id,
                                  conn.error().display());
              // The next try comes after another full interval; the time left on the lease bridges
              // the gap.
              continue;
            }
            auto renewed = renew_sync_lease(**conn, lease, clock, times.duration);
            if (!renewed) {
              sync_run_log().warn("sync {}: lease not renewed: {}", lease.integration_id,
                                  renewed.error().display());
            } else if (!*renewed) {
              // No row carries this owner id any more, for example because another run took the
              // lease after its end had passed.
              sync_run_log().warn("sync {}: the lease expired while the sync ran",
                                  lease.integration_id);
            }
          }
        }) {}

 private:
  std::jthread thread_;
};

// Failures are only logged, so the caller can still return the result of the sync itself.
void give_back_sync_lease(storage::Pool& pool, const SyncLease& lease) {
  auto conn = pool.acquire();
  if (!conn) {
    sync_run_log().warn("sync {}: lease not released (it expires by itself): {}",
                        lease.integration_id, conn.error().display());
    return;
  }
  if (auto released = release_sync_lease(**conn, lease); !released) {
    sync_run_log().warn("sync {}: lease not released (it expires by itself): {}",
                        lease.integration_id, released.error().display());
  }
}

// Books the pending drafts the integration's mode allows, one after another;
// a refused draft stays pending and the next one follows.
void auto_confirm_sync_drafts(storage::Pool& pool, const std::string& integration_id,
                              const std::string& company_id) {
  std::string config_json;
  // The drafts are copied out so that the connection goes back to the pool before the first
  // confirmation, which is given the pool and not this connection.
  std::vector<std::pair<std::string, std::optional<std::string>>> drafts;
  {
    auto conn = pool.acquire();
    if (!conn) return;
    // The configuration as it stands after the sync, not as the run loaded it.
    auto row = (*conn)->query_one(
        "SELECT config_json, sync_journal_id FROM integrations WHERE id = ?1 AND company_id = ?2",
        {storage::Value(integration_id), storage::Value(company_id)});
    // Column 1 is the journal: without one nothing is booked, and the drafts stay pending, as they
    // do when this read fails.
    if (!row || !row->has_value() || (*row)->is_null(1)) return;
    config_json = (*row)->str(0);
    if (read_auto_confirm_mode(config_json) == AutoConfirmMode::Never) return;
    // The query is not limited to the run that just ended, so drafts left pending by earlier runs
    // are tried again. The id settles the order of drafts processed at the same time.
    auto rows = (*conn)->query(
        "SELECT id, match_confidence FROM integration_events WHERE integration_id = ?1 AND "
        "company_id = ?2 AND match_status = 'pending_review' ORDER BY processed_at, id",
        {storage::Value(integration_id), storage::Value(company_id)});
    if (!rows) return;
    for (const storage::Row& r : *rows) drafts.emplace_back(r.str(0), r.text(1));
  }
  const AutoConfirmMode mode = read_auto_confirm_mode(config_json);
  std::int64_t booked = 0;
  for (const auto& [draft_id, confidence] : drafts) {
    if (!auto_confirm_accepts(mode, match_confidence_from_text(confidence))) continue;
    auto confirmed = confirm_integration_draft(pool, company_id, draft_id, std::nullopt, true);
    if (confirmed) {
      ++booked;
    } else {
      sync_run_log().warn("auto-confirm: draft {} for integration {} failed: {}", draft_id,
                          integration_id, confirmed.error().display());
    }
  }
  if (booked > 0) {
    sync_run_log().info("auto-confirmed {} drafts for integration {}", booked, integration_id);
  }
}

// Shared by the check before the lease and by lease_refusal, so a switched-off integration gives
// the same key whichever of them notices it.
IntegrationError integration_disabled() {
  return IntegrationError::coded(IntegrationError::Kind::Config, kIntegrationDisabledKey,
                                 "integration disabled");
}

// Why the lease was not taken: the integration went (NotFound) or was
// switched off (disabled) since it was loaded, or another run holds it.
SyncRunFailure lease_refusal(storage::Connection& conn, std::string_view integration_id,
                             std::string_view company_id) {
  // The lease UPDATE reports only how many rows it changed, so the row is read again to find the
  // reason. A scheduled run whose integration was synced in the meantime also ends as
  // SyncInProgress, even if that other run has already finished.
  auto row = conn.query_one("SELECT enabled FROM integrations WHERE id = ?1 AND company_id = ?2",
                            {std::string(integration_id), std::string(company_id)});
  if (!row) return sync_run_storage_error(row.error());
  if (!*row) return IntegrationError::not_found(std::string(integration_id));
  if ((*row)->int64(0) == 0) return integration_disabled();
  return SyncInProgress{};
}

// Failures up to and including the loading of the credentials return without a run record. From
// the address check on, a failure becomes an outcome that is recorded like a success, and the
// lease is given back after that. A new early return between taking the lease and the end must
// give the lease back itself, or the integration stays blocked until it expires.
SyncRunResult run_sync_under_lease(
    const IntegrationContext& ctx, std::string_view integration_id, std::string_view company_id,
    std::string_view trigger, const std::optional<std::optional<std::string>>& seen_last_sync_at,
    const SyncRunOptions& options) {
  storage::Pool& pool = *ctx.pool;
  const core::Clock& clock = *options.clock;

  auto loaded = get_integration(pool, integration_id, company_id);
  if (!loaded) return std::unexpected(SyncRunFailure(loaded.error()));
  if (!loaded->has_value()) {
    return std::unexpected(
        SyncRunFailure(IntegrationError::not_found(std::string(integration_id))));
  }
  const Integration integration = std::move(**loaded);
  // An early answer that saves the work below. The lease statement tests the flag again, as it can
  // change in between.
  if (!integration.enabled) return std::unexpected(SyncRunFailure(integration_disabled()));
  auto provider = ctx.registry->require_provider(integration.provider);
  if (!provider) return std::unexpected(SyncRunFailure(provider.error()));

  std::optional<SyncLease> lease;
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(SyncRunFailure(sync_run_storage_error(conn.error())));
    auto taken = take_sync_lease(**conn, integration.id, company_id, clock, options.lease.duration,
                                 seen_last_sync_at);
    if (!taken) return std::unexpected(SyncRunFailure(taken.error()));
    if (!taken->has_value()) {
      return std::unexpected(lease_refusal(**conn, integration.id, company_id));
    }
    // The lease is moved out of this block, while the connection ends with it and is back in the
    // pool before the credentials are loaded.
    lease = std::move(**taken);
  }

  auto credentials = load_integration_credentials(ctx, integration.id);
  if (!credentials) {
    give_back_sync_lease(pool, *lease);
    return std::unexpected(SyncRunFailure(credentials.error()));
  }

  SyncRunRecord record;
  record.integration_id = integration.id;
  record.company_id = std::string(company_id);
  record.trigger = std::string(trigger);
  record.started_at = clock.now_rfc3339();
  // The connector gets a pointer to this through its context and can leave a cursor in it before
  // it fails. It is declared outside the lambda because it is read after the lambda has returned.
  FailedRunPosition failed_at;
  // The lambda gives the address check and the connector one common result, so a refused address
  // is recorded as a failed run instead of leaving the function early.
  IntegrationResult<SyncOutcome> outcome = [&]() -> IntegrationResult<SyncOutcome> {
    {
      // Checked at every use as at every save: a row stored before a rule
      // existed, or one the installation no longer allows, sends nothing.
      auto conn = pool.acquire();
      if (!conn) return std::unexpected(sync_run_storage_error(conn.error()));
      if (auto ok = check_integration_addresses(**conn, integration.provider, integration.config);
          !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    const ProviderContext provider_ctx{pool,
                                       integration.id,
                                       std::string(company_id),
                                       integration.config,
                                       std::move(*credentials),
                                       integration.last_cursor,
                                       integration.sandbox,
                                       &failed_at};
    // Destroyed when the lambda returns, after the connector is done, so the renewal thread is
    // joined before the lease is released below. A renewal after the release would find no owner
    // and log an expiry that did not happen.
    const SyncLeaseKeeper keeper(pool, *lease, clock, options.lease);
    return (*provider)->sync(provider_ctx);
  }();

  if (outcome) {
    // Only processed events count here: a run that skips 40 known events and processes none is
    // "no_changes".
    record.status = outcome->events_processed == 0 ? "no_changes" : "ok";
    record.events_processed = static_cast<std::int64_t>(outcome->events_processed);
    record.new_cursor = outcome->new_cursor;
  } else {
    record.status = "error";
    // The row stores the translation key; the full error text goes to the log.
    record.error_key = std::string(outcome.error().key());
    // The next run asks the failed page again, not the ones before it.
    record.new_cursor = failed_at.cursor;
    sync_run_log().error("sync {} ({}) failed: {}", integration.id, integration.provider,
                         outcome.error().display());
  }
  // Scheduled runs compare this column with the value they saw when they found the integration
  // due, so a new time here turns away a run that still holds the old one.
  record.last_sync_at = clock.now_rfc3339();
  record.run_id = core::new_uuid_v4();
  record.finished_at = clock.now_rfc3339();
  {
    // When recording fails, the caller still gets the outcome of the sync. The cursor belongs to
    // the same transaction, so the old one stays and the next run reads from there again.
    auto conn = pool.acquire();
    auto recorded =
        conn ? record_sync_run(**conn, record)
             : IntegrationResult<void>(std::unexpected(sync_run_storage_error(conn.error())));
    if (!recorded) {
      sync_run_log().error("sync {} ({}): the run could not be recorded: {}", integration.id,
                           integration.provider, recorded.error().display());
    }
  }

  // Runs after the record is stored and before the lease is released, and only for a successful
  // sync. Refused drafts do not change the outcome returned below.
  if (outcome) auto_confirm_sync_drafts(pool, integration.id, record.company_id);
  give_back_sync_lease(pool, *lease);
  if (!outcome) return std::unexpected(SyncRunFailure(outcome.error()));
  return *outcome;
}

}  // namespace

// Whatever is not an IntegrationError gets the in-progress key, so a further alternative in the
// variant would need its own branch here.
std::string_view sync_failure_key(const SyncRunFailure& failure) {
  if (const auto* error = std::get_if<IntegrationError>(&failure)) return error->key();
  return kSyncInProgressKey;
}

SyncRunResult run_integration_sync(const IntegrationContext& ctx, std::string_view integration_id,
                                   std::string_view company_id, std::string_view trigger,
                                   const SyncRunOptions& options) {
  // The empty outer optional leaves out the due check: a run started this way needs only an
  // enabled integration and a free lease.
  return run_sync_under_lease(ctx, integration_id, company_id, trigger, std::nullopt, options);
}

SyncRunResult run_scheduled_integration_sync(const IntegrationContext& ctx,
                                             std::string_view integration_id,
                                             std::string_view company_id, std::string_view trigger,
                                             const std::optional<std::string>& seen_last_sync_at,
                                             const SyncRunOptions& options) {
  // The explicit wrapping keeps "not synced yet" apart from "do not check": an empty
  // `seen_last_sync_at` becomes a filled outer optional with an empty inner one, and the due
  // condition still applies.
  return run_sync_under_lease(ctx, integration_id, company_id, trigger,
                              std::optional<std::optional<std::string>>(seen_last_sync_at),
                              options);
}

// Test and write are one UPDATE, so of two runs that try together only one changes the row. An
// empty result means the conditions did not hold; an error means the statement failed. A lease
// that ends at 12:01:30 is still refused at 12:01:29 and can be taken from 12:01:30 on.
IntegrationResult<std::optional<SyncLease>> take_sync_lease(
    storage::Connection& conn, std::string_view integration_id, std::string_view company_id,
    const core::Clock& clock, std::chrono::milliseconds duration,
    const std::optional<std::optional<std::string>>& seen_last_sync_at) {
  // Each attempt gets a new owner id, so a former holder cannot renew or release the lease of the
  // run that came after it.
  SyncLease lease{std::string(integration_id), core::new_uuid_v4()};
  const std::string now = clock.now_rfc3339();
  std::vector<storage::Value> params{storage::Value(lease.owner),
                                     storage::Value(sync_lease_end(clock, duration)),
                                     storage::Value(lease.integration_id),
                                     storage::Value(std::string(company_id)), storage::Value(now)};
  std::string sql =
      "UPDATE integrations SET sync_lease_owner = ?1, sync_lease_until = ?2 "
      "WHERE id = ?3 AND company_id = ?4 AND enabled <> 0 "
      "AND (sync_lease_until IS NULL OR sync_lease_until <= ?5)";
  // The sixth parameter is added together with the clause that uses it. `IS` also matches NULL
  // with NULL, which `=` would not, so an integration without an earlier sync can be taken.
  if (seen_last_sync_at) {
    // Still due only while nobody synced it since it was found due.
    sql += " AND last_sync_at IS ?6";
    params.push_back(seen_last_sync_at->has_value() ? storage::Value(**seen_last_sync_at)
                                                    : storage::Value(storage::Null{}));
  }
  auto changed = conn.execute(sql, params);
  if (!changed) return std::unexpected(sync_run_storage_error(changed.error()));
  if (*changed != 1) return std::optional<SyncLease>();
  return std::optional<SyncLease>(std::move(lease));
}

// The end time is not tested: a lease that has run out but was not taken by another run is
// extended again. False means that the row is gone or no longer carries this owner.
IntegrationResult<bool> renew_sync_lease(storage::Connection& conn, const SyncLease& lease,
                                         const core::Clock& clock,
                                         std::chrono::milliseconds duration) {
  auto changed = conn.execute(
      "UPDATE integrations SET sync_lease_until = ?1 WHERE id = ?2 AND sync_lease_owner = ?3",
      {storage::Value(sync_lease_end(clock, duration)), storage::Value(lease.integration_id),
       storage::Value(lease.owner)});
  if (!changed) return std::unexpected(sync_run_storage_error(changed.error()));
  return *changed == 1;
}

// The owner condition keeps a late release from clearing a lease that another run holds by now.
// Changing no row counts as success, because there is nothing left to release.
IntegrationResult<void> release_sync_lease(storage::Connection& conn, const SyncLease& lease) {
  auto changed = conn.execute(
      "UPDATE integrations SET sync_lease_owner = NULL, sync_lease_until = NULL "
      "WHERE id = ?1 AND sync_lease_owner = ?2",
      {storage::Value(lease.integration_id), storage::Value(lease.owner)});
  if (!changed) return std::unexpected(sync_run_storage_error(changed.error()));
  return {};
}

// The integration's state, the history row, the audit row and the pruning share one transaction.
// The commit is the last step, so an early return leaves none of them committed. Immediate mode
// asks for the write lock at the start instead of at the first UPDATE.
IntegrationResult<void> record_sync_run(storage::Connection& conn, const SyncRunRecord& r) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(sync_run_storage_error(tx.error()));
  storage::Result<std::int64_t> status;
  // The four branches differ in two things: whether an error is set or cleared, and whether
  // last_cursor is written. Without a new cursor the column is left out, so the stored position
  // survives instead of becoming NULL. This first branch is a failed run that still moved the
  // position on.
  if (r.error_key && r.new_cursor) {
    status = conn.execute(
        "UPDATE integrations SET last_sync_at=?1, last_sync_status=?2, last_sync_error=?3, "
        "last_cursor=?4 WHERE id=?5",
        {storage::Value(r.last_sync_at), storage::Value(r.status), storage::Value(*r.error_key),
         storage::Value(*r.new_cursor), storage::Value(r.integration_id)});
  } else if (r.error_key) {
    status = conn.execute(
        "UPDATE integrations SET last_sync_at=?1, last_sync_status=?2, last_sync_error=?3 "
        "WHERE id=?4",
        {storage::Value(r.last_sync_at), storage::Value(r.status), storage::Value(*r.error_key),
         storage::Value(r.integration_id)});
  } else if (r.new_cursor) {
    status = conn.execute(
        "UPDATE integrations SET last_sync_at=?1, last_sync_status=?2, last_sync_error=NULL, "
        "last_cursor=?3 WHERE id=?4",
        {storage::Value(r.last_sync_at), storage::Value(r.status), storage::Value(*r.new_cursor),
         storage::Value(r.integration_id)});
  } else {
    status = conn.execute(
        "UPDATE integrations SET last_sync_at=?1, last_sync_status=?2, last_sync_error=NULL "
        "WHERE id=?3",
        {storage::Value(r.last_sync_at), storage::Value(r.status),
         storage::Value(r.integration_id)});
  }
  if (!status) return std::unexpected(sync_run_storage_error(status.error()));

  const storage::Value error_value =
      r.error_key ? storage::Value(*r.error_key) : storage::Value(storage::Null{});
  auto run = conn.execute(
      "INSERT INTO integration_runs (id, integration_id, company_id, started_at, finished_at, "
      "status, events_processed, error, trigger) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {storage::Value(r.run_id), storage::Value(r.integration_id), storage::Value(r.company_id),
       storage::Value(r.started_at), storage::Value(r.finished_at), storage::Value(r.status),
       storage::Value(r.events_processed), error_value, storage::Value(r.trigger)});
  if (!run) return std::unexpected(sync_run_storage_error(run.error()));

  // Background runs only: a run by hand is recorded by the request's own
  // audit trail, which would otherwise leave two rows for one run.
  if (r.trigger == kScheduledTrigger) {
    // A scheduled run with 12 new events is logged as "outcome=ok, events=12"; a failed one has
    // its error key appended.
    std::string details = fmt::format("outcome={}, events={}", r.status, r.events_processed);
    if (r.error_key) details += fmt::format(", error={}", *r.error_key);
    auto audit = conn.execute(
        "INSERT INTO audit_log (company_id, action, entity_type, entity_id, details) "
        "VALUES (?1, ?2, 'integration', ?3, ?4)",
        {storage::Value(r.company_id), storage::Value(std::string("integration.sync")),
         storage::Value(r.integration_id), storage::Value(std::move(details))});
    if (!audit) return std::unexpected(sync_run_storage_error(audit.error()));
  }

  // Pruning follows the insert, so the new run counts towards the limit. With a limit of 3 and
  // four rows, the one that started first goes; among equal start times the higher rowid is kept.
  // Other integrations' rows are not touched.
  auto pruned = conn.execute(
      "DELETE FROM integration_runs WHERE integration_id = ?1 AND rowid NOT IN ("
      "SELECT rowid FROM integration_runs WHERE integration_id = ?1 "
      "ORDER BY started_at DESC, rowid DESC LIMIT ?2)",
      {storage::Value(r.integration_id), storage::Value(kKeptRunsPerIntegration)});
  if (!pruned) return std::unexpected(sync_run_storage_error(pruned.error()));

  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(sync_run_storage_error(committed.error()));
  }
  return {};
}

}  // namespace tallvane::integrations
