// integrations — the stored integrations: the record, reading one row (by id
// within a company, or by id alone), opening its credentials, its JSON form,
// and writing a new one with its credentials sealed. The record never holds
// the credentials in any form.
// Thread-safety: stateless; each call borrows its own pooled connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/error.hpp"
#include "integrations/registry.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations {

struct Integration {
  std::string id;
  std::string company_id;
  std::string provider;
  std::string name;
  bool enabled = true;
  bool sandbox = false;
  core::json::Json config;  // parsed from config_json
  std::optional<std::string> sync_journal_id;
  std::int64_t sync_interval_minutes = 15;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_sync_status;
  std::optional<std::string> last_sync_error;
  std::optional<std::string> last_cursor;
  std::string created_at;
  std::string updated_at;
};

// The fifteen columns decode_integration_row reads, in record order.
inline constexpr std::string_view kIntegrationColumns =
    "id, company_id, provider, name, enabled, sandbox, config_json, sync_journal_id, "
    "sync_interval_minutes, last_sync_at, last_sync_status, last_sync_error, last_cursor, "
    "created_at, updated_at";

// A row carrying kIntegrationColumns by name. A config_json that is not JSON
// is Config "config_json parse: <reason>"; a missing or mistyped column Storage.
IntegrationResult<Integration> decode_integration_row(const storage::Row& row);

// None when no row matches (another company's id included).
IntegrationResult<std::optional<Integration>> get_integration(storage::Pool& pool,
                                                              std::string_view integration_id,
                                                              std::string_view company_id);
IntegrationResult<std::optional<Integration>> get_integration_by_id(
    storage::Pool& pool, std::string_view integration_id);

// Opens and parses the credentials of the integration `integration_id` (the
// caller found it in its company first). NotFound without a row; Crypto when
// the blob does not open or the text is not JSON ("credentials JSON parse").
IntegrationResult<core::json::Json> load_integration_credentials(const IntegrationContext& ctx,
                                                                 std::string_view integration_id);

// Members in record order; absent values as null; `config` as the value;
// after `last_cursor`, `more_to_fetch`: whether that cursor continues a read
// (resume_cursor.hpp), so the next run has more to fetch.
core::json::Json serialize_integration(const Integration& integration);

// A new integration; `credentials` is sealed under the context's key before
// it is written. Answers the new id (a random UUID).
struct NewIntegration {
  std::string company_id;
  std::string provider;
  std::string name;
  bool enabled = true;
  bool sandbox = false;
  core::json::Json config = core::json::Json::object();
  core::json::Json credentials = core::json::Json::object();
  std::optional<std::string> sync_journal_id;
  std::int64_t sync_interval_minutes = 15;
};
IntegrationResult<std::string> create_integration(const IntegrationContext& ctx,
                                                  const NewIntegration& integration);

}  // namespace tallvane::integrations
