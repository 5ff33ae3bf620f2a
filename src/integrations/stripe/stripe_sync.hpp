// integrations::stripe — one sync of a Stripe integration: the charges that
// are new since the last run become events (a succeeded charge with its
// draft), then every payout is read and stored, a paid one waiting for its
// bank line ("settlement_pending_bank") until the re-check finds it.
//
// Stripe lists newest first. The cursor is therefore the newest charge id
// already stored: a run reads from the top and stops where it meets it. A
// charge still pending keeps the cursor below it, so the run that sees it
// succeed still reads back far enough to draft it. Paging stops with
// Provider at a repeated position; after `max_pages` pages of a list the run
// ends as a partial success whose cursor lets the next go on (the charges'
// sweep, the payouts' position beside it), so a service that answers the
// same page for ever cannot keep a sync running and a large account is
// still read whole.
// Thread-safety: stateless; every call builds its own clients.
#pragma once

#include <cstddef>
#include <string_view>

#include "integrations/error.hpp"
#include "integrations/match_result.hpp"
#include "integrations/provider.hpp"
#include "integrations/provider_client.hpp"
#include "integrations/stripe/stripe_objects.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations::stripe {

// Objects per page ("limit=100") and pages per list and run.
inline constexpr std::size_t kStripePageSize = 100;
inline constexpr std::size_t kStripeMaxPages = 1000;

// The payment matcher's answer for one succeeded charge, dated by its
// `created` time (an unmatched charge's draft credits the revenue account).
MatchResult match_stripe_charge(storage::Pool& pool, std::string_view company_id,
                                const StripeChargeFacts& charge);

IntegrationResult<SyncOutcome> sync_stripe(const ProviderContext& ctx,
                                           const ProviderClientFactory& clients,
                                           std::size_t max_pages = kStripeMaxPages);

}  // namespace tallvane::integrations::stripe
