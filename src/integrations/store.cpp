/*
 * Moves integrations between their database table and memory. A lookup borrows a pooled
 * connection, runs one SELECT and hands the row to decode_integration_row, which stops at the
 * first column it cannot use. Credentials take a separate path: create_integration seals them
 * before the insert, and load_integration_credentials selects that blob alone, opens it and parses
 * it. Failures travel back as values in std::expected, with database errors turned into Storage
 * errors on the way. Nothing is kept between calls.
 */
#include "integrations/store.hpp"

#include "core/clock.hpp"
#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "integrations/credentials.hpp"
#include "integrations/resume_cursor.hpp"

namespace tallvane::integrations {

namespace {

using core::json::Json;

// Keeps the display text of the database error and nothing else, so callers see one Storage kind
// whatever went wrong below.
IntegrationError integration_storage_error(const storage::DomainError& e) {
  return IntegrationError::storage(e.display());
}

// Any JSON value; white space around it allowed, nothing else after it.
std::expected<Json, std::string> parse_integration_json(std::string_view text) {
  try {
    // The parser reports bad text by throwing; the catch turns that into a value, because the
    // callers look at the std::expected and have no handler of their own.
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The same reading for opened credentials; a failure names the position
// alone, since the parser's own message quotes the bytes it last read.
std::expected<Json, std::string> parse_opened_credentials(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    // This handler has to stand before the one for Json::exception, its base class; in the other
    // order the base would catch parse errors too and the position would be lost.
    return std::unexpected("not JSON at byte " + std::to_string(e.byte));
  } catch (const Json::exception&) {
    return std::unexpected(std::string("not JSON"));
  }
}

IntegrationResult<std::string> integration_text_column(const storage::Row& row,
                                                       std::string_view name) {
  const storage::Value* v = row.find(name);
  // A null pointer means the SELECT did not return such a column. An SQL NULL is a different case:
  // the column is there, holds no string, and ends in "is not text" below.
  if (v == nullptr) return std::unexpected(IntegrationError::storage("no column " + std::string(name)));
  if (const auto* text = std::get_if<std::string>(v)) return *text;
  return std::unexpected(
      IntegrationError::storage("column " + std::string(name) + " is not text"));
}

IntegrationResult<std::optional<std::string>> integration_optional_text_column(
    const storage::Row& row, std::string_view name) {
  const storage::Value* v = row.find(name);
  if (v == nullptr) return std::unexpected(IntegrationError::storage("no column " + std::string(name)));
  // NULL becomes an empty optional, while an absent column stays an error, so a SELECT that leaves
  // a column out is noticed instead of being read as "no value".
  if (std::holds_alternative<storage::Null>(*v)) return std::optional<std::string>{};
  if (const auto* text = std::get_if<std::string>(v)) return std::optional<std::string>(*text);
  return std::unexpected(
      IntegrationError::storage("column " + std::string(name) + " is not text"));
}

IntegrationResult<std::int64_t> integration_integer_column(const storage::Row& row,
                                                           std::string_view name) {
  const storage::Value* v = row.find(name);
  if (v == nullptr) return std::unexpected(IntegrationError::storage("no column " + std::string(name)));
  // No conversion is tried: the text "15" is refused just as NULL is.
  if (const auto* n = std::get_if<std::int64_t>(v)) return *n;
  return std::unexpected(
      IntegrationError::storage("column " + std::string(name) + " is not an integer"));
}

// Shared by both lookups and has three outcomes: an error, an empty optional when no row matched,
// or the decoded record. The SQL must select kIntegrationColumns, since decode_integration_row
// looks the columns up by name and fails on a missing one.
IntegrationResult<std::optional<Integration>> read_one_integration(
    storage::Pool& pool, std::string_view sql, const std::vector<storage::Value>& params) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(integration_storage_error(conn.error()));
  auto row = (*conn)->query_one(sql, params);
  if (!row) return std::unexpected(integration_storage_error(row.error()));
  // The outer result says whether the query ran, the inner optional whether it found a row;
  // finding none is a success here.
  if (!*row) return std::optional<Integration>{};
  auto decoded = decode_integration_row(**row);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<Integration>(std::move(*decoded));
}

Json integration_optional_json(const std::optional<std::string>& text) {
  // A default-constructed Json is null, so an absent value still gets its member in the output and
  // differs from an empty string.
  return text ? Json(*text) : Json();
}

}  // namespace

// The configuration is read first, so a row with several bad columns reports a config_json problem
// before the others. The record is returned only once all columns have been read; an error leaves
// no half-filled one behind.
IntegrationResult<Integration> decode_integration_row(const storage::Row& row) {
  auto config_text = integration_text_column(row, "config_json");
  if (!config_text) return std::unexpected(std::move(config_text.error()));
  auto config = parse_integration_json(*config_text);
  if (!config) return std::unexpected(IntegrationError::config("config_json parse: " + config.error()));

  Integration r;
  r.config = std::move(*config);
  // Writes to out only after a successful read, and passes the column's own error on unchanged.
  auto read_text = [&](std::string_view name, std::string& out) -> IntegrationResult<void> {
    auto v = integration_text_column(row, name);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  auto read_optional = [&](std::string_view name,
                           std::optional<std::string>& out) -> IntegrationResult<void> {
    auto v = integration_optional_text_column(row, name);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  // Spelling out the type of the first pair is enough for the list to get its element type; the
  // braces after it convert to that type. Each pointer aims into r, which outlives the loop.
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"id", &r.id},
                           {"company_id", &r.company_id},
                           {"provider", &r.provider},
                           {"name", &r.name}}) {
    if (auto ok = read_text(name, *out); !ok) return std::unexpected(std::move(ok.error()));
  }
  auto enabled = integration_integer_column(row, "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  // Flags are stored as integers: 0 is false and any other number is true, so 2 or -1 also reads
  // as enabled.
  r.enabled = *enabled != 0;
  auto sandbox = integration_integer_column(row, "sandbox");
  if (!sandbox) return std::unexpected(std::move(sandbox.error()));
  r.sandbox = *sandbox != 0;
  if (auto ok = read_optional("sync_journal_id", r.sync_journal_id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto interval = integration_integer_column(row, "sync_interval_minutes");
  if (!interval) return std::unexpected(std::move(interval.error()));
  r.sync_interval_minutes = *interval;
  // These four may be NULL, for instance on an integration that has not synced yet, and then stay
  // empty in the record.
  for (auto [name, out] :
       {std::pair<std::string_view, std::optional<std::string>*>{"last_sync_at", &r.last_sync_at},
        {"last_sync_status", &r.last_sync_status},
        {"last_sync_error", &r.last_sync_error},
        {"last_cursor", &r.last_cursor}}) {
    if (auto ok = read_optional(name, *out); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = read_text("created_at", r.created_at); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = read_text("updated_at", r.updated_at); !ok) return std::unexpected(std::move(ok.error()));
  return r;
}

IntegrationResult<std::optional<Integration>> get_integration(storage::Pool& pool,
                                                              std::string_view integration_id,
                                                              std::string_view company_id) {
  // Only the constant column list is joined into the SQL; both ids are bound as parameters, in the
  // order of ?1 and ?2. The company test is part of the query, so a foreign id looks the same as
  // an unknown one.
  const std::string sql = "SELECT " + std::string(kIntegrationColumns) +
                          " FROM integrations WHERE id = ?1 AND company_id = ?2";
  return read_one_integration(pool, sql,
                              {std::string(integration_id), std::string(company_id)});
}

IntegrationResult<std::optional<Integration>> get_integration_by_id(
    storage::Pool& pool, std::string_view integration_id) {
  // No company condition here: a caller acting for one company has to compare company_id itself or
  // use get_integration.
  const std::string sql =
      "SELECT " + std::string(kIntegrationColumns) + " FROM integrations WHERE id = ?1";
  return read_one_integration(pool, sql, {std::string(integration_id)});
}

IntegrationResult<Json> load_integration_credentials(const IntegrationContext& ctx,
                                                     std::string_view integration_id) {
  // Declared outside the block below, so the sealed bytes are copied out and the connection and
  // row can go before the decryption starts.
  std::string blob;
  {
    auto conn = ctx.pool->acquire();
    if (!conn) return std::unexpected(integration_storage_error(conn.error()));
    auto row = (*conn)->query_one("SELECT credentials_encrypted FROM integrations WHERE id = ?1",
                                  {std::string(integration_id)});
    if (!row) return std::unexpected(integration_storage_error(row.error()));
    if (!*row) return std::unexpected(IntegrationError::not_found(std::string(integration_id)));
    // The SELECT names a single column, so it sits at index 0. NULL or text in it is a Storage
    // error, not an integration without credentials.
    const storage::Value& v = (*row)->at(0);
    if (const auto* b = std::get_if<storage::Blob>(&v)) {
      blob = b->bytes;
    } else {
      return std::unexpected(IntegrationError::storage("credentials_encrypted is not a blob"));
    }
  }
  // The view does not own its bytes; blob must stay alive and unchanged until the call returns.
  auto opened = decrypt_credentials(
      ctx.master_key,
      core::ByteView(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Parsing has to come before the overwrite below, which destroys its input. The parsed value
  // holds its own copies of the strings, so it stays usable afterwards.
  auto parsed = parse_opened_credentials(*opened);
  // The opened text is dropped here; nothing of it goes into a log.
  std::fill(opened->begin(), opened->end(), '\0');
  if (!parsed) return std::unexpected(IntegrationError::crypto("credentials JSON parse: " + parsed.error()));
  return std::move(*parsed);
}

// Built from the record alone, which is why no credentials can appear in the result. A new field
// in Integration does not show up here by itself; it needs its own line.
Json serialize_integration(const Integration& integration) {
  Json j = Json::object();
  j["id"] = integration.id;
  j["company_id"] = integration.company_id;
  j["provider"] = integration.provider;
  j["name"] = integration.name;
  j["enabled"] = integration.enabled;
  j["sandbox"] = integration.sandbox;
  j["config"] = integration.config;
  j["sync_journal_id"] = integration_optional_json(integration.sync_journal_id);
  j["sync_interval_minutes"] = integration.sync_interval_minutes;
  j["last_sync_at"] = integration_optional_json(integration.last_sync_at);
  j["last_sync_status"] = integration_optional_json(integration.last_sync_status);
  j["last_sync_error"] = integration_optional_json(integration.last_sync_error);
  j["last_cursor"] = integration_optional_json(integration.last_cursor);
  // A run cut short at its cap, or stopped by a failed page, left a position
  // the next run goes on from.
  j["more_to_fetch"] = cursor_continues_read(integration.last_cursor);
  j["created_at"] = integration.created_at;
  j["updated_at"] = integration.updated_at;
  return j;
}

IntegrationResult<std::string> create_integration(const IntegrationContext& ctx,
                                                  const NewIntegration& integration) {
  // Sealing comes before a connection is borrowed, so a failure here ends the call with nothing
  // written and no connection taken.
  std::string plaintext = core::json::dump(integration.credentials);
  auto sealed = encrypt_credentials(ctx.master_key, plaintext);
  std::fill(plaintext.begin(), plaintext.end(), '\0');
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  // The id is made here rather than by the database, so it can be returned without reading the row
  // back.
  const std::string id = core::Uuid::new_v4().to_string();
  const std::string now = core::system_clock().now_rfc3339();
  auto conn = ctx.pool->acquire();
  if (!conn) return std::unexpected(integration_storage_error(conn.error()));
  // The position in this list is the number in the SQL: id is ?1 and now is ?11. Adding a column
  // means changing the list, the column names and the placeholders together.
  std::vector<storage::Value> params = {
      id,
      integration.company_id,
      integration.provider,
      integration.name,
      std::int64_t{integration.enabled ? 1 : 0},
      std::int64_t{integration.sandbox ? 1 : 0},
      storage::Blob{std::string(sealed->begin(), sealed->end())},
      core::json::dump(integration.config),
      integration.sync_journal_id ? storage::Value(*integration.sync_journal_id)
                                  : storage::Value(storage::Null{}),
      integration.sync_interval_minutes,
      now};
  // Twelve columns take eleven values, because ?11 fills both created_at and updated_at and a new
  // row starts with the two equal. The last_sync columns and last_cursor are not named, so they
  // get the table's defaults.
  auto inserted = (*conn)->execute(
      "INSERT INTO integrations (id, company_id, provider, name, enabled, sandbox, "
      "credentials_encrypted, config_json, sync_journal_id, sync_interval_minutes, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)",
      params);
  if (!inserted) return std::unexpected(integration_storage_error(inserted.error()));
  return id;
}

}  // namespace tallvane::integrations
