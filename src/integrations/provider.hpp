// integrations — the connector interface and the records that travel through
// it. A connector is a stateless object shared by every request and loop;
// everything a call needs comes in the ProviderContext, everything that must
// last goes into the database under the context's integration and company.
// Thread-safety: connectors must be safe to call concurrently (they hold no
// state); a ProviderContext belongs to one call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/error.hpp"
#include "integrations/field_descriptors.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations {

// Where the next run goes on when a sync fails part-way. A connector that
// fails on a page after it read others names the failed page's position (a
// cursor of its own form) before it returns the error; the sync run stores
// it with the failure. Nothing named: the stored cursor stays, so a failure
// never moves the position back.
struct FailedRunPosition {
  std::optional<std::string> cursor;
};

// What a connector is handed for one test or sync; borrows from the caller,
// which keeps the integration and the opened credentials alive meanwhile.
struct ProviderContext {
  storage::Pool& pool;
  std::string integration_id;
  std::string company_id;
  core::json::Json config;
  core::json::Json credentials;  // opened; never logged or answered
  std::optional<std::string> last_cursor;
  bool sandbox = false;
  // Set by the sync run; none when the caller keeps no position (a test).
  FailedRunPosition* failed_run_position = nullptr;
};

// Names `cursor` as the position a failed run goes on from (see
// FailedRunPosition); nothing when the caller asked for none.
inline void keep_failed_run_position(const ProviderContext& ctx, std::string cursor) {
  if (ctx.failed_run_position) ctx.failed_run_position->cursor = std::move(cursor);
}

struct SyncOutcome {
  std::uint64_t events_processed = 0;
  std::uint64_t events_skipped = 0;
  std::optional<std::string> new_cursor;
  std::optional<std::string> note;

  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

// The note of a run that stopped at its page cap with more to read: a
// partial success, whose cursor lets the next run go on from there.
inline constexpr std::string_view kMoreToFetchNote = "integrations.sync.more_to_fetch";

// `events_processed`, `events_skipped`, `new_cursor`, `note`, in that order.
core::json::Json sync_outcome_json(const SyncOutcome& outcome);

class IntegrationProvider {
 public:
  virtual ~IntegrationProvider() = default;
  virtual std::string_view id() const = 0;
  // "integrations.provider.<id>".
  virtual std::string label_key() const;
  // "integrations.provider.<id>.description".
  virtual std::string description_key() const;
  virtual std::string_view api_version() const = 0;
  virtual std::string_view docs_url() const = 0;
  virtual std::vector<FieldDescriptor> credential_fields() const = 0;
  virtual std::vector<FieldDescriptor> config_fields() const { return {}; }
  virtual bool supports_sandbox() const = 0;
  // Both block the calling thread until the outside service answered.
  virtual IntegrationResult<void> test_connection(const ProviderContext& ctx) const = 0;
  virtual IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const = 0;
};

}  // namespace tallvane::integrations
