// The pure draft builders by hand: a provider payment with its fee against
// the matched invoice's receivable, a paid web-shop order with VAT and a
// payout to the bank, with the issues that keep a proposal from booking.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "integrations/draft_builders.hpp"

namespace tallvane::integrations {
namespace {

// The parse result is dereferenced without a check, so this takes only literals that parse as a
// decimal.
core::Decimal builders_dec(std::string_view text) { return *core::Decimal::parse(text); }

// "account D debit C credit [rel] [=matched]" per line, then "! issue" per issue.
std::string builders_summary(const SuggestedBooking& b) {
  std::string out;
  for (const SuggestedLine& l : b.lines) {
    if (!out.empty()) out += " | ";
    out += l.account_id + " D " + l.debit.to_string() + " C " + l.credit.to_string();
    // Both ids are optional and leave no trace when unset: a fee line ends after its amounts,
    // while the receivable line reads "13000 D 0 C 121.00 REL-7 =1042".
    if (l.relation_id) out += " " + *l.relation_id;
    if (l.matched_transaction_id) out += " =" + *l.matched_transaction_id;
  }
  // The first issue of a booking without lines starts the text with "! "; after lines, or after
  // another issue, a space goes before it.
  for (const std::string& issue : b.issues) out += (out.empty() ? "! " : " ! ") + issue;
  return out;
}

// A proposal without issues must book as it stands: debits equal credits.
void expect_balanced_unless_blocked(const SuggestedBooking& b) {
  // A blocked proposal may be lopsided: without a fee account the payment case leaves 120.71 debit
  // against 121.00 credit, and the issue is what keeps it from booking.
  if (!b.issues.empty()) return;
  core::Decimal debit;
  core::Decimal credit;
  for (const SuggestedLine& l : b.lines) {
    debit += l.debit;
    credit += l.credit;
  }
  EXPECT_EQ(debit, credit) << builders_summary(b);
}

// The gross amount is fixed at 121.00, so `net` alone decides the fee: 120.71 leaves 0.29, and
// std::nullopt leaves net_amount unset, which yields no fee line.
PaymentDraftSource builders_payment(std::optional<std::string> net) {
  PaymentDraftSource p;
  p.id = "tr_7UhSN1zuXS";
  p.description = "Factuur 2026-0042";
  p.paid_at = "2026-03-05T10:15:00+00:00";
  p.amount = builders_dec("121.00");
  if (net) p.net_amount = builders_dec(*net);
  return p;
}

MatchResult builders_invoice_match() {
  MatchResult m;
  m.matched_invoice_id = "1042";
  m.matched_relation_id = "REL-7";
  m.matched_receivable_account_id = "13000";
  m.confidence = MatchConfidence::High;
  return m;
}

// All three accounts are set and fee_pattern keeps its default, under which the fee gets a line of
// its own. The cases start from this and change what they test.
MollieBookingConfig builders_mollie_config() {
  MollieBookingConfig c;
  c.bank_mollie_account_id = "11050";
  c.fee_account_id = "43100";
  c.default_revenue_account_id = "80000";
  return c;
}

TEST(DraftBuilders, PaymentOfAnInvoiceWithTheProviderFee) {
  const SuggestedBooking b = build_mollie_payment_draft(
      builders_payment("120.71"), builders_invoice_match(), builders_mollie_config());
  EXPECT_EQ(
      suggested_booking_text(b),
      "{\"date\":\"2026-03-05\",\"description\":\"Mollie tr_7UhSN1zuXS \u2014 Factuur "
      "2026-0042\",\"lines\":["
      R"({"account_id":"11050","debit":"120.71","credit":"0","description":"Mollie payment tr_7UhSN1zuXS","relation_id":"REL-7"},)"
      R"({"account_id":"43100","debit":"0.29","credit":"0","description":"Mollie-fee tr_7UhSN1zuXS"},)"
      R"({"account_id":"13000","debit":"0","credit":"121.00","description":"Incasso factuur via Mollie tr_7UhSN1zuXS","relation_id":"REL-7","matched_transaction_id":"1042"}],)"
      R"("issues":[]})");
}

TEST(DraftBuilders, PaymentCases) {
  struct Case {
    std::string name;
    std::optional<std::string> net;
    MatchResult match;
    MollieBookingConfig config;
    std::string expected;
  };
  // The fee stays out of this booking, so the balance account is debited 121.00 in full although
  // the net is 120.71.
  MollieBookingConfig separate = builders_mollie_config();
  separate.fee_pattern = FeePattern::Separate;
  // Both accounts are missing here, yet the case expects one issue and no lines: without the
  // balance account nothing else is proposed or reported.
  MollieBookingConfig no_balance = builders_mollie_config();
  no_balance.bank_mollie_account_id.reset();
  no_balance.default_revenue_account_id.reset();
  MollieBookingConfig no_revenue = builders_mollie_config();
  no_revenue.default_revenue_account_id.reset();
  MollieBookingConfig no_fee_account = builders_mollie_config();
  no_fee_account.fee_account_id.reset();
  // A relation without an invoice still goes on the balance and revenue lines, but not on the fee
  // line, and the credit falls back to 80000.
  MatchResult relation_only = no_match_result();
  relation_only.matched_relation_id = "REL-9";
  // A matched invoice without its receivable account must not fall back to revenue, even though
  // 80000 is configured: the credit line is left out and an issue raised.
  MatchResult no_receivable = builders_invoice_match();
  no_receivable.matched_receivable_account_id.reset();

  const std::vector<Case> cases = {
      {"fee kept out of the booking", "120.71", builders_invoice_match(), separate,
       "11050 D 121.00 C 0 REL-7 | 13000 D 0 C 121.00 REL-7 =1042"},
      {"no net amount: no fee", std::nullopt, builders_invoice_match(), builders_mollie_config(),
       "11050 D 121.00 C 0 REL-7 | 13000 D 0 C 121.00 REL-7 =1042"},
      {"net above the amount: no fee, the amount", "125.00", no_match_result(),
       builders_mollie_config(), "11050 D 121.00 C 0 | 80000 D 0 C 121.00"},
      {"no balance account", "120.71", no_match_result(), no_balance,
       "! integrations.draft.issue.bank_mollie_missing"},
      {"no match and no revenue account", "120.71", no_match_result(), no_revenue,
       "11050 D 120.71 C 0 | 43100 D 0.29 C 0 ! integrations.draft.issue.revenue_missing"},
      {"a relation without an invoice", "120.71", relation_only, builders_mollie_config(),
       "11050 D 120.71 C 0 REL-9 | 43100 D 0.29 C 0 | 80000 D 0 C 121.00 REL-9"},
      // No account the company did not choose: the fee waits for one.
      {"a fee and no fee account", "120.71", builders_invoice_match(), no_fee_account,
       "11050 D 120.71 C 0 REL-7 | 13000 D 0 C 121.00 REL-7 =1042 ! "
       "integrations.draft.issue.fee_account_missing"},
      {"no fee and no fee account", std::nullopt, builders_invoice_match(), no_fee_account,
       "11050 D 121.00 C 0 REL-7 | 13000 D 0 C 121.00 REL-7 =1042"},
      {"an invoice matched without its receivable account", "120.71", no_receivable,
       builders_mollie_config(),
       "11050 D 120.71 C 0 REL-7 | 43100 D 0.29 C 0 ! "
       "integrations.draft.issue.receivable_account_missing"},
  };
  for (const Case& c : cases) {
    const SuggestedBooking b =
        build_mollie_payment_draft(builders_payment(c.net), c.match, c.config);
    EXPECT_EQ(builders_summary(b), c.expected) << c.name;
    EXPECT_EQ(b.date, "2026-03-05") << c.name;
    expect_balanced_unless_blocked(b);
  }

  // A Stripe charge books on the Stripe balance with the same rules.
  StripeBookingConfig stripe;
  stripe.bank_stripe_account_id = "11060";
  stripe.fee_account_id = "43100";
  stripe.fee_pattern = FeePattern::Separate;
  // payment_booking_config turns the Stripe settings into the ones the payment builder takes. The
  // separate fee pattern must survive that step: if it were lost, the balance line would read
  // 120.71 with a fee line beside it.
  const SuggestedBooking charge = build_mollie_payment_draft(
      builders_payment("120.71"), builders_invoice_match(), payment_booking_config(stripe));
  EXPECT_EQ(builders_summary(charge), "11060 D 121.00 C 0 REL-7 | 13000 D 0 C 121.00 REL-7 =1042");
}

TEST(DraftBuilders, DatesFromTimeStamps) {
  struct Case {
    std::string timestamp, date;
  };
  // The date is the first ten bytes, and shorter text comes back unchanged. In the fifth case the
  // accented letter takes bytes ten and eleven in UTF-8, so a cut after ten would split it; in the
  // last it starts at byte eleven and the cut falls just before it.
  const Case cases[] = {{"2026-03-05T10:15:00Z", "2026-03-05"},
                        {"2026-03-05", "2026-03-05"},
                        {"2026-03-5", "2026-03-5"},
                        {"", ""},
                        // The eleventh byte continues a character: taken whole.
                        {"abcdefghi\u00e9xyz", "abcdefghi\u00e9xyz"},
                        {"abcdefghij\u00e9", "abcdefghij"}};
  for (const Case& c : cases) EXPECT_EQ(draft_date_of(c.timestamp), c.date) << c.timestamp;
}

TEST(DraftBuilders, PaidOrderStatuses) {
  for (std::string_view paid : {"paid", "PROCESSING", "Completed", "fulfilled", "pAiD"}) {
    EXPECT_TRUE(is_paid_order_status(paid)) << paid;
  }
  // The whole status must match: spaces are not trimmed, and "partially_paid" does not count for
  // ending in "paid".
  for (std::string_view unpaid : {"", " paid", "paid ", "pending", "refunded", "partially_paid"}) {
    EXPECT_FALSE(is_paid_order_status(unpaid)) << unpaid;
  }
}

TEST(DraftBuilders, WebshopOrderCases) {
  struct Case {
    std::string name, total, tax;
    WebshopBookingConfig config;
    std::string expected;
  };
  // Filled by position: the account debited with the total, the revenue account, then the VAT
  // account.
  const WebshopBookingConfig all{"11200", "80000", "15000"};
  // Revenue is the total less the VAT: 121.00 - 21.00 = 100.00. Zero VAT drops the VAT line and
  // credits the full 121.00. Unlike the payment builder, a missing account here leaves no partial
  // lines, and with none configured the first one missing is the only one reported.
  const std::vector<Case> cases = {
      {"order with VAT", "121.00", "21.00", all,
       "11200 D 121.00 C 0 | 80000 D 0 C 100.00 | 15000 D 0 C 21.00"},
      {"no VAT: no VAT account needed",
       "121.00",
       "0.00",
       {"11200", "80000", std::nullopt},
       "11200 D 121.00 C 0 | 80000 D 0 C 121.00"},
      {"VAT and no VAT account",
       "121.00",
       "21.00",
       {"11200", "80000", std::nullopt},
       "! integrations.draft.issue.vat_account_missing"},
      {"no accounts at all",
       "121.00",
       "21.00",
       {},
       "! integrations.draft.issue.bank_webshop_missing"},
      {"no revenue account",
       "121.00",
       "21.00",
       {"11200", std::nullopt, "15000"},
       "! integrations.draft.issue.revenue_missing"},
      // Revenue would be credited 126.00 for 121.00 received.
      {"negative VAT", "121.00", "-5.00", all, "! integrations.draft.issue.negative_tax"},
  };
  for (const Case& c : cases) {
    OrderDraftSource order;
    order.order_number = "#1001";
    order.created_at = "2026-03-06T08:00:00+01:00";
    order.customer_name = "Jansen B.V.";
    order.total = builders_dec(c.total);
    order.total_tax = builders_dec(c.tax);
    const SuggestedBooking b = build_webshop_order_draft(order, c.config);
    EXPECT_EQ(builders_summary(b), c.expected) << c.name;
    expect_balanced_unless_blocked(b);
  }

  OrderDraftSource order;
  order.order_number = "#1001";
  order.created_at = "2026-03-06T08:00:00+01:00";
  order.total = builders_dec("121.00");
  order.total_tax = builders_dec("21.00");
  // The customer name is still unset at this point, which gives the fallback name; the empty name
  // further down is taken as it is and leaves nothing after the dash.
  const SuggestedBooking anonymous = build_webshop_order_draft(order, all);
  EXPECT_EQ(anonymous.date, "2026-03-06");
  EXPECT_EQ(anonymous.description, "Webshop order #1001 \u2014 Onbekende klant");
  ASSERT_EQ(anonymous.lines.size(), 3u);
  EXPECT_EQ(anonymous.lines[0].description, "Order #1001");
  EXPECT_EQ(anonymous.lines[1].description, "Omzet order #1001");
  EXPECT_EQ(anonymous.lines[2].description, "BTW order #1001");
  order.customer_name = "";
  EXPECT_EQ(build_webshop_order_draft(order, all).description, "Webshop order #1001 \u2014 ");
}

TEST(DraftBuilders, PayoutCases) {
  struct Case {
    std::string name;
    PayoutAccounts accounts;
    std::string expected;
  };
  // Both provider configs come down to the same pair of accounts, the bank first and the
  // provider's balance second. With neither set, only the bank account is reported; the issue for
  // a missing balance keeps the Mollie key for Stripe too.
  const std::vector<Case> cases = {
      {"both accounts", payout_accounts(MollieSettlementConfig{"11000", "11050"}),
       "11000 D 250.00 C 0 | 11050 D 0 C 250.00"},
      {"Stripe's balance in its place", payout_accounts(StripePayoutConfig{"11000", "11060"}),
       "11000 D 250.00 C 0 | 11060 D 0 C 250.00"},
      {"neither account", payout_accounts(MollieSettlementConfig{}),
       "! integrations.draft.issue.bank_account_missing"},
      {"no balance account", payout_accounts(StripePayoutConfig{"11000", std::nullopt}),
       "! integrations.draft.issue.bank_mollie_missing"},
  };
  for (const Case& c : cases) {
    const SuggestedBooking b =
        build_mollie_payout_draft("stl_jDk30akdN", "ref 1234567.2603.01", builders_dec("250.00"),
                                  "2026-03-09T06:00:00Z", c.accounts);
    EXPECT_EQ(builders_summary(b), c.expected) << c.name;
    EXPECT_EQ(b.date, "2026-03-09");
    EXPECT_EQ(b.description, "Mollie payout stl_jDk30akdN \u2014 ref 1234567.2603.01");
    expect_balanced_unless_blocked(b);
  }
  // An empty timestamp gives an empty date and still yields both lines.
  const SuggestedBooking b =
      build_mollie_payout_draft("stl_1", "ref X", builders_dec("250.00"), "", {"11000", "11050"});
  EXPECT_EQ(b.date, "");
  ASSERT_EQ(b.lines.size(), 2u);
  EXPECT_EQ(b.lines[0].description, "Mollie payout stl_1");
  EXPECT_EQ(b.lines[1].description, "Saldo Mollie naar bank (stl_1)");
}

}  // namespace
}  // namespace tallvane::integrations
