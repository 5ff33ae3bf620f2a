// The corrections with a target, sent at the same time: the measurement and
// the booking are one transaction, so the difference is booked once and the
// other requests find nothing left to correct.
#include "annual_report/corrections.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "support/ledger_fixture.hpp"

namespace tallvane::annual_report {
namespace {

// Sets up a firm without any bookings, so that the difference to be corrected equals the target
// itself.
class CorrectionsRaceTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be asked
    // for here before the database is used.
    if (HasFatalFailure()) return;
    add_company("firm", "Firma");
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('firm', '0500', 'Kapitaal', 'Balance'), ('firm', '1100', 'Bank', 'Balance'), "
        "('firm', '3000', 'Voorraad', 'Balance'), ('firm', '7000', 'Kostprijs', 'ProfitLoss')");
    // Links the stakeholder to account 0500, the account whose opening balance the capital
    // correction measures and books.
    exec(
        "INSERT INTO stakeholders (id, company_id, name, capital_account_id) "
        "VALUES ('dirk', 'firm', 'Dirk', '0500')");
  }

  // Runs `book` on eight threads at once; the number that booked.
  int booked_by_eight(const std::function<storage::Result<bool>()>& book) {
    constexpr int kRacers = 8;
    // Each thread writes its own slot and the vector never grows, so no lock is needed. A slot
    // that stays empty means that its thread left no result.
    std::vector<std::optional<storage::Result<bool>>> results(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      // The index is captured by value because the loop goes on changing it. The references stay
      // valid, as the threads are joined before this function returns.
      racers.emplace_back([&results, &book, i] { results[i] = book(); });
    }
    for (std::thread& t : racers) t.join();
    int booked = 0;
    for (const auto& r : results) {
      // Finding nothing left to correct must be a success that reports false; an error from any of
      // the eight fails the test.
      EXPECT_TRUE(r && *r) << (r ? r->error().display() : "no result");
      if (r && *r && **r) ++booked;
    }
    return booked;
  }
};

TEST_F(CorrectionsRaceTest, CorrectionsWithATargetAtTheSameTimeBookTheDifferenceOnce) {
  // The first request measures 0.00 against 5000.00 and books the difference; the other seven then
  // measure 5000.00 and book nothing.
  const CapitalCorrectionRequest capital{.fiscal_year = 2026,
                                         .stakeholder_id = "dirk",
                                         .target_opening_balance = "5000.00",
                                         .offset_account_id = "1100"};
  EXPECT_EQ(booked_by_eight([&]() -> storage::Result<bool> {
              auto r = book_capital_correction(*pool(), "firm", capital, std::nullopt);
              if (!r) return std::unexpected(r.error());
              return r->booked;
            }),
            1);
  const StockCorrectionRequest stock{.fiscal_year = 2026,
                                     .voorraad_account_id = "3000",
                                     .kostprijs_account_id = "7000",
                                     .target_closing_balance = "750.00"};
  EXPECT_EQ(booked_by_eight([&]() -> storage::Result<bool> {
              auto r = book_stock_correction(*pool(), "firm", stock, std::nullopt);
              if (!r) return std::unexpected(r.error());
              return r->booked;
            }),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'firm'"), 2);
  // Ordered by transaction and line, so the capital booking comes first. Capital rises by a credit
  // and stock by a debit, each with its counter-entry for the same amount. A second booking of
  // either would add lines here.
  EXPECT_EQ(text("SELECT group_concat(account_id || ' ' || debit_credit || ' ' || amount, ', ') "
                 "FROM (SELECT * FROM transaction_lines WHERE company_id = 'firm' "
                 "ORDER BY transaction_id, line_nr)"),
            "0500 Credit 5000.00, 1100 Debit 5000.00, 3000 Debit 750.00, 7000 Credit 750.00");
  // One journal each, made by the booking that needed it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'firm'"), 2);
}

}  // namespace
}  // namespace tallvane::annual_report
