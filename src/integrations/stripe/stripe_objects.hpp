// integrations::stripe — reading what Stripe answers: list pages, amounts in
// minor units, times in seconds since 1970, and the fields of a charge and of
// a payout that the bookings need. Amounts are read from the JSON integers
// themselves (never through a floating-point number), so every cent is exact.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "integrations/config_records.hpp"
#include "integrations/draft_builders.hpp"

namespace tallvane::integrations::stripe {

// A charge without a readable `created` time has no booking date.
inline constexpr std::string_view kIssueDateMissing = "integrations.draft.issue.date_missing";

// One page of a Stripe list: its items (elements with a string `id`) and the
// position of the next page (the last item's id while `has_more` is true).
struct StripeListPage {
  std::vector<ProviderListItem> items;
  std::optional<std::string> next_cursor;
};
StripeListPage parse_stripe_list_page(const core::json::Json& answer);

// `minor` units of `currency` (any case) as an exact decimal: as it stands
// for Stripe's zero-decimal currencies, else in hundredths.
core::Decimal stripe_amount_to_decimal(std::int64_t minor, std::string_view currency);

// The member at `pointer` ("/amount", "/balance_transaction/net") when it is
// a JSON integer within the signed 64-bit range; a float, a text or a larger
// number counts as absent.
std::optional<std::int64_t> stripe_integer_at(const core::json::Json& object,
                                              std::string_view pointer);

// Seconds since 1970 as the server writes times ("2024-05-01T00:00:00+00:00");
// empty when absent or outside the representable range.
std::string stripe_time_text(const std::optional<std::int64_t>& seconds);

// What a charge's booking is made of.
struct StripeChargeFacts {
  std::string id;
  std::string currency;  // upper case; "EUR" when the charge names none
  std::string description;
  core::Decimal amount;
  std::optional<core::Decimal> net_amount;  // after Stripe's fee, when expanded
  std::string created;                      // the charge's time; empty when unknown
  std::optional<core::json::Json> metadata;
};
StripeChargeFacts stripe_charge_facts(std::string id, const core::json::Json& payload);

// What a payout's booking and its bank line are found by.
struct StripePayoutFacts {
  std::string reference;  // the statement descriptor, empty when none
  std::string currency;   // upper case; "EUR" when the payout names none
  core::Decimal amount;
  std::string arrival;  // the expected arrival time; empty when unknown
};
StripePayoutFacts stripe_payout_facts(const core::json::Json& payload);

}  // namespace tallvane::integrations::stripe
