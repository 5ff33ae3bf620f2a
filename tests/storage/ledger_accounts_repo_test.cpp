// Ledger accounts: reads, list filters, sorting and paging, writes, the
// delete guard, and account totals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "journal/journal_service.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/transactions_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::storage {
namespace {

using testing::booking;
using testing::kCompany;
using tallvane::testing::C;
using tallvane::testing::D;

// Exercises the ledger account functions on a fixture that already holds six accounts and one
// booking on 8000. List tests go through the helpers here, which build the paging parameters and
// reduce a page to its ids; the other tests call the storage functions directly. Expected counts
// and totals include the fixture's rows, so changing the fixture changes the numbers below.
// Bookings are made through the journal service, since both the delete guard and the totals work
// from transaction lines.
class LedgerAccountsRepoTest : public testing::LedgerTest {
 protected:
  // A failed list is recorded as a test failure and comes back as an empty vector, so a case that
  // expects no ids still cannot pass on an error.
  std::vector<std::string> ids(const LedgerAccountFilter& filter, ListParams params) {
    auto page = list_ledger_accounts(db(), kCompany, filter, params);
    EXPECT_TRUE(page) << page.error().display();
    std::vector<std::string> out;
    if (page) {
      for (const LedgerAccount& a : page->items) out.push_back(a.id);
    }
    return out;
  }
  // The default page of 100 holds all six fixture accounts, so only cases that set a page size are
  // cut short.
  static ListParams params(std::optional<std::string> sort_by = std::nullopt,
                           std::optional<std::string> sort_dir = std::nullopt,
                           std::uint32_t page = 1, std::uint32_t per_page = 100) {
    return ListParams{std::move(sort_by), std::move(sort_dir), page, per_page};
  }
  using Ids = std::vector<std::string>;
};

TEST_F(LedgerAccountsRepoTest, ListFiltersAndSorting) {
  // The fixture's accounts in id order, which is also the fallback order for a missing or unknown
  // sort key.
  const Ids all{"1100", "1300", "1520", "1600", "4300", "8000"};
  struct Case {
    const char* name;
    LedgerAccountFilter filter;
    ListParams params;
    Ids expected;
  };
  // The filter fields are search text, type and category. Search looks for a substring in id or
  // description, and an underscore stands for one character: "1_00" finds 1100, 1300 and 1600, but
  // not 1520. Only lower-case "desc" reverses the order, and it still applies when the sort key is
  // unknown. Page 2 of size 2 skips (2 - 1) * 2 = 2 rows, 1100 and 1300, and so returns 1520 and
  // 1600.
  const Case cases[] = {
      {"no arguments: by id ascending", {}, params(), all},
      {"search in id", {"30", {}, {}}, params(), {"1300", "4300"}},
      {"search in description, any ASCII case", {"BANK", {}, {}}, params(), {"1100"}},
      {"empty search matches all", {"", {}, {}}, params(), all},
      {"underscore is a wildcard", {"1_00", {}, {}}, params(), {"1100", "1300", "1600"}},
      {"type", {{}, AccountType::ProfitLoss, {}}, params(), {"4300", "8000"}},
      {"category exact", {{}, {}, "Schulden"}, params(), {"1520", "1600"}},
      {"category case-sensitive", {{}, {}, "schulden"}, params(), {}},
      {"desc", {}, params("id", "desc"), {"8000", "4300", "1600", "1520", "1300", "1100"}},
      {"DESC sorts ascending", {}, params("id", "DESC"), all},
      {"unknown sort key sorts by id",
       {},
       params("rgs_code", "desc"),
       {"8000", "4300", "1600", "1520", "1300", "1100"}},
      {"by description",
       {},
       params("description"),
       {"1520", "1100", "1600", "1300", "4300", "8000"}},
      {"second page of 2", {}, params({}, {}, 2, 2), {"1520", "1600"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.filter, c.params), c.expected) << c.name;
}

TEST_F(LedgerAccountsRepoTest, PagingTotalsAndBadPages) {
  for (int i = 0; i < 120; ++i) {
    // Gives ids 9000 to 9119. The zero padding makes text order equal number order, and all of
    // them sort after the fixture's 8000.
    ASSERT_TRUE(insert_ledger_account(
        db(), {"default", fmt::format("9{:03}", i), "Extra", AccountType::ProfitLoss, {}, {}}));
  }
  auto page2 = list_ledger_accounts(db(), kCompany, {}, params({}, {}, 2, 50));
  ASSERT_TRUE(page2);
  // The total counts every matching row, 6 + 120, whatever the page holds.
  EXPECT_EQ(page2->total, 126u);
  EXPECT_EQ(page2->page, 2u);
  EXPECT_EQ(page2->per_page, 50u);
  ASSERT_EQ(page2->items.size(), 50u);
  EXPECT_EQ(page2->items.front().id, "9044");  // 6 seeded accounts + 44 extra before it

  // Page 9 would start after 400 rows, past the 126 there are. That is an empty page with the
  // right total, not an error.
  auto beyond = list_ledger_accounts(db(), kCompany, {}, params({}, {}, 9, 50));
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->items.empty());
  EXPECT_EQ(beyond->total, 126u);
  // A page size of 0 is accepted too and yields just the total.
  auto zero = list_ledger_accounts(db(), kCompany, {}, params({}, {}, 1, 0));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->items.empty());
  EXPECT_EQ(zero->total, 126u);

  auto page0 = list_ledger_accounts(db(), kCompany, {}, params({}, {}, 0, 50));
  ASSERT_FALSE(page0);
  EXPECT_EQ(page0.error().display(), "Validation error: Invalid page: pages count from 1");
  // (page - 1) * per_page beyond 32 bits: refused, not wrapped to a small offset.
  auto huge = list_ledger_accounts(db(), kCompany, {}, params({}, {}, 65538, 65536));
  // The offset is 65537 * 65536 = 4295032832, which in 32 bits would wrap to 65536. The accepted
  // call at the end has 65535 * 65537 = 4294967295, exactly the 32-bit maximum.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, DomainError::Kind::Validation);
  EXPECT_EQ(huge.error().message,
            "Invalid page: page 65538 with per_page 65536 is beyond the last supported row");
  // The largest offset that fits is still served.
  EXPECT_TRUE(list_ledger_accounts(db(), kCompany, {}, params({}, {}, 65536, 65537)));
}

TEST_F(LedgerAccountsRepoTest, ClientPageSizeIsCappedInternalIsNot) {
  // The requested size still fits in 32 bits, so it reaches the cap as a large number and not as a
  // wrapped small one.
  const ListParams client = client_list_params("id", "desc", 3, 4'000'000'000u);
  EXPECT_EQ(client.per_page, kMaxClientPageSize);
  EXPECT_EQ(client.page, 3u);
  EXPECT_EQ(client.sort_dir, "desc");
  EXPECT_EQ(client_list_params({}, {}, 1, 25).per_page, 25u);
  // The cap is applied by client_list_params, not by the list itself. Parameters built directly
  // keep their size, so a size that comes from a client has to pass through that function.
  auto internal = list_ledger_accounts(db(), kCompany, {}, params({}, {}, 1, 100000));
  ASSERT_TRUE(internal);
  EXPECT_EQ(internal->per_page, 100000u);
}

TEST_F(LedgerAccountsRepoTest, InsertUpdateExists) {
  LedgerAccount a{"default", "0100", "Inventaris", AccountType::Balance, "Vaste activa", "BMvaBed"};
  ASSERT_TRUE(insert_ledger_account(db(), a));
  EXPECT_EQ(*get_ledger_account(db(), kCompany, "0100"), a);
  EXPECT_EQ(*load_ledger_account(db(), kCompany, "0100"), a);
  EXPECT_TRUE(*ledger_account_exists(db(), kCompany, "0100"));
  EXPECT_FALSE(*ledger_account_exists(db(), kCompany, "0101"));
  EXPECT_EQ(*get_ledger_account(db(), kCompany, "0101"), std::nullopt);

  auto dup = insert_ledger_account(db(), a);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, DomainError::Kind::Storage);
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos);

  // Backdated so that the update has to move updated_at for the check below to pass.
  exec("UPDATE ledger_accounts SET updated_at = '2000-01-01 00:00:00' WHERE id = '0100'");
  // Category and the last field are now empty. The full comparison after the update shows that old
  // values are cleared, not kept.
  LedgerAccount changed{"default", "0100", "Inventaris kantoor", AccountType::ProfitLoss, {}, {}};
  ASSERT_TRUE(update_ledger_account(db(), changed));
  EXPECT_EQ(*get_ledger_account(db(), kCompany, "0100"), changed);
  EXPECT_NE(text("SELECT updated_at FROM ledger_accounts WHERE id = '0100'"),
            "2000-01-01 00:00:00");
  // Unlike update_journal, updating an unknown account succeeds and changes nothing. A caller that
  // must know whether the account is there has to ask ledger_account_exists.
  EXPECT_TRUE(update_ledger_account(db(), {"default", "7777", "x", AccountType::Balance, {}, {}}));
  EXPECT_FALSE(*ledger_account_exists(db(), kCompany, "7777"));

  auto orphan = insert_ledger_account(db(), {"nobody", "1", "x", AccountType::Balance, {}, {}});
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().message.find("company_id does not reference an existing company"),
            std::string::npos);
}

TEST_F(LedgerAccountsRepoTest, DeleteGuard) {
  // The fixture's booking names 8000 once; two more lines make three.
  ASSERT_TRUE(journal::create_transaction(
      db(), booking("MEM", "2024-04-01", "x", {{"8000", "5", D}, {"8000", "5", C}})));
  // This guard counts lines where the journal guard counts transactions, so both lines of the one
  // new booking add to the number.
  auto refused = delete_ledger_account(db(), kCompany, "8000");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Validation error: Cannot delete account '8000': 3 transaction lines reference it");
  EXPECT_TRUE(*ledger_account_exists(db(), kCompany, "8000"));
  // The refusal must not leave a transaction open, as the deletes below use the same connection.
  EXPECT_FALSE(db().in_transaction());

  ASSERT_TRUE(delete_ledger_account(db(), kCompany, "4300"));
  EXPECT_FALSE(*ledger_account_exists(db(), kCompany, "4300"));
  // Deleting an unknown account is a success, whereas delete_journal reports NotFound.
  EXPECT_TRUE(delete_ledger_account(db(), kCompany, "nope"));

  // Lines of another company do not count.
  add_company("other", "Other");
  ASSERT_TRUE(
      insert_ledger_account(db(), {"other", "8000", "Omzet", AccountType::ProfitLoss, {}, {}}));
  EXPECT_TRUE(delete_ledger_account(db(), "other", "8000"));
}

TEST_F(LedgerAccountsRepoTest, AccountTotals) {
  // Books the lines and returns the new transaction's id, or 0 after recording a failure. It uses
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  auto in_period = [&](const char* day, std::initializer_list<testing::LineSpec> lines) {
    auto id = journal::create_transaction(db(), booking("MEM", day, "x", lines));
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : 0;
  };
  in_period("2024-01-10", {{"1100", "100.00", D}, {"8000", "100.00", C}});
  in_period("2024-05-10", {{"1100", "50", D}, {"8000", "50", C}});
  const std::int64_t held = in_period("2024-02-10", {{"1100", "7", D}, {"8000", "7", C}});
  // A transaction that is not posted stays out of the totals; with it, the credit on 8000 would be
  // 1166.20.
  exec("UPDATE transactions SET is_posted = 0 WHERE company_id = 'default' AND id = ?1", {held});
  // A foreign-currency line counts at its base amount.
  auto usd = booking("MEM", "2024-02-11", "usd", {{"1100", "10.00", D}, {"8000", "10.00", C}});
  usd.currency = "USD";
  // Both lines get the same base amount, so the booking balances in base currency as well. Adding
  // the 10.00 instead of the 9.20 would make the year's credit 1160.00.
  usd.lines[0].base_amount = testing::dec("9.20");
  usd.lines[1].base_amount = testing::dec("9.20");
  ASSERT_TRUE(journal::create_transaction(db(), usd));
  in_period("2023-12-10", {{"1100", "1000", D}, {"8000", "1000", C}});  // other fiscal year

  auto omzet = get_account_balance(db(), kCompany, "8000", 2024, std::nullopt);
  ASSERT_TRUE(omzet) << omzet.error().display();
  EXPECT_EQ(omzet->description, "Omzet");
  EXPECT_EQ(omzet->account_type, AccountType::ProfitLoss);
  EXPECT_EQ(omzet->debit.to_string(), "0");
  EXPECT_EQ(omzet->credit.to_string(), "1159.20");  // 1000.00 fixture + 100.00 + 50 + 9.20
  // Balance is debit minus credit, 0 - 1159.20, so an account with more credit than debit comes
  // out negative.
  EXPECT_EQ(omzet->balance.to_string(), "-1159.20");

  // The last argument is an upper bound, not a single period: January's 100.00 and February's 9.20
  // count, May's 50 does not. Passing nullopt, as above, takes the whole year.
  auto bank_q1 = get_account_balance(db(), kCompany, "1100", 2024, 3);
  ASSERT_TRUE(bank_q1);
  EXPECT_EQ(bank_q1->debit.to_string(), "109.20");
  EXPECT_EQ(bank_q1->credit.to_string(), "0");
  EXPECT_EQ(bank_q1->balance.to_string(), "109.20");

  // An existing account without lines gives zeros, while the unknown account below is an error.
  auto none = get_account_balance(db(), kCompany, "4300", 2024, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->debit.is_zero() && none->credit.is_zero() && none->balance.is_zero());

  auto unknown = get_account_balance(db(), kCompany, "9999", 2024, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Not found: LedgerAccount with id '9999'");

  // Damage is reported, not counted as zero.
  exec(
      "UPDATE transaction_lines SET amount = 'x' WHERE account_id = '1100' AND "
      "transaction_id = (SELECT MIN(id) FROM transactions WHERE fiscal_year = 2024 AND "
      "description = 'x')");
  // The damaged line is the 100.00 of 10 January. Skipping it would give a plausible but wrong
  // debit of 59.20, so the whole call fails instead.
  auto damaged = get_account_balance(db(), kCompany, "1100", 2024, std::nullopt);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message, "Invalid amount in DB: Invalid decimal: unknown character");
}

}  // namespace
}  // namespace tallvane::storage
