// The totals builder finds each line's account among the listed ones, by
// short ids packed into a word and by longer ids in a map alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "totals_of_lines.hpp"

namespace tallvane::reports {
namespace {

TEST(AccountTotalsBuilder, FindsEveryListedIdWhateverItsLengthAndNoOther) {
  // Ids around the 8-byte boundary, one that only differs by a trailing NUL
  // byte, the empty id, and enough accounts to make places collide.
  std::vector<std::string> ids = {"",          "1",         "1000",     "12345678",
                                  "123456789", "8000.10.3", "abcdefgh", std::string("1000\0", 5)};
  for (int i = 0; i < 500; ++i) ids.push_back(std::to_string(4000 + i * 7));
  std::vector<ReportAccount> accounts;
  for (const std::string& id : ids) accounts.push_back({id, "x", "Balance", std::nullopt});
  AccountTotalsBuilder builder(accounts);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(ids[i]));
    EXPECT_EQ(builder.slot_of(ids[i]), i);
  }
  for (const std::string& unknown :
       {std::string("10000"), std::string("1234567"), std::string("1234567890"),
        std::string("4001"), std::string("\0", 1), std::string("abcdefgH")}) {
    SCOPED_TRACE(::testing::PrintToString(unknown));
    EXPECT_EQ(builder.slot_of(unknown), AccountTotalsBuilder::kNotListed);
  }
}

TEST(AccountTotalsBuilder, AddsLinesToTheirAccountsOnly) {
  const auto out = totals({{"1000", "Kas", "Balance", std::nullopt},
                           {"800000001", "Omzet", "ProfitLoss", std::nullopt}},
                          {{"1000", Side::Debit, "10.50"},
                           {"800000001", Side::Credit, "10.50"},
                           {"1000", Side::Credit, "0.25"},
                           {"9999", Side::Debit, "99"}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].balance, d("10.25"));
  EXPECT_EQ(out[1].credit, d("10.50"));
  EXPECT_EQ(out[1].balance, d("-10.50"));
}

// A total beyond the decimal range is refused with the account named, never
// an exception out of the report and never a rounded figure.
TEST(AccountTotalsBuilder, RefusesTotalsBeyondTheDecimalRange) {
  const core::Decimal max = core::Decimal::max();
  {
    AccountTotalsBuilder builder({{"1000", "Kas", "Balance", std::nullopt}});
    EXPECT_TRUE(builder.add_line("1000", Side::Debit, max));
    EXPECT_FALSE(builder.add_line("1000", Side::Debit, d("1")));
    // A line of an account outside the chart never fails.
    EXPECT_TRUE(builder.add_line("9999", Side::Debit, max));
    auto out = std::move(builder).finish();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->at(0).debit, max);
  }
  {
    // Debit and credit each in range, their difference not.
    AccountTotalsBuilder builder({{"1000", "Kas", "Balance", std::nullopt}});
    EXPECT_TRUE(builder.add_line("1000", Side::Debit, max));
    EXPECT_TRUE(builder.add_line("1000", Side::Credit, -max));
    auto out = std::move(builder).finish();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "amount out of range on account '1000'");
  }
}

}  // namespace
}  // namespace tallvane::reports
