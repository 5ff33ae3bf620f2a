// The year-end checklist's VAT step over a real database: the returns are
// calendar quarters or months, so a fiscal year is done when every calendar
// quarter (monthly filer: month) overlapping its days is filed, whatever
// month it starts in; a calendar year's are its four quarters or twelve
// months. The figures count the quarterly and monthly marks overlapping it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "companies/year_end_checklist.hpp"
#include "support/ledger_fixture.hpp"
#include "vat/return_status.hpp"

namespace tallvane::companies {
namespace {

using VatStepMark = std::tuple<std::int32_t, const char*, std::int64_t>;  // year, type, number

// Marks of `type` numbered `from` to `to` in `year`.
std::vector<VatStepMark> vat_marks(std::int32_t year, const char* type, std::int64_t from,
                                   std::int64_t to) {
  std::vector<VatStepMark> marks;
  for (std::int64_t n = from; n <= to; ++n) marks.emplace_back(year, type, n);
  return marks;
}

std::vector<VatStepMark> joined_marks(std::vector<std::vector<VatStepMark>> parts) {
  std::vector<VatStepMark> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct VatStepCase {
  const char* name;
  const char* start_month;
  std::int32_t fiscal_year;
  std::vector<VatStepMark> marks;
  bool filed;
  std::int64_t quarters;
  std::int64_t months;
};

class YearEndVatReturnsTest : public testing::LedgerDbTest {};

TEST_F(YearEndVatReturnsTest, EveryOverlappingCalendarReturnFiledPassesTheStep) {
  // The year from May 2025 runs to April 2026: it overlaps 2025 Q2 to 2026 Q2.
  const std::vector<VatStepCase> cases = {
      {"may: five quarters", "5", 2025,
       joined_marks({vat_marks(2025, "quarter", 2, 4), vat_marks(2026, "quarter", 1, 2)}), true, 5,
       0},
      {"may: the last quarter missing", "5", 2025,
       joined_marks({vat_marks(2025, "quarter", 2, 4), vat_marks(2026, "quarter", 1, 1)}), false, 4,
       0},
      {"may: the first quarter missing", "5", 2025,
       joined_marks({vat_marks(2025, "quarter", 3, 4), vat_marks(2026, "quarter", 1, 2)}), false, 4,
       0},
      {"may: quarters outside the year count nothing", "5", 2025,
       joined_marks({vat_marks(2025, "quarter", 1, 4), vat_marks(2026, "quarter", 1, 3)}), true, 5,
       0},
      {"may: a monthly filer's twelve months", "5", 2025,
       joined_marks({vat_marks(2025, "month", 5, 12), vat_marks(2026, "month", 1, 4)}), true, 0,
       12},
      {"may: a monthly filer's April missing", "5", 2025,
       joined_marks({vat_marks(2025, "month", 5, 12), vat_marks(2026, "month", 1, 3)}), false, 0,
       11},
      {"may: quarterly, then monthly from October", "5", 2025,
       joined_marks({vat_marks(2025, "quarter", 2, 3), vat_marks(2025, "month", 10, 12),
                     vat_marks(2026, "month", 1, 4)}),
       true, 2, 7},
      {"calendar: four quarters", "1", 2025, vat_marks(2025, "quarter", 1, 4), true, 4, 0},
      {"calendar: three quarters", "1", 2025, vat_marks(2025, "quarter", 1, 3), false, 3, 0},
      {"calendar: twelve months", "1", 2025, vat_marks(2025, "month", 1, 12), true, 0, 12},
      {"calendar: three quarters and the fourth's months", "1", 2025,
       joined_marks({vat_marks(2025, "quarter", 1, 3), vat_marks(2025, "month", 10, 12)}), true, 3,
       3},
      {"calendar: three quarters and eleven months", "1", 2025,
       joined_marks({vat_marks(2025, "quarter", 1, 3), vat_marks(2025, "month", 1, 11)}), false, 3,
       11},
      {"calendar: the yearly return", "1", 2025, vat_marks(2025, "year", 1, 1), true, 0, 0},
      {"calendar: nothing filed", "1", 2025, {}, false, 0, 0},
  };
  add_company("firma", "Firma BV");
  for (const VatStepCase& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM vat_return_status");
    exec(
        "INSERT OR REPLACE INTO settings (company_id, key, value) "
        "VALUES ('firma', 'fiscal_year_start_month', ?1)",
        {std::string(c.start_month)});
    for (const auto& [year, type, number] : c.marks) {
      ASSERT_TRUE(
          vat::mark_return_filed(db(), "firma", {year, type, number}, std::nullopt, std::nullopt));
    }
    const ChecklistFigures f = load_checklist_figures(db(), "firma", c.fiscal_year);
    EXPECT_EQ(f.vat_returns_filed, c.filed);
    EXPECT_EQ(f.quarters_filed, c.quarters);
    EXPECT_EQ(f.months_filed, c.months);
  }
}

}  // namespace
}  // namespace tallvane::companies
