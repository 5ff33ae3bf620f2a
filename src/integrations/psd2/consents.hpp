// integrations::psd2 — the bank-access consents of the PSD2 aggregators.
// A consent starts pending with a random state token that only the browser's
// return carries: the row keeps the token's SHA-256 digest, never the token.
// A pending consent lives 30 minutes (its `expires_at`); the callback moves it
// once, by a conditional update, to active or failed. An active consent holds
// the aggregator's access credential sealed and bound to its own row, and
// activating one revokes the older active consent of the same bank.
// Thread-safety: stateless; each call borrows its own pooled connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "integrations/error.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations::psd2 {

inline constexpr std::chrono::minutes kPendingConsentLifetime{30};
inline constexpr std::chrono::hours kActiveConsentLifetime{24 * 90};

// The digest a state token is kept and found under (64 lower-case hex digits).
std::string consent_state_digest(std::string_view state);

// A consent id in the form this system writes: "psd2_" and 32 lower-case hex
// digits. An id given with the hyphenated UUID ("psd2_xxxxxxxx-xxxx-...") reads
// as the same id; anything else is none.
std::optional<std::string> canonical_consent_id(std::string_view id);

// The binding of a consent's sealed credential: a value copied to another
// row does not open there.
std::string consent_token_binding(std::string_view consent_id);

struct StartedConsent {
  std::string id;
  std::string state;  // the token itself, handed to the browser only
};

// A new pending consent; Storage when the insert fails.
IntegrationResult<StartedConsent> insert_pending_consent(
    storage::Pool& pool, const core::Clock& clock, std::string_view company_id,
    std::string_view integration_id, std::string_view provider, std::string_view bank_id);

// Stores the aggregator's request reference on a consent still pending.
IntegrationResult<void> set_pending_request_reference(storage::Pool& pool,
                                                      std::string_view consent_id,
                                                      std::string_view reference);

struct PendingConsent {
  std::string id;
  std::string company_id;
  std::string integration_id;
  std::string provider;
  std::string bank_id;
};

// The pending consent of `state`, none when there is none or its 30 minutes
// are over (such a row is marked 'expired' on the way).
IntegrationResult<std::optional<PendingConsent>> find_pending_consent(storage::Pool& pool,
                                                                      const core::Clock& clock,
                                                                      std::string_view state);

// pending -> failed with `reason`; false when the consent was no longer
// pending (another callback moved it first).
IntegrationResult<bool> fail_pending_consent(storage::Pool& pool, const core::Clock& clock,
                                             std::string_view consent_id, std::string_view reason);

// pending -> active with `access_token` sealed, expiring 90 days from now, in
// one IMMEDIATE transaction that first revokes (and wipes) the active consent
// of the same company, integration and bank. False, with nothing changed,
// when the consent is no longer pending or its time ran out. A seal failure
// is Crypto.
IntegrationResult<bool> activate_pending_consent(storage::Pool& pool, const core::Clock& clock,
                                                 const PendingConsent& consent,
                                                 std::string_view access_token);

// Revokes every pending or active consent of the integration and wipes the
// stored credentials, on the caller's connection (inside its transaction).
// Answers the number of rows changed.
IntegrationResult<std::int64_t> revoke_integration_consents(storage::Connection& conn,
                                                            const core::Clock& clock,
                                                            std::string_view company_id,
                                                            std::string_view integration_id);

struct ActiveConsent {
  std::string id;
  std::string bank_id;
  std::string access_token;  // opened; empty when the consent holds none
};

// Active consents of the integration whose `expires_at` has passed (or that
// have none) become 'expired', their credential wiped; answers how many.
IntegrationResult<std::int64_t> expire_lapsed_consents(storage::Pool& pool,
                                                       const core::Clock& clock,
                                                       std::string_view company_id,
                                                       std::string_view integration_id);

// The newest active consent of the integration that has not lapsed (lapsed
// ones expire first), its credential opened; none without one. A stored
// credential that does not open is Crypto: it is never handed on as stored.
IntegrationResult<std::optional<ActiveConsent>> load_active_consent(
    storage::Pool& pool, const core::Clock& clock, std::string_view company_id,
    std::string_view integration_id);

}  // namespace tallvane::integrations::psd2
