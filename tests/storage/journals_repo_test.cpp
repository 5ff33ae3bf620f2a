// Journals: order, exact ids, update, and the delete guard.
#include <gtest/gtest.h>

#include "journal/journal_service.hpp"
#include "storage/journals_repo.hpp"
#include "storage/transactions_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::storage {
namespace {

using testing::booking;
using testing::kCompany;

// Checks the journal storage functions on a fixture database: tests insert journals, read them
// back, and match failures by kind or message. A read has two layers, so after dereferencing the
// result, nullopt means the read succeeded but found no row. Order matters: a company must exist
// before its journals, and a journal's bookings must be gone before it can be deleted.
class JournalsRepoTest : public testing::LedgerDbTest {};

TEST_F(JournalsRepoTest, ListInCodeOrderAndExactIds) {
  // Inserted out of order, with MEMO first, so the sorted list below cannot simply be insertion
  // order.
  for (const char* id : {"MEMO", "BANK", "INK", "VERK"}) {
    ASSERT_TRUE(insert_journal(db(), {"default", id, id, JournalType::Memorial}));
  }
  auto list = list_journals(db(), kCompany);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const Journal& j : *list) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"BANK", "INK", "MEMO", "VERK"}));
  // Ids match by exact case: MEMO is stored, yet "memo" finds nothing and is not an error.
  EXPECT_EQ(*get_journal(db(), kCompany, "memo"), std::nullopt);
  add_company("other", "Other");
  EXPECT_TRUE(list_journals(db(), "other")->empty());

  // Description and type differ from the stored BANK, so company and id alone cause the clash.
  auto dup = insert_journal(db(), {"default", "BANK", "Other", JournalType::Bank});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos);
  auto orphan = insert_journal(db(), {"nobody", "X", "x", JournalType::Cash});
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().message.find("company_id does not reference an existing company"),
            std::string::npos);
}

TEST_F(JournalsRepoTest, UpdateKeepsCreatedAt) {
  ASSERT_TRUE(insert_journal(db(), {"default", "KAS", "Kas", JournalType::Cash}));
  // Backdated so that an update which rewrote created_at would show up in the last comparison.
  exec("UPDATE journals SET created_at = '2000-01-01 00:00:00' WHERE id = 'KAS'");
  Journal changed{"default", "KAS", "Kasboek", JournalType::Bank};
  ASSERT_TRUE(update_journal(db(), changed));
  EXPECT_EQ(*get_journal(db(), kCompany, "KAS"), changed);
  EXPECT_EQ(text("SELECT created_at FROM journals WHERE id = 'KAS'"), "2000-01-01 00:00:00");
  // Updating an absent journal fails and, as the next read shows, does not insert it.
  auto missing = update_journal(db(), {"default", "NONE", "x", JournalType::Bank});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DomainError::Kind::NotFound);
  EXPECT_EQ(*get_journal(db(), kCompany, "NONE"), std::nullopt);
}

TEST_F(JournalsRepoTest, DeleteGuard) {
  ASSERT_TRUE(insert_journal(db(), {"default", "MEM", "Memoriaal", JournalType::Memorial}));
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('default', '1100', 'Bank', 'Balance'), ('default', '8000', 'Omzet', 'ProfitLoss')");
  auto id = journal::create_transaction(
      db(), booking("MEM", "2024-01-05", "x",
                    {{"1100", "1", DebitCredit::Debit}, {"8000", "1", DebitCredit::Credit}}));
  ASSERT_TRUE(id);

  // Another company's booking in a journal of the same code does not block.
  add_company("other", "Other");
  ASSERT_TRUE(insert_journal(db(), {"other", "MEM", "Memoriaal", JournalType::Memorial}));
  // Succeeds although the default company's MEM holds a booking, because the guard counts per
  // company.
  ASSERT_TRUE(delete_journal(db(), "other", "MEM"));

  auto refused = delete_journal(db(), kCompany, "MEM");
  ASSERT_FALSE(refused);
  // The guard counts transactions, not lines: the booking has two lines but the message says 1.
  EXPECT_EQ(refused.error().display(),
            "Validation error: Cannot delete journal 'MEM': 1 transactions exist");
  EXPECT_TRUE(*get_journal(db(), kCompany, "MEM"));

  ASSERT_TRUE(delete_transaction(db(), kCompany, *id));
  ASSERT_TRUE(delete_journal(db(), kCompany, "MEM"));
  EXPECT_EQ(*get_journal(db(), kCompany, "MEM"), std::nullopt);
  auto again = delete_journal(db(), kCompany, "MEM");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, DomainError::Kind::NotFound);
}

TEST_F(JournalsRepoTest, StoredTypeThatDoesNotReadFailsTheList) {
  // The table's CHECK keeps such rows out; an older file may still hold one.
  exec("PRAGMA ignore_check_constraints = ON");
  exec(
      "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'M', "
      "'m', 'memorial')");
  exec("PRAGMA ignore_check_constraints = OFF");
  auto list = list_journals(db(), kCompany);
  // One unreadable row fails the whole list instead of being skipped. Type names are
  // case-sensitive, so lower-case 'memorial' is unknown.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().display(), "Storage error: Unknown journal type in DB: memorial");
}

}  // namespace
}  // namespace tallvane::storage
