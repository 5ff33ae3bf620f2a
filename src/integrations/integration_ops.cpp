/*
 * Carries out the set-up screens' operations on a company's integrations, with SQL here and in the
 * store's functions. Requests are checked first, from the cheap checks on the request itself to
 * those that need a connection, and only then is something written or a connector called. Update
 * and delete each do their database work in one immediate transaction on one connection, which the
 * helpers and the consent revocation share, and commit as the last step. Failures travel back as
 * IntegrationError values, with database errors converted by ops_storage_error.
 */
#include "integrations/integration_ops.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/encoding.hpp"
#include "integrations/credentials.hpp"
#include "integrations/provider_catalogue.hpp"
#include "integrations/psd2/consents.hpp"

namespace tallvane::integrations {

namespace {

using core::json::Json;

IntegrationError ops_storage_error(const storage::DomainError& e) {
  return IntegrationError::storage(e.display());
}

// Both are read by key: a configuration array read by position would name
// addresses the checks of an object do not see.
IntegrationResult<void> ops_require_objects(const Json* config, const Json* credentials) {
  // A null pointer means the part was not sent and passes. The configuration is judged first, so
  // when both are wrong the caller gets kConfigNotObjectKey.
  if (config != nullptr && !config->is_object()) {
    return std::unexpected(IntegrationError::coded(IntegrationError::Kind::Config,
                                                   kConfigNotObjectKey, "config is no JSON object"));
  }
  if (credentials != nullptr && !credentials->is_object()) {
    return std::unexpected(IntegrationError::coded(
        IntegrationError::Kind::Config, kCredentialsNotObjectKey, "credentials is no JSON object"));
  }
  return {};
}

// Reads on the caller's connection, so inside an open transaction it sees that transaction's own
// writes. It has three results: an error, an empty optional when the id does not exist in this
// company, or the decoded row.
IntegrationResult<std::optional<Integration>> ops_read_integration(storage::Connection& conn,
                                                                   std::string_view id,
                                                                   std::string_view company) {
  const std::string sql = "SELECT " + std::string(kIntegrationColumns) +
                          " FROM integrations WHERE id = ?1 AND company_id = ?2";
  auto row = conn.query_one(sql, {std::string(id), std::string(company)});
  if (!row) return std::unexpected(ops_storage_error(row.error()));
  if (!*row) return std::optional<Integration>{};
  auto decoded = decode_integration_row(**row);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<Integration>(std::move(*decoded));
}

storage::Value ops_optional_text(const std::optional<std::string>& text) {
  return text ? storage::Value(*text) : storage::Value(storage::Null{});
}

}  // namespace

IntegrationResult<std::vector<Integration>> list_company_integrations(storage::Pool& pool,
                                                                      std::string_view company_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(ops_storage_error(conn.error()));
  // Selects the same kIntegrationColumns as ops_read_integration, because both hand their rows to
  // decode_integration_row; a different column list here would not fit that decoder.
  const std::string sql = "SELECT " + std::string(kIntegrationColumns) +
                          " FROM integrations WHERE company_id = ?1 ORDER BY provider, name";
  auto rows = (*conn)->query(sql, {std::string(company_id)});
  if (!rows) return std::unexpected(ops_storage_error(rows.error()));
  std::vector<Integration> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    auto decoded = decode_integration_row(row);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out.push_back(std::move(*decoded));
  }
  return out;
}

IntegrationResult<Integration> create_company_integration(const IntegrationContext& ctx,
                                                          const IntegrationCreate& request) {
  auto entry = find_catalog_entry(request.provider);
  if (!entry) return std::unexpected(IntegrationError::unknown_provider(request.provider));
  if (entry->status == CatalogStatus::ComingSoon) {
    return std::unexpected(
        IntegrationError::config("provider not yet available (status=coming_soon)"));
  }
  if (auto connector = ctx.registry->require_provider(request.provider); !connector) {
    return std::unexpected(std::move(connector.error()));
  }
  if (request.sync_interval_minutes < kMinSyncIntervalMinutes) {
    return std::unexpected(IntegrationError::config("sync_interval_minutes < 5"));
  }
  // Must come before check_integration_addresses, which expects to find addresses by key in an
  // object.
  if (auto ok = ops_require_objects(&request.config, &request.credentials); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  {
    // The block gives the pooled connection back before create_integration and
    // get_integration_by_id run; those reach the pool through their own arguments, so this call
    // does not hold one connection while it asks for another.
    auto conn = ctx.pool->acquire();
    if (!conn) return std::unexpected(ops_storage_error(conn.error()));
    if (auto ok = check_integration_addresses(**conn, request.provider, request.config); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  NewIntegration row;
  row.company_id = request.company_id;
  row.provider = request.provider;
  row.name = request.name;
  row.sandbox = request.sandbox;
  row.config = request.config;
  row.credentials = request.credentials;
  row.sync_journal_id = request.sync_journal_id;
  row.sync_interval_minutes = request.sync_interval_minutes;
  auto id = create_integration(ctx, row);
  if (!id) return std::unexpected(std::move(id.error()));
  auto stored = get_integration_by_id(*ctx.pool, *id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The insert succeeded, so a missing row means it was removed between the two calls. That is
  // reported as a storage failure, not as an id the caller got wrong.
  if (!*stored) return std::unexpected(IntegrationError::storage("created row vanished"));
  return std::move(**stored);
}

IntegrationResult<Integration> update_company_integration(const IntegrationContext& ctx,
                                                          std::string_view integration_id,
                                                          std::string_view company_id,
                                                          const IntegrationChanges& changes,
                                                          const core::Clock& clock) {
  // The interval and the object checks need only the request, so they refuse it before a
  // connection or the write lock is taken.
  if (changes.sync_interval_minutes && *changes.sync_interval_minutes < kMinSyncIntervalMinutes) {
    return std::unexpected(IntegrationError::config("sync_interval_minutes < 5"));
  }
  if (auto ok = ops_require_objects(changes.config ? &*changes.config : nullptr,
                                    changes.credentials ? &*changes.credentials : nullptr);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Sealed before the write lock is taken: the cipher needs no database.
  std::optional<core::Bytes> sealed;
  // `sealed` stays empty when no credentials were sent, and the UPDATE below then leaves the
  // stored ones untouched.
  if (changes.credentials) {
    std::string plaintext = core::json::dump(*changes.credentials);
    auto blob = encrypt_credentials(ctx.master_key, plaintext);
    std::fill(plaintext.begin(), plaintext.end(), '\0');
    if (!blob) return std::unexpected(std::move(blob.error()));
    sealed = std::move(*blob);
  }

  auto conn = ctx.pool->acquire();
  if (!conn) return std::unexpected(ops_storage_error(conn.error()));
  // Immediate mode takes the write lock before the row is read. No other writer can change the
  // addresses between the comparison below and the UPDATE, so the decision about credentials rests
  // on the configuration that is really being replaced.
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(ops_storage_error(tx.error()));
  auto stored = ops_read_integration(**conn, integration_id, company_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(IntegrationError::not_found(std::string(integration_id)));
  const Integration& before = **stored;

  if (changes.config) {
    // The provider comes from the stored row, as a change cannot send another one. It decides
    // which addresses the check looks for, and the whole new configuration is checked, not just
    // the parts that differ.
    if (auto ok = check_integration_addresses(**conn, before.provider, *changes.config); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // Compares addresses, not whole configurations. A change to some other setting passes without
    // credentials and keeps the consents, while a changed address needs the credentials and ends
    // the consents in this same transaction.
    if (!same_integration_addresses(before.provider, before.config, *changes.config)) {
      if (!changes.credentials) {
        return std::unexpected(IntegrationError::coded(
            IntegrationError::Kind::Config, kAddressNeedsCredentialsKey,
            "changing an address needs the credentials in the same request"));
      }
      // A bank's consent token was given for the service it was made with,
      // not for whatever the new address names: it must be given again.
      if (auto revoked =
              psd2::revoke_integration_consents(**conn, clock, company_id, integration_id);
          !revoked) {
        return std::unexpected(std::move(revoked.error()));
      }
    }
  }

  std::string sql = "UPDATE integrations SET updated_at = ?1";
  std::vector<storage::Value> params = {clock.now_rfc3339()};
  // Adds the value first and then uses the new size as its placeholder number, so numbers and
  // values cannot drift apart. With only name and enabled sent, the text becomes "updated_at = ?1,
  // name = ?2, enabled = ?3", and the WHERE clause below takes ?4 and ?5. Column names go into the
  // SQL as text and must stay literals from this function; values are bound.
  auto set = [&](std::string_view column, storage::Value value) {
    params.push_back(std::move(value));
    sql += ", " + std::string(column) + " = ?" + std::to_string(params.size());
  };
  if (changes.name) set("name", *changes.name);
  if (changes.enabled) set("enabled", std::int64_t{*changes.enabled ? 1 : 0});
  if (changes.sandbox) set("sandbox", std::int64_t{*changes.sandbox ? 1 : 0});
  if (changes.config) set("config_json", core::json::dump(*changes.config));
  if (changes.sync_journal_id) set("sync_journal_id", ops_optional_text(changes.sync_journal_id));
  if (changes.sync_interval_minutes) set("sync_interval_minutes", *changes.sync_interval_minutes);
  if (sealed)
    set("credentials_encrypted", storage::Blob{std::string(sealed->begin(), sealed->end())});
  // These two come after every set call, because their numbers follow from how many fields were
  // sent.
  params.emplace_back(std::string(integration_id));
  sql += " WHERE id = ?" + std::to_string(params.size());
  params.emplace_back(std::string(company_id));
  sql += " AND company_id = ?" + std::to_string(params.size());
  auto updated = (*conn)->execute(sql, params);
  if (!updated) return std::unexpected(ops_storage_error(updated.error()));
  // Read back before the commit, while the write lock is still held, so the answer shows this
  // change and not that of a later writer.
  auto after = ops_read_integration(**conn, integration_id, company_id);
  if (!after) return std::unexpected(std::move(after.error()));
  if (!*after) return std::unexpected(IntegrationError::not_found(std::string(integration_id)));
  // The only commit of the function. Each return above it leaves the update and any consent
  // revocation uncommitted.
  if (auto done = tx->commit(); !done) return std::unexpected(ops_storage_error(done.error()));
  return std::move(**after);
}

IntegrationResult<void> test_company_integration(const IntegrationContext& ctx,
                                                 std::string_view integration_id,
                                                 std::string_view company_id) {
  auto stored = get_integration(*ctx.pool, integration_id, company_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(IntegrationError::not_found(std::string(integration_id)));
  Integration& integration = **stored;
  // Looked up before the credentials are opened, so a provider without a connector fails without
  // its secrets being read.
  auto connector = ctx.registry->require_provider(integration.provider);
  if (!connector) return std::unexpected(std::move(connector.error()));
  {
    // A row saved before addresses were checked is checked before any use.
    auto conn = ctx.pool->acquire();
    if (!conn) return std::unexpected(ops_storage_error(conn.error()));
    if (auto ok = check_integration_addresses(**conn, integration.provider, integration.config);
        !ok) {
      return ok;
    }
  }
  // Comes after the address check on purpose: the secrets are loaded only once the addresses they
  // would be sent to have passed.
  auto credentials = load_integration_credentials(ctx, integration.id);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  // The configuration is moved out of the stored row here, so `integration.config` must not be
  // read after this point; the address check above had to come first.
  ProviderContext pc{*ctx.pool,
                     integration.id,
                     std::string(company_id),
                     std::move(integration.config),
                     std::move(*credentials),
                     integration.last_cursor,
                     integration.sandbox};
  return (*connector)->test_connection(pc);
}

IntegrationResult<IntegrationDeleteOutcome> delete_company_integration(
    storage::Pool& pool, std::string_view integration_id, std::string_view company_id,
    const core::Clock& clock) {
  // One moment for the whole call, taken before the wait for a connection and the lock; the lease
  // is compared with it.
  const std::string now = clock.now_rfc3339();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(ops_storage_error(conn.error()));
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(ops_storage_error(tx.error()));
  // Bound unchanged to the existence query and to each delete statement, so ?1 is the integration
  // and ?2 the company in all of them. A new statement in the list has to keep that numbering.
  const std::vector<storage::Value> key = {std::string(integration_id), std::string(company_id)};
  // Asked separately from the lease, because an empty answer to the lease query could mean either
  // a missing row or one that is free. This query settles NotFound first.
  auto found =
      (*conn)->query_one("SELECT 1 FROM integrations WHERE id = ?1 AND company_id = ?2", key);
  if (!found) return std::unexpected(ops_storage_error(found.error()));
  if (!*found) return std::unexpected(IntegrationError::not_found(std::string(integration_id)));
  // A run that holds the lease would go on writing events and runs of an
  // integration that no longer exists: it finishes first.
  auto held = (*conn)->query_one(
      "SELECT 1 FROM integrations WHERE id = ?1 AND company_id = ?2 "
      "AND sync_lease_until IS NOT NULL AND sync_lease_until > ?3",
      {std::string(integration_id), std::string(company_id), now});
  // No row here means there is no lease or it has run out. The comparison is strict: a lease until
  // exactly `now` no longer blocks the delete, one that ends later does.
  if (!held) return std::unexpected(ops_storage_error(held.error()));
  // Returns before the first write of the transaction. This is a normal outcome and not an error,
  // so the caller can ask again when the run is done.
  if (*held) return IntegrationDeleteOutcome::SyncRunning;
  // Consents of the bank feed end with their integration, their tokens wiped.
  if (auto revoked = psd2::revoke_integration_consents(**conn, clock, company_id, integration_id);
      !revoked) {
    return std::unexpected(std::move(revoked.error()));
  }
  // The order matters. The claims are found through the unbooked events, so they go while those
  // events still exist; swapped, the subquery would find nothing and the claims would stay behind.
  // The integration's own row goes last, after the rows that name it.
  const std::array<std::string_view, 4> statements = {
      // A line claimed by a payout that goes with its integration is free
      // again for the payout of another.
      "DELETE FROM settlement_line_claims WHERE company_id = ?2 AND event_id IN "
      "(SELECT id FROM integration_events WHERE integration_id = ?1 AND company_id = ?2 "
      "AND transaction_id IS NULL)",
      // Booked drafts stay beside their bookings; everything not booked goes.
      "DELETE FROM integration_events WHERE integration_id = ?1 AND company_id = ?2 "
      "AND transaction_id IS NULL",
      "DELETE FROM integration_runs WHERE integration_id = ?1 AND company_id = ?2",
      "DELETE FROM integrations WHERE id = ?1 AND company_id = ?2",
  };
  for (std::string_view sql : statements) {
    // The first failing statement ends the call before the commit, so a partly done delete is not
    // committed.
    if (auto done = (*conn)->execute(sql, key); !done) {
      return std::unexpected(ops_storage_error(done.error()));
    }
  }
  if (auto done = tx->commit(); !done) return std::unexpected(ops_storage_error(done.error()));
  return IntegrationDeleteOutcome::Deleted;
}

IntegrationResult<std::vector<IntegrationRun>> list_integration_runs(
    storage::Pool& pool, std::string_view integration_id, std::string_view company_id) {
  // Looked up first so that an unknown id, or one of another company, answers NotFound; the query
  // on runs alone would give the same empty list as an integration that has never run.
  auto stored = get_integration(pool, integration_id, company_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(IntegrationError::not_found(std::string(integration_id)));
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(ops_storage_error(conn.error()));
  auto rows = (*conn)->query(
      "SELECT id, started_at, finished_at, status, events_processed, error, trigger "
      "FROM integration_runs WHERE integration_id = ?1 AND company_id = ?2 "
      "ORDER BY started_at DESC LIMIT ?3",
      {std::string(integration_id), std::string(company_id), kIntegrationRunHistoryLimit});
  if (!rows) return std::unexpected(ops_storage_error(rows.error()));
  std::vector<IntegrationRun> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    // Gives null for a column of any other type, SQL null included. The indexes follow the SELECT
    // above: 0 id, 1 started_at, 2 finished_at, 3 status, 4 events_processed, 5 error, 6 trigger.
    // Reordering the columns means changing each index below.
    auto text = [&](std::size_t i) -> const std::string* {
      return std::get_if<std::string>(&row.at(i));
    };
    const auto* count = std::get_if<std::int64_t>(&row.at(4));
    // Columns 2 and 5 may be null but must otherwise be text; the rest must be present with their
    // type. A run without finished_at therefore reads, while a number stored there fails the whole
    // history. The dereferences below rely on this check.
    if (text(0) == nullptr || text(1) == nullptr || text(3) == nullptr || text(6) == nullptr ||
        count == nullptr || (!row.is_null(2) && text(2) == nullptr) ||
        (!row.is_null(5) && text(5) == nullptr)) {
      return std::unexpected(IntegrationError::storage("integration_runs row does not read"));
    }
    IntegrationRun run;
    run.id = *text(0);
    run.started_at = *text(1);
    if (!row.is_null(2)) run.finished_at = *text(2);
    run.status = *text(3);
    run.events_processed = *count;
    if (!row.is_null(5)) run.error = *text(5);
    run.trigger = *text(6);
    out.push_back(std::move(run));
  }
  return out;
}

Json integration_run_json(const IntegrationRun& run) {
  Json j = Json::object();
  j["id"] = run.id;
  j["started_at"] = run.started_at;
  // A default Json is null, so the key stays in the object for a run without an end time, and
  // readers find the same seven keys for each run.
  j["finished_at"] = run.finished_at ? Json(*run.finished_at) : Json();
  j["status"] = run.status;
  j["events_processed"] = run.events_processed;
  j["error"] = run.error ? Json(*run.error) : Json();
  j["trigger"] = run.trigger;
  return j;
}

}  // namespace tallvane::integrations
