// The change of a company's fiscal start month against what it stores: a
// closed year or a booking dated by the old calendar refuses it, nothing
// written; a year that already followed neither calendar is left as it is;
// an empty year is made anew.
#include "companies/fiscal_start_month.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/periods_repo.hpp"
#include "storage/settings.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::companies {
namespace {

// One company without a stored start month, so its years begin in January until a test says
// otherwise.
class FiscalStartMonthTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("acme", "Acme");
  }

  // Writes the row directly, so a test can pick any date, year and period, even a year without
  // periods. Mind the order: the period is bound as ?2 and the year as ?3, the reverse of the
  // parameters.
  void stored_booking(std::int64_t id, const std::string& date, std::int64_t year,
                      std::int64_t period) {
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) VALUES ('acme', ?1, 'MEMO', 'b', ?2, ?3, ?4)",
        {id, period, year, date});
  }

  // Returns the setting's text and not a number, so "+4" and "04" can be told apart; "1" stands in
  // when nothing is stored.
  std::string start_month() {
    return storage::setting_get(db(), "acme", "fiscal_year_start_month", "1");
  }
  // The first day of period 1 shows which calendar a stored year was laid out by.
  std::string first_day(int year) {
    return text(
        "SELECT start_date FROM fiscal_periods WHERE company_id = 'acme' AND fiscal_year = ?1 "
        "AND period_number = 1",
        {std::int64_t{year}});
  }
};

TEST_F(FiscalStartMonthTest, AClosedYearOrABookingOfTheOldCalendarRefusesTheChange) {
  struct Case {
    const char* what;
    bool closed_2024;
    const char* booked_date;  // nullptr: none
    std::int64_t booked_year;
    std::int64_t booked_period;
    const char* years;
  };
  // Each case has one reason to refuse. In the second only 2023 is named, although 2024 has
  // periods too: an open year without bookings does not stand in the way. The third books in
  // period 0, on the first day of the year.
  for (const Case& c : std::vector<Case>{
           {"a closed period of an empty year", true, nullptr, 0, 0, "2024"},
           {"a booking in a year without periods", false, "2023-05-10", 2023, 5, "2023"},
           {"the opening of a year", false, "2024-01-01", 2024, 0, "2024"},
       }) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left; otherwise the closed period 7 of the first case would
    // still count in the second, and booking id 1 could not be used afresh.
    exec("DELETE FROM fiscal_periods WHERE company_id = 'acme'");
    exec("DELETE FROM transactions WHERE company_id = 'acme'");
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "acme", 2024));
    if (c.closed_2024) {
      ASSERT_TRUE(storage::close_fiscal_period(db(), "acme", 2024, 7));
    }
    if (c.booked_date != nullptr) stored_booking(1, c.booked_date, c.booked_year, c.booked_period);

    auto refused = save_fiscal_start_month(db(), "acme", "4", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              std::string("error.settings.fiscal_years_in_use|company_id=acme&years=") + c.years +
                  "&start_month=4");
    // Setting and periods must both be as before: a refusal that had already moved one of them
    // would leave the two disagreeing.
    EXPECT_EQ(start_month(), "1");
    EXPECT_EQ(first_day(2024), "2024-01-01");
  }
}

TEST_F(FiscalStartMonthTest, AYearOfNeitherCalendarStaysAndAnEmptyYearIsMadeAnew) {
  // 2022 was made when the year began in July and booked so.
  ASSERT_TRUE(storage::setting_put(db(), "acme", "fiscal_year_start_month", "7", std::nullopt));
  ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "acme", 2022));
  // August is period 2 when the year begins in July. It would be period 8 from January and 5 from
  // April, so the booking fits neither the old nor the new calendar of the change below.
  stored_booking(1, "2022-08-01", 2022, 2);
  // The setting is put back directly, without the change under test, so 2022 keeps its July
  // periods while 2025 is then made from January.
  ASSERT_TRUE(storage::setting_put(db(), "acme", "fiscal_year_start_month", "1", std::nullopt));
  ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "acme", 2025));

  // A sign is accepted: "+4" is read as April and stored as written.
  auto saved = save_fiscal_start_month(db(), "acme", "+4", std::string("Boekjaar vanaf april"));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(start_month(), "+4");
  EXPECT_EQ(first_day(2022), "2022-07-01");
  EXPECT_EQ(first_day(2025), "2025-04-01");
  // Still twelve periods, so the January ones were replaced and not added to.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'acme' AND "
                  "fiscal_year = 2025"),
            12);
  EXPECT_EQ(text("SELECT end_date FROM fiscal_periods WHERE company_id = 'acme' AND fiscal_year "
                 "= 2025 AND period_number = 12"),
            "2026-03-31");
  // The same month written otherwise changes nothing and is saved.
  EXPECT_TRUE(save_fiscal_start_month(db(), "acme", "04", std::nullopt));
  EXPECT_EQ(start_month(), "04");
}

}  // namespace
}  // namespace tallvane::companies
