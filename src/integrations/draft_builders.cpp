/*
 * Turns a payment, a web-shop order or a payout into a proposed booking of debit and credit lines,
 * from the values passed in alone. The builders share one path: a head with date and description,
 * then checks on the configured accounts, then the lines. A gap found by the opening checks ends
 * the build with one issue and no lines, while the payment builder notes later gaps as issues
 * beside the lines it could make. Accounts are optional values, so each is dereferenced only after
 * its own check, and that order must be kept.
 */
#include "integrations/draft_builders.hpp"

#include <fmt/format.h>
#include <array>
#include <utility>

namespace tallvane::integrations {

namespace {

// Out of range for the exact arithmetic: nothing sensible to propose.
constexpr std::string_view kDraftIssueAmountOutOfRange =
    "integrations.draft.issue.amount_out_of_range";

// Fills the debit side only. The credit, the relation and the matched transaction keep what a
// fresh line holds; the payment builder sets the last two afterwards.
SuggestedLine draft_debit_line(std::string account, const core::Decimal& amount,
                               std::string description) {
  SuggestedLine line;
  line.account_id = std::move(account);
  line.debit = amount;
  line.description = std::move(description);
  return line;
}

SuggestedLine draft_credit_line(std::string account, const core::Decimal& amount,
                                std::string description) {
  SuggestedLine line;
  line.account_id = std::move(account);
  line.credit = amount;
  line.description = std::move(description);
  return line;
}

// Runs before any check, so a proposal that ends with an issue still carries its date and
// description.
SuggestedBooking draft_head(std::string_view timestamp, std::string description) {
  SuggestedBooking booking;
  booking.date = draft_date_of(timestamp);
  booking.description = std::move(description);
  return booking;
}

// Takes the booking by value and hands it back with date, description and earlier issues kept.
// Dropping the lines means an early refusal cannot carry half an entry.
SuggestedBooking draft_with_issue(SuggestedBooking booking, std::string_view issue) {
  booking.lines.clear();
  booking.issues.emplace_back(issue);
  return booking;
}

}  // namespace

// "2024-05-01T10:00:00Z" gives "2024-05-01". A text of ten bytes or fewer, the empty one included,
// comes back unchanged, as does a longer one that a cut after ten bytes would split inside a
// character.
std::string draft_date_of(std::string_view timestamp) {
  // A UTF-8 continuation byte (10xxxxxx) does not begin a character.
  if (timestamp.size() > 10 && (static_cast<unsigned char>(timestamp[10]) & 0xC0) != 0x80) {
    return std::string(timestamp.substr(0, 10));
  }
  return std::string(timestamp);
}

// With 100.00 paid, 98.50 net and the fee booked inside, the debits are 98.50 and 1.50 against one
// credit of 100.00. Under another fee pattern the balance is debited with the full 100.00 and no
// fee line appears.
SuggestedBooking build_mollie_payment_draft(const PaymentDraftSource& payment,
                                            const MatchResult& match,
                                            const MollieBookingConfig& config) {
  SuggestedBooking booking = draft_head(
      payment.paid_at, fmt::format("Mollie {} \u2014 {}", payment.id, payment.description));
  if (!config.bank_mollie_account_id) {
    return draft_with_issue(std::move(booking), kIssueBankMollieMissing);
  }

  // Without a reported net amount the net equals the amount paid, so the difference is zero and no
  // fee line follows.
  const core::Decimal net = payment.net_amount.value_or(payment.amount);
  core::Decimal fee;
  // A net above the amount paid, or a subtraction that fails, does not set a fee; a negative fee
  // line can therefore not arise.
  if (auto difference = payment.amount.checked_sub(net); difference && difference->is_positive()) {
    fee = *difference;
  }
  // One flag steers both the debit on the balance and the fee line. If the two were decided apart,
  // the debits could stop adding up to the amount paid.
  const bool fee_line = config.fee_pattern == FeePattern::InBooking && fee.is_positive();

  SuggestedLine balance =
      draft_debit_line(*config.bank_mollie_account_id, fee_line ? net : payment.amount,
                       fmt::format("Mollie payment {}", payment.id));
  balance.relation_id = match.matched_relation_id;
  booking.lines.push_back(std::move(balance));

  if (fee_line) {
    if (config.fee_account_id) {
      booking.lines.push_back(
          draft_debit_line(*config.fee_account_id, fee, fmt::format("Mollie-fee {}", payment.id)));
    } else {
      // The balance line already stands at the net amount, so the debits are short by the fee
      // here; the issue marks that gap.
      booking.issues.emplace_back(kIssueFeeAccountMissing);
    }
  }

  // A matched invoice never falls back to revenue: without its receivable account the credit is
  // left out and an issue added. The revenue account serves only payments that matched no invoice.
  if (match.matched_invoice_id) {
    if (match.matched_receivable_account_id) {
      SuggestedLine settle =
          draft_credit_line(*match.matched_receivable_account_id, payment.amount,
                            fmt::format("Incasso factuur via Mollie {}", payment.id));
      settle.relation_id = match.matched_relation_id;
      settle.matched_transaction_id = match.matched_invoice_id;
      booking.lines.push_back(std::move(settle));
    } else {
      booking.issues.emplace_back(kIssueReceivableAccountMissing);
    }
  } else if (config.default_revenue_account_id) {
    SuggestedLine revenue =
        draft_credit_line(*config.default_revenue_account_id, payment.amount,
                          fmt::format("Mollie payment {} (geen factuur-match)", payment.id));
    revenue.relation_id = match.matched_relation_id;
    booking.lines.push_back(std::move(revenue));
  } else {
    booking.issues.emplace_back(kIssueRevenueMissing);
  }
  return booking;
}

bool is_paid_order_status(std::string_view status) {
  static constexpr std::array<std::string_view, 4> paid_order_words = {"paid", "processing",
                                                                       "completed", "fulfilled"};
  // Folds a copy by hand, so the result does not depend on the locale. The whole text must equal a
  // word: "Completed" passes, "partially paid" does not.
  std::string lower(status);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : paid_order_words) {
    if (lower == word) return true;
  }
  return false;
}

// An order of 121.00 with 21.00 VAT gives a debit of 121.00 and credits of 100.00 and 21.00. The
// first check that fails is the only issue reported.
SuggestedBooking build_webshop_order_draft(const OrderDraftSource& order,
                                           const WebshopBookingConfig& config) {
  SuggestedBooking booking =
      draft_head(order.created_at, fmt::format("Webshop order {} \u2014 {}", order.order_number,
                                               order.customer_name.value_or("Onbekende klant")));
  if (!config.bank_webshop_account_id) {
    return draft_with_issue(std::move(booking), kIssueBankWebshopMissing);
  }
  if (!config.default_revenue_account_id) {
    return draft_with_issue(std::move(booking), kIssueRevenueMissing);
  }
  // Booked as reported, negative VAT would credit revenue with more than the
  // order brought in: the proposal would not balance.
  if (order.total_tax.is_negative()) return draft_with_issue(std::move(booking), kIssueNegativeTax);
  // An order without VAT needs no VAT account and gets two lines.
  const bool vat_line = order.total_tax.is_positive();
  if (vat_line && !config.vat_account_id) {
    return draft_with_issue(std::move(booking), kIssueVatAccountMissing);
  }
  // Revenue is what remains of the total after VAT, so the credits add up to the debit by
  // construction.
  auto revenue = order.total.checked_sub(order.total_tax);
  if (!revenue) return draft_with_issue(std::move(booking), kDraftIssueAmountOutOfRange);

  booking.lines.push_back(draft_debit_line(*config.bank_webshop_account_id, order.total,
                                           fmt::format("Order {}", order.order_number)));
  booking.lines.push_back(draft_credit_line(*config.default_revenue_account_id, *revenue,
                                            fmt::format("Omzet order {}", order.order_number)));
  if (vat_line) {
    booking.lines.push_back(draft_credit_line(*config.vat_account_id, order.total_tax,
                                              fmt::format("BTW order {}", order.order_number)));
  }
  return booking;
}

// Reduces a provider's own settings to the pair a payout needs; an account left unconfigured stays
// absent and is caught by the builder.
PayoutAccounts payout_accounts(const MollieSettlementConfig& config) {
  return PayoutAccounts{config.bank_account_id, config.bank_mollie_account_id};
}

PayoutAccounts payout_accounts(const StripePayoutConfig& config) {
  return PayoutAccounts{config.bank_account_id, config.bank_stripe_account_id};
}

// Both lines carry the same amount, so they balance. With both accounts missing, only the bank
// account is reported, since it is checked first.
SuggestedBooking build_mollie_payout_draft(std::string_view payout_id,
                                           std::string_view reference_note,
                                           const core::Decimal& amount,
                                           std::string_view paid_out_at,
                                           const PayoutAccounts& accounts) {
  SuggestedBooking booking =
      draft_head(paid_out_at, fmt::format("Mollie payout {} \u2014 {}", payout_id, reference_note));
  if (!accounts.bank_account_id) {
    return draft_with_issue(std::move(booking), kIssueBankAccountMissing);
  }
  if (!accounts.balance_account_id) {
    return draft_with_issue(std::move(booking), kIssueBankMollieMissing);
  }
  booking.lines.push_back(draft_debit_line(*accounts.bank_account_id, amount,
                                           fmt::format("Mollie payout {}", payout_id)));
  booking.lines.push_back(draft_credit_line(*accounts.balance_account_id, amount,
                                            fmt::format("Saldo Mollie naar bank ({})", payout_id)));
  return booking;
}

}  // namespace tallvane::integrations
