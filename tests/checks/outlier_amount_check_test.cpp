// The outlier-amount check on a real database: a line ten times or a tenth of
// the upper median of its relation's amounts on the same account and side in
// the 365 days before the booking, with the suggestion rounded half to even.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "booking_check_fixture.hpp"
#include "checks/outlier_amount.hpp"

namespace tallvane::checks::testing {
namespace {

using tallvane::testing::booking;
using tallvane::testing::C;
using tallvane::testing::D;

constexpr const char* kOutlierDay = "2024-06-15";

// One amount of the relation's history on 4300: its side and how many days
// before the checked booking it lies.
struct PastAmount {
  std::string amount;
  std::int64_t days_before = 30;
  storage::DebitCredit side = storage::DebitCredit::Debit;
};

std::vector<PastAmount> same_amounts(const std::string& amount, int n) {
  std::vector<PastAmount> out;
  for (int i = 0; i < n; ++i) out.push_back({amount, 10 + i});
  return out;
}

class OutlierAmountCheckTest : public BookingCheckTest {
 protected:
  // Stores the amount on 4300 for DEB001 against 1600 (the amount as stored
  // text, zero included).
  void store_past(const PastAmount& past) {
    const bool debit = past.side == storage::DebitCredit::Debit;
    const std::int64_t id = store(booking(
        "MEM", shifted(kOutlierDay, -past.days_before), "Eerder",
        {{"4300", "1.00", past.side, std::string("DEB001")}, {"1600", "1.00", debit ? C : D}}));
    exec(
        "UPDATE transaction_lines SET amount = ?1 WHERE company_id = 'default' AND "
        "transaction_id = ?2",
        {past.amount, id});
  }
};

TEST_F(OutlierAmountCheckTest, TenTimesOrATenthOfTheUpperMedianWarns) {
  struct Case {
    std::vector<PastAmount> history;
    std::string amount;
    std::string expected;  // "" for none, else "key median samples suggested"
  } cases[] = {
      {same_amounts("100", 5), "1000", "too_high 100 5 100"},
      {same_amounts("100", 5), "10", "too_low 100 5 100"},
      {same_amounts("100", 5), "999.99", ""},
      {same_amounts("100", 5), "10.01", ""},
      {same_amounts("100", 4), "100000", ""},
      {{{"100"}, {"100"}, {"100"}, {"100"}, {"0"}, {"0.00"}}, "100000", ""},
      {{{"10"}, {"20"}, {"30"}, {"40"}, {"50"}, {"60"}}, "400", "too_high 40 6 40"},
      {{{"10"}, {"20"}, {"30"}, {"40"}, {"50"}, {"60"}}, "350", ""},  // not the mean 35
      {same_amounts("200", 5), "12.345", "too_low 200 5 123.45"},
      {same_amounts("200", 5), "2345.25", "too_high 200 5 234.52"},  // half to even
      {same_amounts("45.00", 5), "450.00", "too_high 45.00 5 45.00"},
      {same_amounts("45.00", 5), "4.50", "too_low 45.00 5 45.00"},
      // Another side, the booking's own day and day 366 are not history.
      {{{"100"}, {"100"}, {"100"}, {"100"}, {"100", 3, C}}, "1000", ""},
      {{{"100"}, {"100"}, {"100"}, {"100"}, {"100", 0}}, "1000", ""},
      {{{"100"}, {"100"}, {"100"}, {"100"}, {"100", 366}}, "1000", ""},
      {{{"100"}, {"100"}, {"100"}, {"100"}, {"100", 365}}, "1000", "too_high 100 5 100"},
      // Equal values of another notation keep their date order.
      {{{"1500", 50}, {"1500.00", 40}, {"1500.0", 30}, {"1500.000", 20}, {"1500.0000", 10}},
       "150000",
       "too_high 1500.0 5 15000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount + " against " + std::to_string(c.history.size()) + " amounts");
    exec("DELETE FROM transactions WHERE company_id = 'default' AND description = 'Eerder'");
    for (const PastAmount& past : c.history) store_past(past);
    const storage::Transaction checked =
        booking("MEM", kOutlierDay, "Nu",
                {{"4300", c.amount, D, std::string("DEB001")}, {"1600", c.amount, C}});
    const check_json found = run(OutlierAmountCheck(), checked);
    if (c.expected.empty()) {
      EXPECT_EQ(found, check_json::array());
      continue;
    }
    ASSERT_EQ(found.size(), 1U) << found.dump();
    const check_json& p = found[0]["params"];
    EXPECT_EQ(found[0]["message_key"].get<std::string>().substr(21) + " " +
                  p["median"].get<std::string>() + " " + std::to_string(p["samples"].get<int>()) +
                  " " + p["suggested_amount"].get<std::string>(),
              c.expected);
  }
}

TEST_F(OutlierAmountCheckTest, EachLineWithARelationIsCheckedInLineOrder) {
  for (const PastAmount& past : same_amounts("100", 5)) store_past(past);
  for (const PastAmount& past : same_amounts("100", 5)) store_past({"5000", past.days_before, C});
  // Line 2 has no relation and line 3 no amount: neither is checked; line 4
  // is measured against the Credit history.
  const storage::Transaction checked = booking("MEM", kOutlierDay, "Nu",
                                               {{"4300", "1000.00", D, std::string("DEB001")},
                                                {"4300", "1000.00", D},
                                                {"4300", "0.00", D, std::string("DEB001")},
                                                {"4300", "500", C, std::string("DEB001")},
                                                {"1600", "1500.00", C}});
  EXPECT_EQ(run(OutlierAmountCheck(), checked).dump(),
            R"([{"check_name":"outlier_amount","severity":"warning","message_key":)"
            R"("check.outlier_amount.too_high","params":{"account_id":"4300","relation_id":)"
            R"("DEB001","amount":"1000.00","median":"100","samples":5,"suggested_amount":)"
            R"("100.00"}},{"check_name":"outlier_amount","severity":"warning","message_key":)"
            R"("check.outlier_amount.too_low","params":{"account_id":"4300","relation_id":)"
            R"("DEB001","amount":"500","median":"5000","samples":5,"suggested_amount":"5000"}}])");
}

}  // namespace
}  // namespace tallvane::checks::testing
