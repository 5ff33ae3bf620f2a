/*
 * Keeps the psd2_consents rows and moves them through their statuses: pending to active, failed or
 * expired, and active to revoked or expired. The moves out of pending repeat the status in their
 * WHERE clause, so when two callbacks race only one changes the row and the other sees zero rows.
 * The column external_consent_id has two uses: the aggregator's request reference while a consent
 * is pending, and the sealed credential once it is active. Deadlines are compared as text, which
 * relies on times being written in one RFC 3339 form.
 */
#include "integrations/psd2/consents.hpp"

#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/password.hpp"
#include "core/uuid.hpp"
#include "storage/secret_settings.hpp"

namespace tallvane::integrations::psd2 {

namespace {

IntegrationError consent_storage_error(const storage::DomainError& e) {
  return IntegrationError::storage(e.display());
}

// Writes a deadline. Its text is later compared with now_rfc3339() by string order, so both must
// keep the same form and zone; a different offset or precision on one side would break the expiry
// checks.
std::string consent_time_after(const core::Clock& clock, std::chrono::nanoseconds span) {
  return (clock.now() + span).to_rfc3339();
}

// Capitals are refused, and an empty text passes, so the caller has to settle the length first.
bool consent_hex_digits(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The digest takes no salt: the same token must give the same text each time, because
// find_pending_consent looks the row up by equality. Changing the digest makes consents already
// pending impossible to find.
std::string consent_state_digest(std::string_view state) { return core::sha256_hex(state); }

std::optional<std::string> canonical_consent_id(std::string_view id) {
  constexpr std::string_view prefix = "psd2_";
  if (!id.starts_with(prefix)) return std::nullopt;
  std::string_view rest = id.substr(prefix.size());
  std::string digits;
  if (rest.size() == 36) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Both ways round are refused: a hyphen missing from one of the four places, and a hyphen
      // anywhere else. The 36 characters less 4 hyphens leave the 32 digits of the stored form.
      if (dash_place != (rest[i] == '-')) return std::nullopt;
      if (!dash_place) digits += rest[i];
    }
  } else if (rest.size() == 32) {
    // A hyphen in this form is not looked for here; the digit check below refuses it.
    digits = std::string(rest);
  } else {
    return std::nullopt;
  }
  if (!consent_hex_digits(digits)) return std::nullopt;
  return std::string(prefix) + digits;
}

// This text is part of what a credential is sealed with, so activate_pending_consent and
// load_active_consent must build it identically. Altering the prefix, or passing the id in another
// spelling than the row's, leaves stored credentials that no longer open.
std::string consent_token_binding(std::string_view consent_id) {
  return "psd2_consents.external_consent_id:" + std::string(consent_id);
}

IntegrationResult<StartedConsent> insert_pending_consent(
    storage::Pool& pool, const core::Clock& clock, std::string_view company_id,
    std::string_view integration_id, std::string_view provider, std::string_view bank_id) {
  // 32 random bytes become a state of 64 hex digits. Without a random source no consent is
  // started.
  auto random = core::random_bytes(32);
  if (!random) return std::unexpected(IntegrationError::crypto("random source: " + random.error()));
  StartedConsent started{"psd2_" + core::new_uuid_v4_simple(), core::hex_encode(*random)};
  const std::string now = clock.now_rfc3339();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(consent_storage_error(conn.error()));
  // The row receives the digest of the state, so the token itself exists only in the returned
  // StartedConsent and cannot be read back later. Parameter ?8 fills both created_at and
  // updated_at.
  auto done = (*conn)->execute(
      "INSERT INTO psd2_consents (id, company_id, integration_id, provider, bank_id, state, "
      "status, expires_at, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?8, ?8)",
      {started.id, std::string(company_id), std::string(integration_id), std::string(provider),
       std::string(bank_id), consent_state_digest(started.state),
       consent_time_after(clock, kPendingConsentLifetime), now});
  if (!done) return std::unexpected(consent_storage_error(done.error()));
  return started;
}

IntegrationResult<void> set_pending_request_reference(storage::Pool& pool,
                                                      std::string_view consent_id,
                                                      std::string_view reference) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(consent_storage_error(conn.error()));
  // A consent that has left pending is not touched, which keeps a late reference from overwriting
  // a sealed credential. That case still answers success; only a database failure is an error.
  auto done = (*conn)->execute(
      "UPDATE psd2_consents SET external_consent_id = ?1 WHERE id = ?2 AND status = 'pending'",
      {std::string(reference), std::string(consent_id)});
  if (!done) return std::unexpected(consent_storage_error(done.error()));
  return {};
}

IntegrationResult<std::optional<PendingConsent>> find_pending_consent(storage::Pool& pool,
                                                                      const core::Clock& clock,
                                                                      std::string_view state) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(consent_storage_error(conn.error()));
  auto row = (*conn)->query_one(
      "SELECT id, company_id, integration_id, provider, bank_id, expires_at FROM psd2_consents "
      "WHERE state = ?1 AND status = 'pending'",
      {consent_state_digest(state)});
  if (!row) return std::unexpected(consent_storage_error(row.error()));
  if (!*row) return std::optional<PendingConsent>{};
  const storage::Row& r = **row;
  const std::string now = clock.now_rfc3339();
  // A row without a deadline predates it: it counts as run out as well.
  const std::optional<std::string> deadline = r.text(5);
  // The deadline itself is already too late: a consent started at 10:00:00 is found at 10:29:59
  // and has run out at 10:30:00. activate_pending_consent draws the same line with `expires_at >
  // ?3`.
  if (!deadline || *deadline <= now) {
    // The status is tested again because another callback may have moved the row since it was
    // read; an activated consent must not be turned into an expired one.
    auto expired = (*conn)->execute(
        "UPDATE psd2_consents SET status = 'expired', updated_at = ?1 "
        "WHERE id = ?2 AND status = 'pending'",
        {now, r.str(0)});
    if (!expired) return std::unexpected(consent_storage_error(expired.error()));
    return std::optional<PendingConsent>{};
  }
  return std::optional<PendingConsent>{
      PendingConsent{r.str(0), r.str(1), r.str(2), r.str(3), r.str(4)}};
}

IntegrationResult<bool> fail_pending_consent(storage::Pool& pool, const core::Clock& clock,
                                             std::string_view consent_id, std::string_view reason) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(consent_storage_error(conn.error()));
  auto changed = (*conn)->execute(
      "UPDATE psd2_consents SET status = 'failed', error = ?1, updated_at = ?2 "
      "WHERE id = ?3 AND status = 'pending'",
      {std::string(reason), clock.now_rfc3339(), std::string(consent_id)});
  if (!changed) return std::unexpected(consent_storage_error(changed.error()));
  // The id selects at most one row, so zero means that the consent is unknown or no longer
  // pending.
  return *changed == 1;
}

IntegrationResult<bool> activate_pending_consent(storage::Pool& pool, const core::Clock& clock,
                                                 const PendingConsent& consent,
                                                 std::string_view access_token) {
  // Sealing comes before the transaction: if it fails, the bank's older consent is still active,
  // and the write lock is not held meanwhile.
  auto sealed = storage::seal_bound_secret(consent_token_binding(consent.id), access_token);
  if (!sealed) return std::unexpected(IntegrationError::crypto("consent credential not sealed"));
  const std::string now = clock.now_rfc3339();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(consent_storage_error(conn.error()));
  // An IMMEDIATE transaction takes SQLite's write lock at its start, so two activations for one
  // bank run one after the other and the later one revokes the earlier.
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(consent_storage_error(tx.error()));
  // Limited to the same bank: consents of other banks under this integration stay active. Clearing
  // external_consent_id removes the old credential together with the status change.
  auto revoked = (*conn)->execute(
      "UPDATE psd2_consents SET status = 'revoked', external_consent_id = NULL, updated_at = ?1 "
      "WHERE company_id = ?2 AND integration_id = ?3 AND bank_id = ?4 AND status = 'active' "
      "AND id <> ?5",
      {now, consent.company_id, consent.integration_id, consent.bank_id, consent.id});
  if (!revoked) return std::unexpected(consent_storage_error(revoked.error()));
  // The WHERE clause sees the row as it was, so `expires_at > ?3` tests the 30-minute deadline
  // although the same statement replaces it with the 90-day one. This catches a consent that
  // lapsed after find_pending_consent, for instance during a slow token exchange.
  auto activated = (*conn)->execute(
      "UPDATE psd2_consents SET status = 'active', external_consent_id = ?1, expires_at = ?2, "
      "updated_at = ?3, error = NULL WHERE id = ?4 AND status = 'pending' AND expires_at > ?3",
      {*sealed, consent_time_after(clock, kActiveConsentLifetime), now, consent.id});
  if (!activated) return std::unexpected(consent_storage_error(activated.error()));
  if (*activated != 1) return false;  // the Tx rolls the revocation back
  if (auto done = tx->commit(); !done) return std::unexpected(consent_storage_error(done.error()));
  return true;
}

IntegrationResult<std::int64_t> revoke_integration_consents(storage::Connection& conn,
                                                            const core::Clock& clock,
                                                            std::string_view company_id,
                                                            std::string_view integration_id) {
  // Rows already failed, expired or revoked keep that status and only lose a value still held in
  // external_consent_id. For example, a failed consent with a leftover request reference stays
  // failed but is wiped and counted; one without is neither touched nor counted.
  auto changed = conn.execute(
      "UPDATE psd2_consents SET status = CASE WHEN status IN ('pending', 'active') "
      "THEN 'revoked' ELSE status END, external_consent_id = NULL, updated_at = ?1 "
      "WHERE company_id = ?2 AND integration_id = ?3 "
      "AND (status IN ('pending', 'active') OR external_consent_id IS NOT NULL)",
      {clock.now_rfc3339(), std::string(company_id), std::string(integration_id)});
  if (!changed) return std::unexpected(consent_storage_error(changed.error()));
  return *changed;
}

// Handles active consents only; a pending one past its deadline is marked when
// find_pending_consent meets it. A missing expires_at counts as lapsed, so no consent stays active
// without an end.
IntegrationResult<std::int64_t> expire_lapsed_consents(storage::Pool& pool,
                                                       const core::Clock& clock,
                                                       std::string_view company_id,
                                                       std::string_view integration_id) {
  const std::string now = clock.now_rfc3339();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(consent_storage_error(conn.error()));
  // Both sides are written by this system in one RFC 3339 form (UTC), so
  // text order is time order.
  auto changed = (*conn)->execute(
      "UPDATE psd2_consents SET status = 'expired', external_consent_id = NULL, updated_at = ?1 "
      "WHERE company_id = ?2 AND integration_id = ?3 AND status = 'active' "
      "AND (expires_at IS NULL OR expires_at <= ?1)",
      {now, std::string(company_id), std::string(integration_id)});
  if (!changed) return std::unexpected(consent_storage_error(changed.error()));
  return *changed;
}

IntegrationResult<std::optional<ActiveConsent>> load_active_consent(
    storage::Pool& pool, const core::Clock& clock, std::string_view company_id,
    std::string_view integration_id) {
  // Expiring first lets the query below go by status alone. If it fails, the load stops, since a
  // lapsed consent could otherwise be picked as active.
  if (auto expired = expire_lapsed_consents(pool, clock, company_id, integration_id); !expired) {
    return std::unexpected(std::move(expired.error()));
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(consent_storage_error(conn.error()));
  // Several banks can each have an active consent, and the one started last wins, not the one
  // activated last. If bank A's was started at 10:00 and activated at 10:20, and bank B's started
  // at 10:10 and activated at 10:12, B's is returned.
  auto row = (*conn)->query_one(
      "SELECT id, bank_id, external_consent_id FROM psd2_consents "
      "WHERE company_id = ?1 AND integration_id = ?2 AND status = 'active' "
      "ORDER BY created_at DESC LIMIT 1",
      {std::string(company_id), std::string(integration_id)});
  if (!row) return std::unexpected(consent_storage_error(row.error()));
  if (!*row) return std::optional<ActiveConsent>{};
  const storage::Row& r = **row;
  ActiveConsent active{r.str(0), r.str(1), {}};
  const std::string stored = r.str(2);
  // A consent without a stored credential is still returned, with access_token empty, so the
  // caller can tell it apart from having no consent at all.
  if (!stored.empty()) {
    auto opened = storage::open_bound_secret(consent_token_binding(active.id), stored);
    if (!opened) {
      return std::unexpected(IntegrationError::crypto("consent credential does not open"));
    }
    active.access_token = std::move(*opened);
  }
  return std::optional<ActiveConsent>{std::move(active)};
}

}  // namespace tallvane::integrations::psd2
