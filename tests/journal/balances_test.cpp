// Balance folds over selected rows, and the strict trial balance over the ledger.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "journal/balances.hpp"
#include "journal/journal_service.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::journal {
namespace {

using storage::DebitCredit;
using storage::Null;
using storage::Row;
using storage::Value;
using testing::booking;
using testing::kCompany;

Row row(std::string account, std::string side, Value amt, std::int64_t year = 2024) {
  auto names = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{"account_id", "debit_credit", "amt", "fiscal_year"});
  return Row(names, {std::move(account), std::move(side), std::move(amt), year});
}

std::map<std::string, std::string> texts(const AccountBalances& b) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : b) out[k] = v.to_string();
  return out;
}

TEST(ParseDecimalOrZero, Texts) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  for (const Case& c : {Case{"", "0"}, Case{" 12.50 ", "12.50"}, Case{"\t-3\n", "-3"},
                        Case{"abc", "0"}, Case{"   ", "0"}, Case{"1,5", "0"}, Case{"7", "7"}}) {
    EXPECT_EQ(parse_decimal_or_zero(c.text).to_string(), c.expected) << '"' << c.text << '"';
  }
}

TEST(FoldAccountBalances, DebitMinusCreditPerAccount) {
  const auto b = fold_account_balances({row("A", "Debit", std::string("100.00")),
                                        row("A", "Credit", std::string("30.5")),
                                        row("B", "Credit", std::string("7"))});
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(texts(*b), (std::map<std::string, std::string>{{"A", "69.50"}, {"B", "-7"}}));
}

TEST(FoldAccountBalances, AccountWithoutLinesAppearsAtZero) {
  const auto b = fold_account_balances({row("N", "", Null{}), row("I", "Debit", std::int64_t{12}),
                                        row("W", "Credit", std::string(" 12.50 "))});
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(texts(*b),
            (std::map<std::string, std::string>{{"N", "0"}, {"I", "12"}, {"W", "-12.50"}}));
}

TEST(FoldAccountBalances, UnreadableAmountOrSideIsAStorageError) {
  struct Case {
    Row bad;
    std::string_view message;
  };
  const Case cases[] = {
      {row("A", "debit", std::string("5")), "Invalid debit_credit for account A: 'debit'"},
      {row("D", "", std::string("5")), "Invalid debit_credit for account D: ''"},
      {row("E", "Debit", std::string("")), "Invalid amount in DB for account E: ''"},
      {row("S", "Credit", std::string("  ")), "Invalid amount in DB for account S: '  '"},
      {row("X", "Debit", std::string("n/a")), "Invalid amount in DB for account X: 'n/a'"},
      {row("B", "Debit", storage::Blob{}), "Invalid amount in DB for account B: ''"},
  };
  for (const Case& c : cases) {
    const std::vector<Row> rows{row("OK", "Debit", std::string("1")), c.bad};
    const std::string expected = "Storage error: " + std::string(c.message);
    auto flat = fold_account_balances(rows);
    ASSERT_FALSE(flat) << c.message;
    EXPECT_EQ(flat.error().display(), expected);
    auto yearly = fold_account_year_balances(rows);
    ASSERT_FALSE(yearly) << c.message;
    EXPECT_EQ(yearly.error().display(), expected);
  }
}

TEST(FoldAccountYearBalances, SameAccountInTwoYears) {
  const auto b = fold_account_year_balances({row("8000", "Credit", std::string("10"), 2023),
                                             row("8000", "Credit", std::string("4"), 2024),
                                             row("8000", "Debit", std::string("1.5"), 2024)});
  ASSERT_TRUE(b) << b.error().display();
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ(b->at(AccountYear{"8000", 2023}).to_string(), "-10");
  EXPECT_EQ(b->at(AccountYear{"8000", 2024}).to_string(), "-2.5");
}

class TrialBalanceTest : public testing::LedgerTest {};

TEST_F(TrialBalanceTest, TotalsPerAccountOfPostedLines) {
  ASSERT_TRUE(
      create_transaction(db(), booking("BANK", "2024-04-02", "Betaling Jansen",
                                       {{"1100", "1210.00", DebitCredit::Debit},
                                        {"1300", "1210.00", DebitCredit::Credit, "DEB001"}})));
  auto held = create_transaction(
      db(), booking("MEM", "2024-05-01", "wacht",
                    {{"4300", "9", DebitCredit::Debit}, {"1100", "9", DebitCredit::Credit}}));
  ASSERT_TRUE(held);
  exec("UPDATE transactions SET is_posted = 0 WHERE id = ?1", {*held});
  ASSERT_TRUE(create_transaction(
      db(), booking("MEM", "2023-05-01", "vorig jaar",
                    {{"4300", "9", DebitCredit::Debit}, {"1100", "9", DebitCredit::Credit}})));

  auto tb = trial_balance(db(), kCompany, 2024);
  ASSERT_TRUE(tb) << tb.error().display();
  std::vector<std::string> lines;
  for (const TrialBalanceLine& l : *tb) {
    lines.push_back(l.account_id + " " + l.debit.to_string() + " " + l.credit.to_string() + " " +
                    l.balance.to_string());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"1100 1210.00 0 1210.00", "1300 1210.00 1210.00 0.00",
                                             "1520 0 210.00 -210.00", "8000 0 1000.00 -1000.00"}));

  exec("UPDATE transaction_lines SET amount = 'veel' WHERE account_id = '8000'");
  auto damaged = trial_balance(db(), kCompany, 2024);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().display(),
            "Storage error: Invalid amount in DB: Invalid decimal: unknown character");
}

}  // namespace
}  // namespace tallvane::journal
