// integrations — one pass of the background loop over the stored
// integrations: every enabled one that is due runs once, one after another,
// with its own company and the trigger "scheduled". A row that cannot be read
// is logged and passed over; the others still run. A run held elsewhere (the
// lease of sync_run.hpp) is skipped, not waited for.
// Thread-safety: stateless; one pass at a time per loop.
#pragma once

#include <cstdint>

#include "core/clock.hpp"
#include "core/json_write.hpp"  // core::json::Json, which the integration headers use
#include "core/timestamp.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "integrations/sync_run.hpp"

namespace tallvane::integrations {

// Due: never synced, a `last_sync_at` that is not RFC 3339 text, or at least
// `sync_interval_minutes` whole minutes (truncated toward zero) since it.
bool integration_is_due(const Integration& integration, const core::Timestamp& now);

struct IntegrationsPassCounts {
  std::int64_t unreadable = 0;  // rows passed over
  std::int64_t due = 0;
  std::int64_t synced = 0;  // runs that ended with the connector's outcome
  std::int64_t failed = 0;
  std::int64_t held = 0;  // skipped: another run holds it, or it ran meanwhile

  friend bool operator==(const IntegrationsPassCounts&, const IntegrationsPassCounts&) = default;
};

// Nothing when the registry holds no connector.
IntegrationsPassCounts run_integrations_pass(const IntegrationContext& ctx,
                                             const SyncRunOptions& options = {});

}  // namespace tallvane::integrations
