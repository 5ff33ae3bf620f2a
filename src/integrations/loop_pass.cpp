#include "integrations/loop_pass.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "storage/long_write_wait.hpp"

namespace tallvane::integrations {

namespace {

constexpr std::string_view kLoopPassLogTarget = "tallvane::integrations";

}  // namespace

bool integration_is_due(const Integration& integration, const core::Timestamp& now) {
  if (!integration.last_sync_at) return true;
  const auto last = core::Timestamp::parse_rfc3339(*integration.last_sync_at);
  if (!last) return true;
  const std::int64_t whole_minutes = core::seconds_between(*last, now) / 60;
  return whole_minutes >= integration.sync_interval_minutes;
}

IntegrationsPassCounts run_integrations_pass(const IntegrationContext& ctx,
                                             const SyncRunOptions& options) {
  auto& log = core::log::get(kLoopPassLogTarget);
  IntegrationsPassCounts counts;
  if (!ctx.pool || !ctx.registry || ctx.registry->list_provider_ids().empty()) return counts;

  std::vector<Integration> due;
  {
    auto conn = ctx.pool->acquire();
    if (!conn) {
      log.warn("integrations_loop: list_due failed: {}",
               IntegrationError::storage(conn.error().display()).display());
      return counts;
    }
    auto rows = (*conn)->query(
        fmt::format("SELECT {} FROM integrations WHERE enabled = 1 ORDER BY company_id, id",
                    kIntegrationColumns));
    if (!rows) {
      log.warn("integrations_loop: list_due failed: {}",
               IntegrationError::storage(rows.error().display()).display());
      return counts;
    }
    const core::Timestamp now = options.clock->now();
    for (const storage::Row& row : *rows) {
      auto decoded = decode_integration_row(row);
      if (!decoded) {
        // One unreadable row must not stop the syncs of every other one.
        ++counts.unreadable;
        log.warn("integrations_loop: integration {} skipped: {}", row.str("id"),
                 decoded.error().display());
        continue;
      }
      if (integration_is_due(*decoded, now)) due.push_back(std::move(*decoded));
    }
  }
  counts.due = static_cast<std::int64_t>(due.size());
  if (!due.empty()) log.info("integrations_loop: {} integratie(s) due voor sync", due.size());

  for (const Integration& integration : due) {
    const storage::CompanyWriteScope writes_for(integration.company_id);
    auto result =
        run_scheduled_integration_sync(ctx, integration.id, integration.company_id,
                                       kScheduledTrigger, integration.last_sync_at, options);
    if (result) {
      ++counts.synced;
    } else if (std::holds_alternative<SyncInProgress>(result.error())) {
      ++counts.held;
      log.info("integrations_loop: sync {} ({}) skipped: another run holds it or it ran meanwhile",
               integration.id, integration.provider);
    } else {
      ++counts.failed;
      log.warn("integrations_loop: sync {} ({}) failed: {}", integration.id, integration.provider,
               std::get<IntegrationError>(result.error()).display());
    }
  }
  return counts;
}

}  // namespace tallvane::integrations
