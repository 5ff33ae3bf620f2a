// integrations — what the set-up screens do with a company's stored
// integrations: list, create, change, test, delete and the run history. Every
// operation works inside one company; another company's id is not found.
//
// `config` and `credentials` are JSON objects whenever they are saved.
// Addresses (addresses.hpp) pass the outbound address rule whenever they are
// saved and before a test uses them. Changing one needs new credentials in
// the same change: stored secrets are never sent to a host they were not
// given for.
// Thread-safety: stateless; each call borrows its own pooled connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json_write.hpp"
#include "integrations/addresses.hpp"
#include "integrations/error.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations {

// The fewest minutes between two scheduled syncs, on create and on update.
inline constexpr std::int64_t kMinSyncIntervalMinutes = 5;
// Run rows the history answers, newest first.
inline constexpr std::int64_t kIntegrationRunHistoryLimit = 50;

// The company's integrations, by provider then name (byte order). The first
// row that does not decode fails the whole list.
IntegrationResult<std::vector<Integration>> list_company_integrations(storage::Pool& pool,
                                                                      std::string_view company_id);

struct IntegrationCreate {
  std::string company_id;
  std::string provider;
  std::string name;
  bool sandbox = false;
  core::json::Json credentials;
  core::json::Json config = core::json::Json::object();
  std::optional<std::string> sync_journal_id;
  std::int64_t sync_interval_minutes = 15;
};

// Checks, in order: the catalogue has the provider (UnknownProvider) and it is
// not "coming soon" (Config), the registry has its connector
// (UnknownProvider), the interval is at least kMinSyncIntervalMinutes
// (Config), configuration and credentials are objects (kConfigNotObjectKey,
// kCredentialsNotObjectKey), the addresses (Config). Then stores it enabled with its
// credentials sealed and answers the stored row. Nothing is written on a
// refusal; a duplicate name or an unknown company is Storage.
IntegrationResult<Integration> create_company_integration(const IntegrationContext& ctx,
                                                          const IntegrationCreate& request);

// The fields a change sends; none means "keep".
struct IntegrationChanges {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<bool> sandbox;
  std::optional<core::json::Json> config;  // replaces the whole configuration
  std::optional<core::json::Json> credentials;
  std::optional<std::string> sync_journal_id;
  std::optional<std::int64_t> sync_interval_minutes;
};

// One write transaction: reads the stored row (NotFound), refuses an interval
// below the minimum, a configuration or credentials that are no object, an
// address that breaks the rule, or a changed address without credentials
// (kAddressNeedsCredentialsKey; both readings of addresses.hpp compared), then writes only the sent fields and
// `updated_at` in one UPDATE, so a concurrent change of another field stays.
// Answers the row as written.
IntegrationResult<Integration> update_company_integration(const IntegrationContext& ctx,
                                                          std::string_view integration_id,
                                                          std::string_view company_id,
                                                          const IntegrationChanges& changes,
                                                          const core::Clock& clock);

// The stored integration's connector checks its connection with the stored
// credentials and configuration, after the configuration's addresses passed
// the rule again. Writes nothing.
IntegrationResult<void> test_company_integration(const IntegrationContext& ctx,
                                                 std::string_view integration_id,
                                                 std::string_view company_id);

enum class IntegrationDeleteOutcome : std::uint8_t { Deleted, SyncRunning };

// One write transaction: the integration, its unbooked events and drafts and
// its runs go; its PSD2 consents are revoked and their bank references
// wiped; booked drafts stay with their bookings. SyncRunning (nothing
// changed) while a sync run holds the integration's lease; NotFound without
// the row in this company.
IntegrationResult<IntegrationDeleteOutcome> delete_company_integration(
    storage::Pool& pool, std::string_view integration_id, std::string_view company_id,
    const core::Clock& clock);

struct IntegrationRun {
  std::string id;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::string status;
  std::int64_t events_processed = 0;
  std::optional<std::string> error;
  std::string trigger;
};

// The newest kIntegrationRunHistoryLimit runs of the company's integration
// (NotFound when it has none by that id).
IntegrationResult<std::vector<IntegrationRun>> list_integration_runs(
    storage::Pool& pool, std::string_view integration_id, std::string_view company_id);

// `id`, `started_at`, `finished_at`, `status`, `events_processed`, `error`,
// `trigger`; absent values as null.
core::json::Json integration_run_json(const IntegrationRun& run);

}  // namespace tallvane::integrations
