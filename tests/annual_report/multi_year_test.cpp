// Multi-year section balances over three booked years: balance-sheet
// sections at their year-end balances (as the balance sheet carries them),
// profit-and-loss sections at the year's movements, held bookings left out;
// the year list and the amount texts.
#include "annual_report/multi_year.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/journal_service.hpp"
#include "report_data/report_loader.hpp"
#include "storage/periods_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::annual_report {
namespace {

using testing::C;
using testing::D;
using testing::dec;
using testing::kCompany;

// Adds 2022 and 2023 to the ledger that the base SetUp leaves behind. The 2024 figures in the
// tests rest on that base: nothing here is booked in 2024, yet 1300 grows by 1210, 8000 by 1000
// and 1520 by 210 in that year.
class MultiYearTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    for (std::int32_t year : {2022, 2023}) {
      ASSERT_TRUE(storage::ensure_fiscal_periods(db(), kCompany, year));
    }
    // An invoice of 605 that the bank booking of 1 June settles in full, which leaves 1300 at 0
    // for 2022 while the revenue and the 105 on 1520 stay.
    book("VERK", "2022-05-10",
         {{"1300", "605.00", D}, {"8000", "500.00", C}, {"1520", "105.00", C}});
    book("BANK", "2022-06-01", {{"1100", "605.00", D}, {"1300", "605.00", C}});
    book("MEM", "2022-07-01", {{"4300", "100.00", D}, {"1100", "100.00", C}});
    book("BANK", "2023-02-01", {{"4300", "250.00", D}, {"1100", "250.00", C}});
    const std::int64_t held =
        book("VERK", "2023-03-01",
             {{"1300", "1210.00", D}, {"8000", "1000.00", C}, {"1520", "210.00", C}});
    // Taken back to unposted after creation. Were it counted, the 2023 revenue would be 1100
    // instead of 100 and the receivables 1331 instead of 121.
    exec("UPDATE transactions SET is_posted = 0 WHERE id = ?1", {held});
    book("VERK", "2023-04-01",
         {{"1300", "121.00", D}, {"8000", "100.00", C}, {"1520", "21.00", C}});

    // Stored in the opposite order of their sort_order, so the expected Liquide middelen before
    // Vorderingen shows that sort_order decides and not the order of insertion.
    section("balance_assets", 2, "Vorderingen", {"1300"});
    section("balance_assets", 1, "Liquide middelen", {"1100"});
    section("balance_liabilities", 0, "Kortlopende schulden", {"1520", "1600"});
    section("pl_revenue", 0, "Netto-omzet", {"8000"});
    // A calculated line has a formula and no accounts. It sits under pl_revenue, where the first
    // test expects Netto-omzet as the sole section.
    exec(
        "INSERT INTO annual_report_sections (company_id, parent, sort_order, label, calculated, "
        "calculated_formula) VALUES ('default', 'pl_revenue', 1, 'Brutomarge', 1, "
        "'pl_revenue - pl_cost_of_sales')");
    section("pl_expenses", 0, "Huisvesting", {"4300"});
    // A section without accounts stays in the answer with a zero for each year, unlike
    // pl_financial, which has no section here and so an empty list.
    section("pl_cost_of_sales", 0, "Inkoop", {});
    section("pl_tax", 0, "Vennootschapsbelasting", {});
  }

  // Creates one booking and returns its id. A failure is recorded with EXPECT, since the fatal
  // ASSERT macros need a void function; the caller then gets 0 and carries on.
  std::int64_t book(std::string_view journal, std::string_view day,
                    std::initializer_list<testing::LineSpec> lines) {
    auto id = journal::create_transaction(db(), testing::booking(journal, day, "boeking", lines));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(0);
  }

  void section(std::string_view parent, std::int64_t order, std::string_view label,
               std::vector<std::string> accounts) {
    exec(
        "INSERT INTO annual_report_sections (company_id, parent, sort_order, label) VALUES "
        "('default', ?1, ?2, ?3)",
        {std::string(parent), order, std::string(label)});
    // Read before the account rows go in, because those inserts change the last rowid.
    const std::int64_t id = db().last_insert_rowid();
    for (const std::string& a : accounts) {
      exec(
          "INSERT INTO annual_report_section_accounts (section_id, company_id, "
          "account_id) VALUES (?1, 'default', ?2)",
          {id, a});
    }
  }
};

// Section label -> values per year, by parent.
using SectionValues = std::map<std::string, std::vector<std::string>>;

TEST_F(MultiYearTest, ThreeYearsOfBalancesAndMovementsHeldBookingLeftOut) {
  auto got = multi_year_balances(db(), kCompany, multi_year_list(2024, 3));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->fiscal_years, (std::vector<std::int32_t>{2022, 2023, 2024}));
  // Later lines index the parents by fixed position, so a wrong count has to stop the test here.
  // pl_tax is not one of the six.
  ASSERT_EQ(got->parents.size(), 6u);

  struct Expected {
    std::string parent;
    std::vector<std::pair<std::string, std::vector<std::string>>> sections;
    std::vector<std::string> totals;
  };
  // Balance rows run on from year to year: 1100 is 605 - 100 = 505 in 2022, 505 - 250 = 255 in
  // 2023 and stays 255 in 2024. Result rows start afresh: 4300 is 100, 250 and then 0. Liabilities
  // and revenue, credit balances in the ledger, are expected as positive figures.
  const std::vector<Expected> expected = {
      {"balance_assets",
       {{"Liquide middelen", {"505", "255", "255"}}, {"Vorderingen", {"0", "121", "1331"}}},
       {"505", "376", "1586"}},
      {"balance_liabilities",
       {{"Kortlopende schulden", {"105", "126", "336"}}},
       {"105", "126", "336"}},
      {"pl_revenue", {{"Netto-omzet", {"500", "100", "1000"}}}, {"500", "100", "1000"}},
      {"pl_cost_of_sales", {{"Inkoop", {"0", "0", "0"}}}, {"0", "0", "0"}},
      {"pl_expenses", {{"Huisvesting", {"100", "250", "0"}}}, {"100", "250", "0"}},
      {"pl_financial", {}, {"0", "0", "0"}},
  };
  for (std::size_t p = 0; p < expected.size(); ++p) {
    const MultiYearParent& parent = got->parents[p];
    EXPECT_EQ(parent.parent, expected[p].parent);
    ASSERT_EQ(parent.sections.size(), expected[p].sections.size()) << parent.parent;
    for (std::size_t s = 0; s < parent.sections.size(); ++s) {
      EXPECT_EQ(parent.sections[s].label, expected[p].sections[s].first) << parent.parent;
      for (std::size_t y = 0; y < 3; ++y) {
        EXPECT_EQ(parent.sections[s].values[y], dec(expected[p].sections[s].second[y]))
            << parent.sections[s].label << ' ' << got->fiscal_years[y];
      }
    }
    for (std::size_t y = 0; y < 3; ++y) {
      EXPECT_EQ(parent.totals_per_year[y], dec(expected[p].totals[y])) << parent.parent << ' ' << y;
    }
  }

  // The same figures as the balance sheet (earlier years carried) and the
  // profit and loss account give per year for the mapped accounts.
  for (std::size_t y = 0; y < 3; ++y) {
    const std::int32_t year = got->fiscal_years[y];
    // Looking up an account the loader left out adds a default Decimal, and references to other
    // entries stay valid because std::map does not move its nodes.
    std::map<std::string, core::Decimal> balance;
    // Two reads share the map: balance accounts with earlier years carried, result accounts for
    // the year alone. An account has one type, so the second read overwrites nothing of the first.
    for (bool carry : {true, false}) {
      report_data::LineSelection sel;
      sel.fiscal_year = year;
      sel.account_type = carry ? "Balance" : "ProfitLoss";
      sel.carry_earlier_years = carry;
      auto totals = report_data::load_account_totals(db(), kCompany, sel);
      ASSERT_TRUE(totals) << totals.error().display();
      for (const auto& t : *totals) balance[t.account.id] = t.balance;
    }
    EXPECT_EQ(got->parents[0].totals_per_year[y], *balance["1100"].checked_add(balance["1300"]));
    // The loader gives debit minus credit, so 1520 comes out at -105 for 2022 and is negated to
    // match the section's 105. The same goes for revenue; assets and expenses need no change of
    // sign.
    EXPECT_EQ(got->parents[1].totals_per_year[y], -*balance["1520"].checked_add(balance["1600"]));
    EXPECT_EQ(got->parents[2].totals_per_year[y], -balance["8000"]);
    EXPECT_EQ(got->parents[4].totals_per_year[y], balance["4300"]);
  }
}

TEST_F(MultiYearTest, TaxSectionsAndCalculatedLinesNeverAppear) {
  // Moves 4300 from Huisvesting to the tax section. Its 250 of 2023 would surface if tax were
  // reported or the old place were still read.
  exec(
      "UPDATE annual_report_section_accounts SET section_id = (SELECT id FROM "
      "annual_report_sections WHERE label = 'Vennootschapsbelasting') WHERE account_id = '4300'");
  auto got = multi_year_balances(db(), kCompany, multi_year_list(2024, 2));
  ASSERT_TRUE(got) << got.error().display();
  for (const MultiYearParent& p : got->parents) {
    EXPECT_NE(p.parent, "pl_tax");
    for (const MultiYearSection& s : p.sections) {
      EXPECT_NE(s.label, "Brutomarge");
      EXPECT_NE(s.label, "Vennootschapsbelasting");
    }
  }
  // 4300 sits under pl_tax only now: the expenses count nothing.
  EXPECT_EQ(got->parents[4].totals_per_year, (std::vector<core::Decimal>{dec("0"), dec("0")}));
}

// A company without sections is no error: the six parents still come, each with one total per
// year.
TEST_F(MultiYearTest, AnUnknownCompanyHasSixEmptyParents) {
  auto got = multi_year_balances(db(), "nobody", multi_year_list(2024, 3));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->parents.size(), 6u);
  for (const MultiYearParent& p : got->parents) {
    EXPECT_TRUE(p.sections.empty());
    EXPECT_EQ(p.totals_per_year.size(), 3u);
  }
}

TEST(MultiYearListTest, CountIsLimitedToTwoToTenFiveWhenAbsent) {
  struct Case {
    std::optional<std::int32_t> years;
    std::size_t count;
  };
  // Below 2 becomes 2, above 10 becomes 10. A count of 0 or -3 is treated as too small, not as
  // absent, and so gives 2 and not 5.
  for (const Case& c : {Case{1, 2}, Case{0, 2}, Case{-3, 2}, Case{3, 3}, Case{10, 10}, Case{11, 10},
                        Case{50, 10}, Case{std::nullopt, 5}}) {
    auto list = multi_year_list(2024, c.years);
    ASSERT_EQ(list.size(), c.count) << c.years.value_or(-99);
    EXPECT_EQ(list.back(), 2024);
    // The list ends at the given year: five years up to 2024 start at 2024 - 5 + 1 = 2020. The
    // cast keeps the subtraction signed.
    EXPECT_EQ(list.front(), 2024 - static_cast<std::int32_t>(c.count) + 1);
  }
}

TEST(MultiYearJsonTest, AmountsRoundHalfEvenToTwoDecimals) {
  struct Case {
    std::string_view amount;
    std::string_view text;
  };
  // Half a cent goes to the even neighbour: 10.005 drops to 10.00, 10.015 rises to 10.02, and
  // -2.355 becomes -2.36.
  for (const Case& c : {Case{"10.005", "10.00"}, Case{"10.015", "10.02"}, Case{"2.345", "2.34"},
                        Case{"-2.355", "-2.36"}, Case{"1250.00", "1250.00"}, Case{"0", "0"}}) {
    MultiYearBalances b;
    b.fiscal_years = {2024};
    b.parents.push_back(
        {"pl_revenue", "Netto-omzet", {{"Omzet", {dec(c.amount)}}}, {dec(c.amount)}});
    const core::json::Json j = to_json(b);
    EXPECT_EQ(j["parents"][0]["sections"][0]["values"][0], c.text) << c.amount;
    EXPECT_EQ(j["parents"][0]["totals_per_year"][0], c.text) << c.amount;
    EXPECT_EQ(j["fiscal_years"][0], 2024);
  }
}

TEST(MultiYearJsonTest, AmountTextsRoundHalfEvenAndNeverPad) {
  // Amounts with two decimals or fewer keep their own text, such as 7 and 12.5. -0.005 rounds to
  // zero and loses its minus sign.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"1234.565", "1234.56"}, {"-3.335", "-3.34"}, {"7", "7"},       {"12.5", "12.5"},
      {"100", "100"},          {"2.665", "2.66"},   {"2.675", "2.68"}, {"0.125", "0.12"},
      {"-0.005", "0.00"},      {"1250.00", "1250.00"}};
  std::vector<core::Decimal> amounts;
  for (const auto& c : cases) amounts.push_back(dec(c.first));
  const std::vector<std::string> texts = amounts_to_texts(amounts);
  ASSERT_EQ(texts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(texts[i], cases[i].second) << i;
  EXPECT_TRUE(amounts_to_texts({}).empty());
}

}  // namespace
}  // namespace tallvane::annual_report
