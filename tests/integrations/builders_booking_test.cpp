// The draft builders' proposals booked on a company whose chart comes from a
// built-in template (five-digit accounts, debtors 13000): a payment settling
// an open invoice with the provider's fee, a paid web-shop order with VAT and
// a payout to the bank, each confirmed, then the trial balance against the
// figures worked out by hand.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "integrations/confirm.hpp"
#include "integrations/draft_builders.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "journal/journal_service.hpp"
#include "ledger/coa_template_apply.hpp"
#include "storage/periods_repo.hpp"
#include "support/dutch_books.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::integrations {
namespace {

using testing::C;
using testing::D;
using testing::dec;
using testing::kCompany;

class BuildersBookingTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    const auto templates = ledger::coa::templates_for_database(db_path());
    const ledger::coa::Template* general = ledger::coa::find_template(templates, "algemeen");
    ASSERT_NE(general, nullptr);
    {
      auto tx = storage::Tx::begin(db(), storage::Tx::Mode::Immediate);
      ASSERT_TRUE(tx) << tx.error().display();
      auto applied = ledger::coa::apply_template(tx->conn(), kCompany, *general, std::nullopt);
      ASSERT_TRUE(applied) << applied.error().display();
      ASSERT_TRUE(tx->commit());
    }
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), kCompany, 2026));

    IntegrationContext ctx;
    ctx.pool = pool();
    ctx.registry = std::make_shared<ProviderRegistry>();
    NewIntegration n;
    n.company_id = std::string(kCompany);
    n.provider = "mollie";
    n.name = "Betalingen";
    n.sync_journal_id = "BANK";
    auto id = create_integration(ctx, n);
    ASSERT_TRUE(id) << id.error().display();
    integration_id = *id;
  }

  // Stores the proposal as a draft awaiting review and confirms it by hand.
  std::int64_t confirm_builders_draft(const SuggestedBooking& proposal) {
    const std::string id = "evt-" + std::to_string(++drafts);
    exec(
        "INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, "
        "event_type, payload_json, processed_at, suggested_lines_json, match_status) "
        "VALUES (?1, ?2, ?3, 'mollie', ?1, 'payment.paid', '{}', '2026-03-10', ?4, "
        "'pending_review')",
        {id, integration_id, std::string(kCompany), suggested_booking_text(proposal)});
    auto confirmed = confirm_integration_draft(*pool(), kCompany, id, std::nullopt, false);
    EXPECT_TRUE(confirmed) << confirmed.error().display();
    return confirmed ? confirmed->transaction_id : 0;
  }

  std::string integration_id;
  int drafts = 0;
};

TEST_F(BuildersBookingTest, PaymentOrderAndPayoutBookAsWorkedOutByHand) {
  auto invoice = journal::create_transaction(
      db(), testing::booking(
                "VERKOOP", "2026-03-02", "Factuur 2026-0042",
                {{"13000", "121.00", D}, {"80000", "100.00", C}, {"15010", "21.00", C}}, kCompany));
  ASSERT_TRUE(invoice) << invoice.error().display();

  PaymentDraftSource payment;
  payment.id = "tr_7UhSN1zuXS";
  payment.description = "Factuur 2026-0042";
  payment.paid_at = "2026-03-05T10:15:00+00:00";
  payment.amount = dec("121.00");
  payment.net_amount = dec("120.71");
  MatchResult match;
  match.matched_invoice_id = std::to_string(*invoice);
  match.matched_receivable_account_id = "13000";
  match.confidence = MatchConfidence::High;
  MollieBookingConfig mollie;
  mollie.bank_mollie_account_id = "12000";
  mollie.fee_account_id = "47990";
  ASSERT_NE(confirm_builders_draft(build_mollie_payment_draft(payment, match, mollie)), 0);

  OrderDraftSource order;
  order.order_number = "#1001";
  order.created_at = "2026-03-06T08:00:00+01:00";
  order.customer_name = "Jansen B.V.";
  order.total = dec("121.00");
  order.total_tax = dec("21.00");
  ASSERT_NE(confirm_builders_draft(
                build_webshop_order_draft(order, WebshopBookingConfig{"12000", "80000", "15010"})),
            0);

  ASSERT_NE(confirm_builders_draft(build_mollie_payout_draft(
                "stl_jDk30akdN", "ref 1234567.2603.01", dec("250.00"), "2026-03-09T06:00:00Z",
                payout_accounts(MollieSettlementConfig{"11000", "12000"}))),
            0);

  // Debit minus credit per account: the invoice settled in full, the fee
  // booked as a cost, the provider balance left after the payout.
  const std::map<std::string, std::string> hand = {{"11000", "250.00"}, {"12000", "-8.29"},
                                                   {"13000", "0.00"},   {"15010", "-42.00"},
                                                   {"47990", "0.29"},   {"80000", "-200.00"}};
  std::map<std::string, std::string> booked;
  for (const auto& [key, amount] : testing::trial_balance(db())) {
    if (key.first == kCompany) booked[key.second] = amount.to_string();
  }
  EXPECT_EQ(booked, hand);
}

}  // namespace
}  // namespace tallvane::integrations
