// integrations — a provider payout that waits for its bank statement line
// ("settlement_pending_bank") meets that line: an unbooked incoming (Credit)
// line of `bank_staging_lines` whose description holds the payout's reference
// as a whole token and whose amount is exactly the payout's. The line is then
// claimed by that one event (`settlement_line_claims`) and the event becomes a
// payout draft, both in one transaction. A bank-feed line and the statement
// line of the same movement (twins) are one line: the oldest is claimed, and
// booking the draft books both. Two movements alike leave the event waiting
// for a person. A movement reaches the ledger once whatever comes first: a
// twin booked on the bank screen settles the payout by that booking
// ("bank_line_booked"), before or after it was drafted, and such a draft is
// not booked again. Rejecting a draft frees the line.
// Thread-safety: stateless; connections are borrowed per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/decimal.hpp"
#include "core/timestamp.hpp"
#include "integrations/config_records.hpp"
#include "integrations/connection_configs.hpp"
#include "integrations/error.hpp"
#include "integrations/store.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::integrations {

// Whether `reference` occurs in `description` as a whole token, ASCII case
// ignored: not inside a longer run of letters and digits, nor continued by
// "-", "_", "." or "/" and a letter or digit ("STL-1" is not in "STL-10" nor
// in "STL-1-2", but is in "Uitbetaling STL-1." and "(STL-1)").
bool reference_token_in(std::string_view description, std::string_view reference);

// An unbooked, unclaimed Credit line of the company carrying `reference` as a
// token and exactly `amount`. An empty reference or an amount not above zero
// finds nothing; so does a database failure.
bool unbooked_bank_line_exists(storage::Connection& conn, std::string_view company_id,
                               std::string_view reference, const core::Decimal& amount);

// Re-checks every "settlement.paid" event of the integration that waits for
// its bank line; answers how many became drafts. Storage on a database
// failure; events already turned stay turned.
IntegrationResult<std::size_t> match_mollie_settlements(storage::Pool& pool,
                                                        std::string_view company_id,
                                                        std::string_view integration_id,
                                                        const MollieSettlementConfig& config,
                                                        const core::Timestamp& now);

// The same for a Stripe integration's "payout.paid" events: the reference is
// the payout's statement descriptor, its amount Stripe's minor units in the
// payout's currency. A payout in another currency than the company's becomes
// a draft without lines and with the issue
// kIssueForeignCurrency.
IntegrationResult<std::size_t> match_stripe_payouts(storage::Pool& pool,
                                                    std::string_view company_id,
                                                    std::string_view integration_id,
                                                    const StripePayoutConfig& config,
                                                    const core::Timestamp& now);

// The re-check the integration's provider pays out with: a Stripe
// integration's payouts, any other integration's Mollie settlements (one
// without them simply matches nothing). Stripe settings that do not read are
// Config, as the Stripe sync refuses them; Mollie settings that do not read
// leave both accounts unset, so the drafts carry the missing accounts as
// issues and nothing is booked to a guess.
IntegrationResult<std::size_t> match_integration_payouts(storage::Pool& pool,
                                                         std::string_view company_id,
                                                         const Integration& integration,
                                                         const core::Timestamp& now);

// The refusal of a payout draft whose money is in the ledger already.
inline constexpr std::string_view kBankLineBookedKey = "error.integrations.bank_line_booked";

// Inside the booking of draft `event_id`: its claimed line, if any, becomes
// booked by `transaction_id`, and so do that line's unbooked twins (the same
// movement through another source). A claimed line dismissed meanwhile
// refuses with the validation "bank line already booked"; one booked
// meanwhile, or with a booked twin, with kBankLineBookedKey, so the money is
// not booked twice.
storage::Result<void> mark_settlement_line_booked(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  std::string_view event_id,
                                                  std::int64_t transaction_id);

// After a refusal with kBankLineBookedKey, in a transaction of its own: the
// pending draft `event_id` becomes "bank_line_booked" with the booking that
// holds its movement, its claim goes and the movement's lines still unbooked
// are booked by that booking. False when nothing holds the movement.
storage::Result<bool> settle_draft_of_booked_line(storage::Pool& pool, std::string_view company_id,
                                                  std::string_view event_id);

// Inside the bank screen's booking of staging line `line_id`: a pending
// payout draft that claimed that line, or a twin of it carrying the draft's
// reference, is settled by `transaction_id` ("bank_line_booked"), its claim
// goes, and the movement's other lines still unbooked are booked by it.
storage::Result<void> settle_payout_claims_on_booked_line(storage::Connection& conn,
                                                          std::string_view company_id,
                                                          std::int64_t line_id,
                                                          std::int64_t transaction_id);

// Drops the claim of `event_id`, if any (the caller's transaction).
storage::Result<void> release_settlement_line_claim(storage::Connection& conn,
                                                    std::string_view company_id,
                                                    std::string_view event_id);

}  // namespace tallvane::integrations
