// The year-end close's reading of stored amounts.
#include <gtest/gtest.h>

#include <string_view>

#include "companies/year_end_close.hpp"

namespace tallvane::companies {
namespace {

TEST(StoredSignedAmount, ReadsOrRefusesNeverZero) {
  struct Case {
    std::string_view side;
    std::string_view amount;
    std::string_view expected;  // the signed amount, or the error's display form
  } cases[] = {
      {"Debit", "12.50", "12.50"},
      {"Credit", " 7 ", "-7"},
      {"Debit", "veel", "Storage error: Invalid amount in DB: 'veel'"},
      {"Credit", "", "Storage error: Invalid amount in DB: ''"},
      {"debit", "1", "Storage error: Invalid debit_credit: 'debit'"},
  };
  for (const Case& c : cases) {
    auto r = stored_signed_amount(c.side, c.amount);
    EXPECT_EQ(r ? r->to_string() : r.error().display(), c.expected) << c.side << c.amount;
  }
}

}  // namespace
}  // namespace tallvane::companies
