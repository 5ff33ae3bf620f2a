// integrations — the pure builders of proposed bookings: a payment received
// by a payment provider (its balance against the settled invoice or revenue,
// with the provider's fee), a paid web-shop order (the total against revenue
// and VAT) and a provider payout (the bank against the provider's balance).
// They read nothing and write nothing: the connector stores the result with
// the event. What a builder cannot book is an issue of the proposal, which
// keeps it from being confirmed; a builder never picks an account nobody
// configured.
// Thread-safety: stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "integrations/booking_configs.hpp"
#include "integrations/connection_configs.hpp"
#include "integrations/match_result.hpp"
#include "integrations/suggested_booking.hpp"

namespace tallvane::integrations {

// Issue keys the builders add.
inline constexpr std::string_view kIssueBankMollieMissing =
    "integrations.draft.issue.bank_mollie_missing";
inline constexpr std::string_view kIssueRevenueMissing = "integrations.draft.issue.revenue_missing";
// A payment, payout or order in another currency than the company's base
// currency: its amount is no base amount, so its draft proposes no lines.
inline constexpr std::string_view kIssueForeignCurrency =
    "integrations.draft.issue.foreign_currency";
inline constexpr std::string_view kIssueBankAccountMissing =
    "integrations.draft.issue.bank_account_missing";
inline constexpr std::string_view kIssueBankWebshopMissing =
    "integrations.draft.issue.bank_webshop_missing";
inline constexpr std::string_view kIssueVatAccountMissing =
    "integrations.draft.issue.vat_account_missing";
// A fee to book and no fee account configured.
inline constexpr std::string_view kIssueFeeAccountMissing =
    "integrations.draft.issue.fee_account_missing";
// A matched invoice whose receivable account the match did not carry.
inline constexpr std::string_view kIssueReceivableAccountMissing =
    "integrations.draft.issue.receivable_account_missing";
// An order whose reported VAT is below zero.
inline constexpr std::string_view kIssueNegativeTax = "integrations.draft.issue.negative_tax";

// The booking date of a source time stamp: its first ten bytes when it is
// longer and the eleventh byte begins a character, else the whole text.
std::string draft_date_of(std::string_view timestamp);

struct PaymentDraftSource {
  std::string id;                           // the provider's payment id
  std::string description;                  // may be empty
  std::string paid_at;                      // ISO 8601, may be empty
  core::Decimal amount;                     // paid by the customer
  std::optional<core::Decimal> net_amount;  // credited after the provider's fee
};

// The provider balance (net amount, or the full amount without a fee line),
// the fee on `fee_account_id` when the pattern books it inside, and the full
// amount credited on the matched invoice's receivable account or, without a
// match, on the revenue account.
SuggestedBooking build_mollie_payment_draft(const PaymentDraftSource& payment,
                                            const MatchResult& match,
                                            const MollieBookingConfig& config);

// "paid", "processing", "completed" or "fulfilled", ASCII case ignored,
// nothing trimmed.
bool is_paid_order_status(std::string_view status);

struct OrderDraftSource {
  std::string order_number;
  std::string created_at;  // ISO 8601, may be empty
  std::optional<std::string> customer_name;
  core::Decimal total;      // VAT included
  core::Decimal total_tax;  // the VAT the shop reports for the order
};

SuggestedBooking build_webshop_order_draft(const OrderDraftSource& order,
                                           const WebshopBookingConfig& config);

// The two accounts a payout moves between.
struct PayoutAccounts {
  std::optional<std::string> bank_account_id;
  std::optional<std::string> balance_account_id;
};
PayoutAccounts payout_accounts(const MollieSettlementConfig& config);
PayoutAccounts payout_accounts(const StripePayoutConfig& config);

// Debit the bank, credit the provider balance, both with `amount`.
SuggestedBooking build_mollie_payout_draft(std::string_view payout_id,
                                           std::string_view reference_note,
                                           const core::Decimal& amount,
                                           std::string_view paid_out_at,
                                           const PayoutAccounts& accounts);

}  // namespace tallvane::integrations
