// The fixed-asset schedule of 2024 worked out by hand: a year's depreciation
// on an asset bought in 2023, an addition, a disposal that takes its cost and
// its depreciation out, an asset bought after the year in no column, one
// disposed of earlier that only counts for the percentage, an asset without
// category or depreciation, and a row whose purchase date does not read.
#include "annual_report/asset_schedule.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/ledger_fixture.hpp"

namespace tallvane::annual_report {
namespace {

using core::json::Json;
using testing::dec;
using testing::kCompany;

class AssetScheduleTest : public testing::LedgerDbTest {
 protected:
  void asset(std::string_view id, std::string_view description, std::optional<std::string> category,
             std::string_view bought, std::string_view price, std::string_view method,
             std::int64_t years, std::optional<std::string> disposed) {
    exec(R"(INSERT INTO fixed_assets (id, company_id, description, category, purchase_date,
              purchase_price, depreciation_method, depreciation_years, disposed_date)
            VALUES (?1, 'default', ?2, ?3, ?4, ?5, ?6, ?7, ?8))",
         {std::string(id), std::string(description),
          category ? storage::Value(*category) : storage::Value(storage::Null{}),
          std::string(bought), std::string(price), std::string(method), years,
          disposed ? storage::Value(*disposed) : storage::Value(storage::Null{})});
  }
};

TEST_F(AssetScheduleTest, CategoriesAddUpFromTheFirstToTheLastDayOfTheYear) {
  asset("a1", "Laptop", "Inventaris", "2023-03-15", "12000.00", "linear", 5, std::nullopt);
  asset("a2", "Bus", "Vervoer", "2022-01-01", "6000.00", "linear", 3, "2024-06-30");
  asset("a3", "Auto", "Vervoer", "2025-02-01", "30000.00", "linear", 5, std::nullopt);
  asset("a4", "Kast", std::nullopt, "2020-05-05", "800", "none", 5, std::nullopt);
  asset("a5", "Fout", "Inventaris", "2024-13-01", "100.00", "linear", 5, std::nullopt);
  asset("a6", "Printer", "Inventaris", "2024-07-01", "1200.00", "linear", 3, "");
  asset("a7", "Oude pc", "Inventaris", "2019-01-01", "1000.00", "linear", 2, "2021-01-31");

  auto schedule = compute_fixed_asset_schedule(db(), kCompany, 2024);
  ASSERT_TRUE(schedule) << schedule.error().display();
  const Json doc = to_json(*schedule);

  // name, opening cost, opening depreciation, opening book value, additions,
  // disposals, disposals' depreciation, depreciation, closing cost, closing
  // depreciation, closing book value, percentage.
  const std::vector<std::vector<std::string>> categories = {
      // Laptop 2000 before, 2400 now; printer 6 months of 33.3333; the old pc
      // (gone in 2021) counts for the average of 3 years only.
      {"Inventaris", "12000", "-2000", "10000", "1200", "0", "0", "-2600", "13200", "-4600", "8600",
       "33"},
      {"Overig", "800", "0", "800", "0", "0", "0", "0", "800", "0", "800", "20"},
      // The bus leaves with its cost and its 5000 of depreciation; the car
      // bought in 2025 is in no column but counts for the average of 4 years.
      {"Vervoer", "6000", "-4000", "2000", "0", "6000", "5000", "-1000", "0", "0", "0", "25"},
  };
  const std::vector<std::string> keys = {"name",
                                         "opening_cost",
                                         "opening_depreciation",
                                         "opening_book_value",
                                         "additions",
                                         "disposals",
                                         "disposals_depreciation",
                                         "depreciation_this_year",
                                         "closing_cost",
                                         "closing_depreciation",
                                         "closing_book_value",
                                         "depreciation_pct"};
  ASSERT_EQ(doc["categories"].size(), categories.size());
  for (std::size_t c = 0; c < categories.size(); ++c) {
    const Json& got = doc["categories"][c];
    std::vector<std::string> got_keys;
    for (auto it = got.begin(); it != got.end(); ++it) got_keys.push_back(it.key());
    EXPECT_EQ(got_keys, keys);
    EXPECT_EQ(got["name"], categories[c][0]);
    EXPECT_EQ(got["depreciation_pct"], categories[c][11]) << categories[c][0];
    for (std::size_t k = 1; k + 1 < keys.size(); ++k) {
      EXPECT_EQ(dec(got[keys[k]].get<std::string>()), dec(categories[c][k]))
          << categories[c][0] << ' ' << keys[k];
    }
  }

  // id, depreciation this year, accumulated, book value, fully depreciated.
  struct Line {
    std::string id, depreciation, accumulated, book_value;
    bool full;
  };
  const std::vector<Line> lines = {
      {"a4", "0", "0", "800", false},        {"a7", "0", "1000", "0", true},
      {"a1", "2400", "4400", "7600", false}, {"a6", "200", "200", "1000", false},
      {"a2", "1000", "5000", "1000", false}, {"a3", "0", "0", "30000", false}};
  ASSERT_EQ(doc["assets"].size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json& a = doc["assets"][i];
    EXPECT_EQ(a["asset_id"], lines[i].id);
    EXPECT_EQ(dec(a["depreciation_this_year"].get<std::string>()), dec(lines[i].depreciation))
        << lines[i].id;
    EXPECT_EQ(dec(a["accumulated_depreciation"].get<std::string>()), dec(lines[i].accumulated))
        << lines[i].id;
    EXPECT_EQ(dec(a["book_value_end_of_year"].get<std::string>()), dec(lines[i].book_value))
        << lines[i].id;
    EXPECT_EQ(a["fully_depreciated"], lines[i].full) << lines[i].id;
  }
  EXPECT_EQ(doc["assets"][0]["category"], nullptr);
  EXPECT_EQ(doc["assets"][0]["purchase_price"], "800");
  EXPECT_EQ(doc["assets"][3]["disposed_date"], "");
}

TEST_F(AssetScheduleTest, AnAssetBoughtAndSoldInTheYearLeavesNothingAtItsEnd) {
  asset("b1", "Scooter", "Vervoer", "2024-02-01", "2400.00", "linear", 2, "2024-07-31");
  auto schedule = compute_fixed_asset_schedule(db(), kCompany, 2024);
  ASSERT_TRUE(schedule) << schedule.error().display();
  ASSERT_EQ(schedule->categories.size(), 1u);
  const AssetCategoryMovements& m = schedule->categories[0];
  // 1200 a year, 100 a month, February to July.
  EXPECT_EQ(m.additions, dec("2400"));
  EXPECT_EQ(m.disposals, dec("2400"));
  EXPECT_EQ(m.depreciation_this_year, dec("-600"));
  EXPECT_EQ(m.disposals_depreciation, dec("600"));
  EXPECT_EQ(m.closing_cost, dec("0"));
  EXPECT_EQ(m.closing_depreciation, dec("0"));
  EXPECT_EQ(m.closing_book_value, dec("0"));
}

// A company whose fiscal year begins in April: the asset bought on 15 June
// 2025 over five years (100.00 a month) is an addition of fiscal 2025 and is
// charged June 2025 to March 2026 in it; fiscal 2026 opens with those ten
// months. A calendar company keeps its own figures.
TEST_F(AssetScheduleTest, AFiscalYearFromAprilCarriesItsOwnMonths) {
  asset("c1", "Oven", "Inventaris", "2025-06-15", "6000.00", "linear", 5, std::nullopt);
  struct Case {
    const char* start_month;
    std::int32_t year;
    const char* additions;
    const char* opening_depreciation;
    const char* depreciation;
  };
  const std::vector<Case> cases = {
      {"4", 2025, "6000.00", "0", "-1000.00"},
      {"4", 2026, "0", "-1000.00", "-1200.00"},
      {"1", 2025, "6000.00", "0", "-700.00"},
      {"1", 2026, "0", "-700.00", "-1200.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start_month) + "/" + std::to_string(c.year));
    exec(
        "INSERT OR REPLACE INTO settings (company_id, key, value) "
        "VALUES ('default', 'fiscal_year_start_month', ?1)",
        {std::string(c.start_month)});
    auto schedule = compute_fixed_asset_schedule(db(), kCompany, c.year);
    ASSERT_TRUE(schedule) << schedule.error().display();
    ASSERT_EQ(schedule->categories.size(), 1u);
    const AssetCategoryMovements& m = schedule->categories[0];
    EXPECT_EQ(m.additions, dec(c.additions));
    EXPECT_EQ(m.opening_depreciation, dec(c.opening_depreciation));
    EXPECT_EQ(m.depreciation_this_year, dec(c.depreciation));
  }
}

// A stored price that does not read ends the schedule with the coded error
// naming the asset; years far beyond the register's bound are an error, not
// a percentage of 0 or an overflow.
TEST_F(AssetScheduleTest, UnreadableAmountsAndHugeYearsAreCodedErrors) {
  asset("d1", "Pand", "Gebouwen", "2020-01-01", "veel", "linear", 30, std::nullopt);
  auto unreadable = compute_fixed_asset_schedule(db(), kCompany, 2024);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message,
            "error.fixed_asset.invalid_amount|asset_id=d1&field=purchase_price");
  exec("UPDATE fixed_assets SET purchase_price = '100000' WHERE id = 'd1'");
  asset("d2", "Grond", "Gebouwen", "2020-01-01", "1000", "linear",
        std::numeric_limits<std::int64_t>::max(), std::nullopt);
  asset("d3", "Grond 2", "Gebouwen", "2020-01-01", "1000", "linear",
        std::numeric_limits<std::int64_t>::max(), std::nullopt);
  auto huge = compute_fixed_asset_schedule(db(), kCompany, 2024);
  ASSERT_FALSE(huge);
}

}  // namespace
}  // namespace tallvane::annual_report
