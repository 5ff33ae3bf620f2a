// Fiscal periods: generation from the start month, the settings fallback,
// idempotence, reads, counts and closing.
#include <gtest/gtest.h>

#include "storage/periods_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::storage {
namespace {

using testing::kCompany;

// Adds to the ledger fixture a writer for the start-month setting and a reader that flattens a
// year's periods to text, so tests can compare dates as plain strings.
class PeriodsRepoTest : public testing::LedgerDbTest {
 protected:
  // The value goes in as raw text, so a test can store months that are out of range or no number
  // at all. A row it conflicts with is replaced, which lets one test change the month halfway.
  void set_start_month(std::string_view company, std::string_view value) {
    exec(
        "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES (?1, "
        "'fiscal_year_start_month', ?2)",
        {std::string(company), std::string(value)});
  }
  // "start..end" of every period of the year, in period order.
  std::vector<std::string> spans(std::string_view company, std::int32_t year) {
    // A failed read is recorded with EXPECT and gives an empty list, because ASSERT cannot be used
    // in a function that returns a value. Code that indexes the result has to check its size
    // first.
    auto periods = list_fiscal_periods(db(), company, year);
    EXPECT_TRUE(periods) << periods.error().display();
    std::vector<std::string> out;
    if (!periods) return out;
    for (const FiscalPeriod& p : *periods) {
      out.push_back(p.start_date.to_string() + ".." + p.end_date.to_string());
    }
    return out;
  }
};

TEST(StartMonth, SettingTexts) {
  struct Case {
    std::string_view text;
    std::uint32_t month;
  };
  // Numbers are clamped to 1..12, so "0" gives 1 and "13" gives 12. Text that is not entirely a
  // number, spaces included, gives January. "99999999999" does not fit 32 bits and counts as
  // unreadable, so it gives 1 and not 12.
  for (const Case& c : {Case{"1", 1}, Case{"01", 1}, Case{"+1", 1}, Case{"4", 4}, Case{"12", 12},
                        Case{"0", 1}, Case{"13", 12}, Case{"99", 12}, Case{" 4", 1}, Case{"4 ", 1},
                        Case{"-4", 1}, Case{"four", 1}, Case{"", 1}, Case{"+", 1}, Case{"++4", 1},
                        Case{"4.0", 1}, Case{"99999999999", 1}}) {
    EXPECT_EQ(parse_start_month(c.text), c.month) << '"' << c.text << '"';
  }
}

TEST_F(PeriodsRepoTest, StartMonthsShapeTheYear) {
  struct Case {
    std::string_view setting;
    std::int32_t year;
    std::vector<std::pair<int, std::string>> expected;  // period -> "start..end"
  };
  // The fiscal year is named after the calendar year in which period 1 starts. With start month 4,
  // period 10 falls in month 4 + 10 - 1 = 13, which is January of the next year. The February rows
  // cover both 29 and 28 days.
  const Case cases[] = {
      {"1",
       2024,
       {{1, "2024-01-01..2024-01-31"},
        {2, "2024-02-01..2024-02-29"},
        {12, "2024-12-01..2024-12-31"}}},
      {"2",
       2023,
       {{1, "2023-02-01..2023-02-28"},
        {11, "2023-12-01..2023-12-31"},
        {12, "2024-01-01..2024-01-31"}}},
      {"4",
       2024,
       {{1, "2024-04-01..2024-04-30"},
        {2, "2024-05-01..2024-05-31"},
        {9, "2024-12-01..2024-12-31"},
        {10, "2025-01-01..2025-01-31"},
        {11, "2025-02-01..2025-02-28"},
        {12, "2025-03-01..2025-03-31"}}},
      {"13", 2024, {{1, "2024-12-01..2024-12-31"}, {12, "2025-11-01..2025-11-30"}}},
      {"0", 2024, {{1, "2024-01-01..2024-01-31"}, {12, "2024-12-01..2024-12-31"}}},
      {"april", 2024, {{1, "2024-01-01..2024-01-31"}}},
  };
  std::int32_t company_nr = 0;
  for (const Case& c : cases) {
    // A company per case, so each makes its year afresh.
    const std::string company = "c" + std::to_string(++company_nr);
    add_company(company, company);
    set_start_month(company, c.setting);
    ASSERT_TRUE(ensure_fiscal_periods(db(), company, c.year));
    const auto got = spans(company, c.year);
    // Has to stop the test on failure, since the loop below indexes by period number without a
    // check of its own.
    ASSERT_EQ(got.size(), 12u) << c.setting;
    for (const auto& [period, span] : c.expected) {
      EXPECT_EQ(got[static_cast<std::size_t>(period - 1)], span)
          << "start month " << c.setting << " period " << period;
    }
  }
}

TEST_F(PeriodsRepoTest, SettingFallsBackToDefaultCompanyThenToJanuary) {
  add_company("bv", "BV");
  // No setting anywhere: January.
  ASSERT_TRUE(ensure_fiscal_periods(db(), "bv", 2024));
  EXPECT_EQ(spans("bv", 2024).front(), "2024-01-01..2024-01-31");
  // The default company's value counts for companies without their own.
  set_start_month(kCompany, "7");
  // Each step takes a new year, because years that already have periods keep them and would not
  // show the changed setting.
  ASSERT_TRUE(ensure_fiscal_periods(db(), "bv", 2025));
  EXPECT_EQ(spans("bv", 2025).front(), "2025-07-01..2025-07-31");
  // The company's own value wins.
  set_start_month("bv", "10");
  ASSERT_TRUE(ensure_fiscal_periods(db(), "bv", 2026));
  EXPECT_EQ(spans("bv", 2026).front(), "2026-10-01..2026-10-31");
}

TEST_F(PeriodsRepoTest, RowsDescriptionsAndIdempotence) {
  ASSERT_TRUE(ensure_fiscal_periods(db(), kCompany, 2024));
  auto p10 = get_fiscal_period(db(), kCompany, 2024, 10);
  // Two checks in one: the read succeeded, and it found a row.
  ASSERT_TRUE(p10 && *p10);
  EXPECT_EQ((*p10)->description, "Periode 10");
  EXPECT_EQ((*p10)->status, PeriodStatus::Open);
  EXPECT_EQ((*p10)->company_id, "default");

  // Closed before the second call, so that a rewrite of the period would show up as a status back
  // at Open.
  ASSERT_TRUE(close_fiscal_period(db(), kCompany, 2024, 3));
  set_start_month(kCompany, "4");  // a changed start month does not move existing periods
  ASSERT_TRUE(ensure_fiscal_periods(db(), kCompany, 2024));
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'default'"), 12);
  auto p3 = get_fiscal_period(db(), kCompany, 2024, 3);
  ASSERT_TRUE(p3 && *p3);
  EXPECT_EQ((*p3)->status, PeriodStatus::Closed);
  // With start month 4, period 3 would begin on 2024-06-01. The March date shows the first
  // generation still stands.
  EXPECT_EQ((*p3)->start_date.to_string(), "2024-03-01");
}

TEST_F(PeriodsRepoTest, YearsOutsideTheDateRangeAreRefusedWithoutWriting) {
  // Starting in February, the twelfth period of 9999 would fall in January 10000, beyond the date
  // range. Years 0 and -5 are refused for the year itself.
  set_start_month(kCompany, "2");
  for (std::int32_t year : {9999, 0, -5}) {
    auto r = ensure_fiscal_periods(db(), kCompany, year);
    ASSERT_FALSE(r) << year;
    EXPECT_EQ(r.error().kind, DomainError::Kind::Validation);
  }
  // Eleven periods of 9999 have valid dates, so zero rows shows that a refusal leaves no partial
  // year behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods"), 0);
  set_start_month(kCompany, "1");
  EXPECT_TRUE(ensure_fiscal_periods(db(), kCompany, 9999));
}

TEST_F(PeriodsRepoTest, ReadsCountsAndClosing) {
  // A missing period is a successful read holding an empty optional, not an error.
  EXPECT_EQ(*get_fiscal_period(db(), kCompany, 2030, 1), std::nullopt);
  EXPECT_EQ(*count_open_closed_periods(db(), kCompany, 2030),
            (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_TRUE(list_fiscal_periods(db(), kCompany, 2030)->empty());
  EXPECT_TRUE(close_fiscal_period(db(), kCompany, 2030, 5));  // missing: no error

  ASSERT_TRUE(ensure_fiscal_periods(db(), kCompany, 2023));
  ASSERT_TRUE(ensure_fiscal_periods(db(), kCompany, 2024));
  ASSERT_TRUE(close_fiscal_period(db(), kCompany, 2024, 1));
  ASSERT_TRUE(close_fiscal_period(db(), kCompany, 2024, 1));  // twice changes nothing
  ASSERT_TRUE(close_fiscal_period(db(), kCompany, 2024, 2));
  // The pair is open first, then closed: 12 periods less the two closed ones leaves 10.
  EXPECT_EQ(*count_open_closed_periods(db(), kCompany, 2024),
            (std::pair<std::int64_t, std::int64_t>{10, 2}));
  ASSERT_TRUE(close_fiscal_year_periods(db(), kCompany, 2023));
  EXPECT_EQ(*count_open_closed_periods(db(), kCompany, 2023),
            (std::pair<std::int64_t, std::int64_t>{0, 12}));
  // Counts across years: 12 from 2023 plus 2 from 2024.
  EXPECT_EQ(*count_closed_periods(db(), kCompany), 14);

  auto list = list_fiscal_periods(db(), kCompany, 2024);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 12u);
  for (std::size_t i = 0; i < list->size(); ++i) EXPECT_EQ((*list)[i].period_number, i + 1);
}

TEST_F(PeriodsRepoTest, UnknownCompanyIsRefusedByItsTrigger) {
  auto r = ensure_fiscal_periods(db(), "nobody", 2024);
  ASSERT_FALSE(r);
  // The refusal comes from the database, so its kind is Storage, where a year out of range gives
  // Validation.
  EXPECT_EQ(r.error().kind, DomainError::Kind::Storage);
  EXPECT_NE(r.error().message.find("company_id does not reference an existing company"),
            std::string::npos);
}

}  // namespace
}  // namespace tallvane::storage
