// Only the create road answers the booking checks' warnings: booking a bank
// line runs no check (its findings would have nowhere to go).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "banking/book_staging.hpp"
#include "booking_check_fixture.hpp"
#include "journal/booking_checks.hpp"
#include "journal/booking_service.hpp"

namespace tallvane::checks::testing {
namespace {

using tallvane::testing::booking;
using tallvane::testing::C;
using tallvane::testing::D;

// Swaps in a counting checks runner, then books a staged bank line and a journal entry on the same
// ledger and reads the counter after each. The runner is set through a free function and is not
// held by the fixture, so TearDown resets it to null first; otherwise the lambda would stay
// installed for later tests in this process.
class BankRoadCheckTest : public BookingCheckTest {
 protected:
  void TearDown() override {
    journal::set_booking_checks_runner(nullptr);
    BookingCheckTest::TearDown();
  }
};

TEST_F(BankRoadCheckTest, BookingABankLineRunsNoCheck) {
  // The lambda holds its own shared_ptr to the counter, so the runner stays valid between the end
  // of the test body and TearDown.
  auto runs = std::make_shared<int>(0);
  journal::set_booking_checks_runner(
      [runs](const journal::ChecksConfig&, const journal::CheckContext&) {
        ++*runs;
        return std::vector<journal::CheckWarning>{};
      });
  exec(
      "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
      "description, status, dedup_hash, currency) VALUES ('default', '2024-06-15', '45.00', "
      "'Debit', 'KPN abonnement', 'unbooked', 'kpn-1', 'EUR')");
  banking::StagedEntry entry;
  entry.date = "2024-06-15";
  entry.amount = "45.00";
  entry.credit_debit = "Debit";
  entry.description = "KPN abonnement";
  entry.counter_account_id = "4300";
  entry.relation_id = "DEB001";
  // Takes the highest id as the line just inserted, so no other staging line may be added in
  // between.
  entry.staging_line_id = count("SELECT MAX(id) FROM bank_staging_lines");
  const banking::EntryOutcome outcome =
      banking::book_staged_entry(*pool(), "default", std::nullopt, {"BANK", "1100", 2024}, entry, {});
  ASSERT_TRUE(outcome.transaction_id) << outcome.transaction_id.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id = ?1", {*outcome.transaction_id}), 1);
  // The counter is not reset: 0 here, then 1 after the second booking, which shows the runner was
  // really installed.
  EXPECT_EQ(*runs, 0);

  // The same runner does count a booking of the create road.
  auto created = journal::book_transaction(
      *pool(), booking("MEM", "2024-06-15", "KPN", {{"4300", "45.00", D}, {"1100", "45.00", C}}),
      journal::BookingOptions{});
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(*runs, 1);
}

}  // namespace
}  // namespace tallvane::checks::testing
