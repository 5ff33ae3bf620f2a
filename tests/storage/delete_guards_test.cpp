// Delete guards of accounts, journals and relations count their references
// inside the delete's own write transaction: a booking that another
// connection commits while the delete waits for the write lock is counted.
#include <gtest/gtest.h>

#include <functional>

#include "journal/journal_service.hpp"
#include "storage/journals_repo.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/relations_repo.hpp"
#include "storage/transactions_repo.hpp"
#include "support/ledger_fixture.hpp"
#include "support/write_lock_race.hpp"

namespace tallvane::storage {
namespace {

using testing::booking;
using testing::kCompany;

class DeleteGuardsTest : public testing::LedgerTest {};

TEST_F(DeleteGuardsTest, ReferenceCommittedWhileTheDeleteWaitsIsCounted) {
  Relation supplier;
  supplier.company_id = std::string(kCompany);
  supplier.id = "CRED01";
  supplier.name = "Verhuur BV";
  supplier.tax_registration_country = "NL";
  supplier.street_address = {"Kade 1", "Utrecht", "3511 AA", "NL"};
  ASSERT_TRUE(insert_relation(db(), supplier));
  // Names account 4300, journal MEM and relation CRED01, none used before.
  const Transaction rent = booking(
      "MEM", "2024-06-01", "Huur juni",
      {{"4300", "500.00", DebitCredit::Debit, "CRED01"}, {"1100", "500.00", DebitCredit::Credit}});

  struct Case {
    const char* name;
    std::function<Result<void>(Connection&)> remove;
    std::string refusal;
  };
  // Each refusal is the full error text, count included. The booking has two lines, but only the
  // debit one names 4300 and CRED01, so the account and relation guards count 1 line, and the
  // journal guard counts 1 transaction.
  const Case cases[] = {
      {"account", [](Connection& c) { return delete_ledger_account(c, kCompany, "4300"); },
       "Validation error: Cannot delete account '4300': 1 transaction lines reference it"},
      {"journal", [](Connection& c) { return delete_journal(c, kCompany, "MEM"); },
       "Validation error: Cannot delete journal 'MEM': 1 transactions exist"},
      {"relation", [](Connection& c) { return delete_relation(c, kCompany, "CRED01"); },
       "Validation error: Cannot delete relation 'CRED01': 1 transaction lines reference it"},
  };
  for (const Case& c : cases) {
    auto writer = pool()->acquire();
    auto remover = pool()->acquire();
    ASSERT_TRUE(writer && remover);
    // Immediate takes the write lock at the start, so the booking is in place but uncommitted when
    // the delete begins.
    auto tx = Tx::begin(**writer, Tx::Mode::Immediate);
    ASSERT_TRUE(tx);
    auto id = journal::create_transaction(**writer, rent);
    ASSERT_TRUE(id) << id.error().display();

    Result<void> result;
    // The first callback is the delete, the second commits the booking. A guard that counted
    // before it held the write lock would see 0 references here and let the delete through.
    testing::run_behind_write_lock(
        **remover, [&](Connection& conn) { result = c.remove(conn); },
        [&] {
          // The failure is non-fatal so that the rollback still runs; a transaction left open
          // would keep the lock the remover is waiting for.
          if (!tx->commit()) {
            ADD_FAILURE() << "commit of the booking failed";
            (void)(*writer)->execute("ROLLBACK");
          }
        },
        c.name);

    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(), c.refusal);
    EXPECT_FALSE((*remover)->in_transaction()) << c.name;
    // Takes the booking away again, so the next case also starts from zero references and its
    // expected count stays 1.
    ASSERT_TRUE(delete_transaction(db(), kCompany, *id));
  }
  // The last booking is gone by now, so only the refusals can have kept these three rows.
  EXPECT_TRUE(*ledger_account_exists(db(), kCompany, "4300"));
  EXPECT_TRUE(*get_journal(db(), kCompany, "MEM"));
  EXPECT_TRUE(*relation_exists(db(), kCompany, "CRED01"));
}

}  // namespace
}  // namespace tallvane::storage
