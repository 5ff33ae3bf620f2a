// The fixed-asset register without a server: strict zero-padded dates, the
// year and category filters, the checks in their order, the merged update,
// delete within the company; the schedule over stored rows; the KIA brackets.
#include "fixed_assets/register.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fixed_assets/depreciation_accounts.hpp"
#include "fixed_assets/kia.hpp"
#include "fixed_assets/schedule.hpp"
#include "storage/settings.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::fixed_assets {
namespace {

using testing::kCompany;

// Both helpers record a failure with EXPECT and then carry on, so a broken call shows up in the
// test that made it without ending that test.
class FixedAssetRegisterTest : public testing::LedgerDbTest {
 protected:
  // When the save is refused the returned id is "", and lookups made with it later in the test
  // will fail as well; the first reported failure is the one to read.
  std::string create(NewFixedAsset asset, std::string_view company = kCompany) {
    auto id = create_fixed_asset(db(), company, asset);
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or("");
  }
  // Returns the descriptions in the order the register gave them, so comparing with a vector pins
  // the sort order as well as the filter. A failed query also yields an empty vector, but the
  // EXPECT above has already failed the test by then, so a check for emptiness cannot pass on an
  // error.
  std::vector<std::string> listed(const FixedAssetFilter& filter) {
    auto assets = list_fixed_assets(db(), kCompany, filter);
    EXPECT_TRUE(assets) << assets.error().display();
    std::vector<std::string> names;
    for (const FixedAsset& a : assets.value_or(std::vector<FixedAsset>{}))
      names.push_back(a.description);
    return names;
  }
};

TEST_F(FixedAssetRegisterTest, DatesMustBeZeroPaddedRealDates) {
  // Each text breaks the format in its own way: an unpadded month, an unpadded day, a two-digit
  // year, a day February lacks, a thirteenth month, a leading space, a trailing time, and nothing
  // at all.
  for (const char* refused : {"2026-3-14", "2026-03-4", "26-03-14", "2026-02-30", "2026-13-01",
                              " 2026-03-14", "2026-03-14T00:00", ""}) {
    SCOPED_TRACE(refused);
    auto parsed = parse_iso_date(refused);
    ASSERT_FALSE(parsed);
    // The message repeats the input untouched, including the leading space; for "" it ends right
    // after the colon and space.
    EXPECT_EQ(parsed.error().message, std::string("Invalid date: ") + refused);
    // The two saves each carry one bad date, first the purchase and then the disposal, so neither
    // field can hide behind the check of the other.
    EXPECT_FALSE(create_fixed_asset(
        db(), kCompany, {.description = "Bus", .purchase_date = refused, .purchase_price = "100"}));
    EXPECT_FALSE(create_fixed_asset(db(), kCompany,
                                    {.description = "Bus",
                                     .purchase_date = "2026-03-14",
                                     .purchase_price = "100",
                                     .disposed_date = refused}));
  }
  // No refused save may leave a row behind.
  EXPECT_TRUE(listed({}).empty());
  // 2024 is a leap year, so 29 February is real and must survive the round trip.
  EXPECT_EQ(parse_iso_date("2024-02-29").value().to_string(), "2024-02-29");
}

TEST_F(FixedAssetRegisterTest, CreateChecksInOrderAndStoresDefaults) {
  struct Case {
    NewFixedAsset asset;
    const char* message;
  };
  // Most cases hold a second fault that a later check would catch, so the message shows which
  // check ran first. The fourth has the method "Linear" and 0 years and must complain about the
  // method; the fifth has 0 years and an empty residual value and must complain about the years.
  // Reordering the checks breaks these cases.
  for (const Case& c : std::vector<Case>{
           {{.description = "   ", .purchase_date = "bad", .purchase_price = "x"},
            "description is required"},
           {{.description = "Bus", .purchase_date = "2026-02-30", .purchase_price = "x"},
            "Invalid date: 2026-02-30"},
           {{.description = "Bus", .purchase_date = "2026-02-03", .purchase_price = "12,50"},
            "Invalid decimal for 'purchase_price': 12,50"},
           {{.description = "Bus",
           .purchase_date = "2026-02-03",
           .purchase_price = "1",
           .depreciation_method = "Linear",
           .depreciation_years = 0},
            "Invalid depreciation_method 'Linear' (must be 'linear' or 'none')"},
           {{.description = "Bus",
           .purchase_date = "2026-02-03",
           .purchase_price = "1",
           .depreciation_years = 0,
           .residual_value = ""},
            "error.fixed_asset.depreciation_years_out_of_range|min=1&max=100"},
           {{.description = "Bus",
           .purchase_date = "2026-02-03",
           .purchase_price = "1",
           .disposed_date = "",
           .residual_value = ""},
            "Invalid decimal for 'residual_value': "},
           {{.description = "Bus",
           .purchase_date = "2026-02-03",
           .purchase_price = "1",
           .disposed_date = ""},
            "Invalid date: "},
       }) {
    auto refused = create_fixed_asset(db(), kCompany, c.asset);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, storage::DomainError::Kind::Validation);
    EXPECT_EQ(refused.error().message, c.message);
  }
  EXPECT_TRUE(listed({}).empty());

  // Only a description made up entirely of blanks is refused; spaces around real text are stored
  // as typed, as the check on " Camera " shows.
  const std::string id = create({.description = " Camera ",
                                 .purchase_date = "2026-02-03",
                                 .purchase_price = "1200.50",
                                 .depreciation_method = "none"});
  auto assets = list_fixed_assets(db(), kCompany, {});
  // The size is asserted before front() is called, because front() on an empty vector is undefined
  // behaviour.
  ASSERT_TRUE(assets && assets->size() == 1);
  const FixedAsset& a = assets->front();
  EXPECT_EQ(a.id, id);
  EXPECT_EQ(a.description, " Camera ");
  // The price comes back as the text that was given, trailing zero included.
  EXPECT_EQ(a.purchase_price, "1200.50");
  EXPECT_EQ(a.depreciation_method, "none");
  EXPECT_EQ(a.depreciation_years, 5);
  EXPECT_EQ(a.residual_value, "0");
  // These are tests for presence, not for content: a field left out must come back absent, and an
  // empty string stored in its place would fail here.
  EXPECT_FALSE(a.category || a.disposed_date || a.notes || a.asset_account_id);
}

TEST_F(FixedAssetRegisterTest, YearFilterKeepsAssetsInUseThatYear) {
  create(
      {.description = "a bought last day", .purchase_date = "2025-12-31", .purchase_price = "1"});
  create(
      {.description = "b bought next year", .purchase_date = "2026-01-01", .purchase_price = "1"});
  // Disposed of on 1 January 2025, this asset still counts as in use during 2025; the next one,
  // disposed of a single day earlier, does not.
  create({.description = "c disposed first day",
          .purchase_date = "2020-05-01",
          .purchase_price = "1",
          .disposed_date = "2025-01-01"});
  create({.description = "d disposed year before",
          .purchase_date = "2020-05-01",
          .purchase_price = "1",
          .disposed_date = "2024-12-31"});
  create({.description = "e old, in use",
          .category = "Inventaris",
          .purchase_date = "2001-01-01",
          .purchase_price = "1"});
  // The result runs by purchase date (2001, 2020, 2025), not in the order the assets were created.
  EXPECT_EQ(
      listed({.year = 2025}),
      (std::vector<std::string>{"e old, in use", "c disposed first day", "a bought last day"}));
  // The two filters narrow together: an asset must match the category and be in use that year.
  EXPECT_EQ(listed({.category = "Inventaris", .year = 2025}),
            (std::vector<std::string>{"e old, in use"}));
  // Category matching is exact, including case.
  EXPECT_TRUE(listed({.category = "inventaris"}).empty());
  // An empty category is a filter in its own right, not the absence of one, and assets saved
  // without a category do not match it.
  EXPECT_TRUE(listed({.category = ""}).empty());
  // Years no stored date can reach still answer by date, not by text order.
  EXPECT_TRUE(listed({.year = 0}).empty());
  // Compared as text, "10000" sorts before "2001", which would drop all the assets; by date, the
  // three that were never disposed of remain.
  EXPECT_EQ(listed({.year = 10000}),
            (std::vector<std::string>{"e old, in use", "a bought last day", "b bought next year"}));
  // A year this large is refused with an error rather than answered with an empty list.
  auto refused = list_fixed_assets(db(), kCompany, {.year = 300000});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Invalid year: 300000");
}

TEST_F(FixedAssetRegisterTest, UpdateMergesChecksAndClearsTheDisposal) {
  const std::string id = create({.description = "Bus",
                                 .category = "Vervoer",
                                 .purchase_date = "2026-02-03",
                                 .purchase_price = "1000",
                                 .disposed_date = "2027-01-31",
                                 .notes = "n"});
  struct Refusal {
    FixedAssetChanges changes;
    const char* message;
  };
  // All of these go to the same stored asset, and the checks on its description, date and notes
  // further down would reveal a refused change that had been partly written. The first case has
  // two faults and must report the description.
  for (const Refusal& r : std::vector<Refusal>{
           {{.description = "  ", .purchase_date = "bad"}, "description is required"},
           {{.purchase_date = "2026-2-3"}, "Invalid date: 2026-2-3"},
           {{.purchase_price = "12,50"}, "Invalid decimal for 'purchase_price': 12,50"},
           {{.depreciation_method = "Linear"},
            "Invalid depreciation_method 'Linear' (must be 'linear' or 'none')"},
           {{.depreciation_years = -1},
            "error.fixed_asset.depreciation_years_out_of_range|min=1&max=100"},
           {{.disposed_date = "2026-13-01"}, "Invalid date: 2026-13-01"},
           {{.residual_value = "abc"}, "Invalid decimal for 'residual_value': abc"},
       }) {
    auto refused = update_fixed_asset(db(), kCompany, id, r.changes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, r.message);
  }
  // An empty string means different things per field: for the disposal date it removes the date,
  // while for the category it is stored as an empty text. Create differs here, since it refuses an
  // empty disposal date.
  ASSERT_TRUE(update_fixed_asset(db(), kCompany, id,
                                 {.category = "", .purchase_price = "100.5", .disposed_date = ""}));
  auto assets = list_fixed_assets(db(), kCompany, {});
  ASSERT_TRUE(assets && assets->size() == 1);
  const FixedAsset& a = assets->front();
  EXPECT_EQ(a.description, "Bus");
  EXPECT_EQ(a.category, "");
  // Fields missing from the changes keep their stored values, as do the description and the notes.
  EXPECT_EQ(a.purchase_date, "2026-02-03");
  EXPECT_EQ(a.purchase_price, "100.5");
  EXPECT_FALSE(a.disposed_date);
  EXPECT_EQ(a.notes, "n");

  add_company("other", "Other BV");
  // The id is real and the other company exists, so NotFound can only come from the asset
  // belonging to someone else.
  auto elsewhere = update_fixed_asset(db(), "other", id, {.description = "Stolen"});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, storage::DomainError::Kind::NotFound);
}

TEST_F(FixedAssetRegisterTest, DeleteStaysWithinTheCompany) {
  add_company("other", "Other BV");
  const std::string id =
      create({.description = "Bus", .purchase_date = "2026-02-03", .purchase_price = "1"});
  // Another company's delete gets the same NotFound as its update would, and the listing below
  // shows that the row is still there.
  auto elsewhere = delete_fixed_asset(db(), "other", id);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, storage::DomainError::Kind::NotFound);
  EXPECT_EQ(elsewhere.error().entity, "FixedAsset");
  EXPECT_EQ(listed({}).size(), 1u);
  EXPECT_TRUE(delete_fixed_asset(db(), kCompany, id));
  // The second delete finds no row and is an error, not a silent success.
  EXPECT_FALSE(delete_fixed_asset(db(), kCompany, id));
  EXPECT_TRUE(listed({}).empty());
}

TEST_F(FixedAssetRegisterTest, ScheduleRefusesAStoredDateThatIsNoDate) {
  create({.description = "Bus", .purchase_date = "2026-02-03", .purchase_price = "1"});
  // Written straight into the table because create_fixed_asset would refuse this date. The row has
  // a bad price too, and the schedule must report the date first.
  ASSERT_TRUE(
      db().execute("INSERT INTO fixed_assets (id, company_id, description, purchase_date, "
                   "purchase_price, disposed_date) VALUES ('x', ?1, 'Hand', '2026-01-01', "
                   "'abc', '2026-13-01')",
                   {std::string(kCompany)}));
  auto schedule = calculate_depreciation_schedule(db(), kCompany, 2026);
  ASSERT_FALSE(schedule);
  EXPECT_EQ(schedule.error().message, "Invalid date: 2026-13-01");
  // A stored amount that does not read is one coded error naming the asset,
  // in the schedule and the investment deduction alike: never a 0.
  ASSERT_TRUE(db().execute("UPDATE fixed_assets SET disposed_date = '' WHERE id = 'x'"));
  // With the disposal date now empty the error moves on to the price, so an empty stored date
  // reads as not disposed.
  schedule = calculate_depreciation_schedule(db(), kCompany, 2026);
  ASSERT_FALSE(schedule);
  EXPECT_EQ(schedule.error().message,
            "error.fixed_asset.invalid_amount|asset_id=x&field=purchase_price");
  auto kia = calculate_kia(db(), kCompany, 2026);
  ASSERT_FALSE(kia);
  EXPECT_EQ(kia.error().message,
            "error.fixed_asset.invalid_amount|asset_id=x&field=purchase_price");
  // The price is repaired and the residual value broken, so the error has to name the other field.
  ASSERT_TRUE(db().execute(
      "UPDATE fixed_assets SET purchase_price = '10', residual_value = 'nul' WHERE id = 'x'"));
  schedule = calculate_depreciation_schedule(db(), kCompany, 2026);
  ASSERT_FALSE(schedule);
  EXPECT_EQ(schedule.error().message,
            "error.fixed_asset.invalid_amount|asset_id=x&field=residual_value");
  ASSERT_TRUE(db().execute("UPDATE fixed_assets SET residual_value = '0' WHERE id = 'x'"));
  schedule = calculate_depreciation_schedule(db(), kCompany, 2026);
  ASSERT_TRUE(schedule) << schedule.error().display();
  // One line for the asset saved normally and one for the repaired row.
  ASSERT_EQ(schedule->lines.size(), 2u);
}

// Years are bounded on save: two assets of a category at the largest
// 64-bit count would overflow the annual report's sum of years.
TEST_F(FixedAssetRegisterTest, DepreciationYearsAreBoundedOnSave) {
  struct Case {
    std::int64_t years;
    std::string error;  // empty: saved
  };
  // Both ends of the range are saved and the values just outside it are refused. The expected
  // messages spell out 100, so changing kMaxDepreciationYears means changing these texts as well.
  const std::vector<Case> cases = {
      {1, ""},
      {kMaxDepreciationYears, ""},
      {kMaxDepreciationYears + 1,
       "error.fixed_asset.depreciation_years_out_of_range|min=1&max=100"},
      {std::numeric_limits<std::int64_t>::max(),
       "error.fixed_asset.depreciation_years_out_of_range|min=1&max=100"},
      {0, "error.fixed_asset.depreciation_years_out_of_range|min=1&max=100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.years);
    auto id = create_fixed_asset(db(), kCompany,
                                 {.description = "Pand",
                                  .purchase_date = "2026-01-01",
                                  .purchase_price = "100000",
                                  .depreciation_years = c.years});
    if (c.error.empty()) {
      ASSERT_TRUE(id) << id.error().display();
      // The upper bound holds on update too; otherwise an asset saved within the range could be
      // pushed past it later.
      auto over = update_fixed_asset(db(), kCompany, *id,
                                     {.depreciation_years = kMaxDepreciationYears + 1});
      ASSERT_FALSE(over);
      EXPECT_EQ(over.error().message,
                "error.fixed_asset.depreciation_years_out_of_range|min=1&max=100");
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message, c.error);
    }
  }
}

TEST_F(FixedAssetRegisterTest, DepreciationAccountsFallBackToTheDefaultCompany) {
  add_company("other", "Other BV");
  // With neither company holding a setting, the built-in account numbers apply.
  const auto built_in = depreciation_setting_accounts(db(), "other");
  EXPECT_EQ(built_in.expense, "44400");
  EXPECT_EQ(built_in.accumulated, "00400");
  ASSERT_TRUE(storage::setting_put(db(), kCompany, kDepreciationExpenseSetting, "44500", {}));
  ASSERT_TRUE(storage::setting_put(db(), "other", kDepreciationAccumulatedSetting, "00410", {}));
  // Each account is resolved by itself: the expense comes from kCompany, since "other" has none,
  // while the accumulated account is the one "other" set.
  const auto settings = depreciation_setting_accounts(db(), "other");
  EXPECT_EQ(settings.expense, "44500");
  EXPECT_EQ(settings.accumulated, "00410");
  // An account on the asset wins over the settings even when it is an empty string; only an absent
  // one falls back.
  const auto own = depreciation_accounts_of_asset(settings, std::string(""), std::nullopt);
  EXPECT_EQ(own.expense, "");
  EXPECT_EQ(own.accumulated, "00410");
}

TEST(KiaBracketTest, TwentyTwentySixTable) {
  struct Case {
    const char* total;
    const char* amount;
    const char* description;
  };
  // The totals sit on both sides of each limit, and a limit belongs to the bracket below it: 2900
  // gives nothing, 2900.01 gives 28%. Amounts are whole euros with halves going to the even one:
  // 28% of 3037.50 is 850.50 and becomes 850, while 133996 is 1250 over the limit, 7.56% of that
  // is 94.50, and 20072 less 94.50 is 19977.50, which becomes 19978.
  for (const Case& c : std::vector<Case>{
           {"0", "0", "geen aftrek (investering t/m €2.900)"},
           {"2900", "0", "geen aftrek (investering t/m €2.900)"},
           {"2900.01", "812", "28% van het investeringsbedrag"},
           {"3037.50", "850", "28% van het investeringsbedrag"},
           {"10000", "2800", "28% van het investeringsbedrag"},
           {"71683", "20071", "28% van het investeringsbedrag"},
           {"71683.01", "20072", "vast bedrag €20.072"},
           {"132746", "20072", "vast bedrag €20.072"},
           {"133996", "19978", "€20.072 minus 7,56% van het deel boven €132.746"},
           {"200000", "14988", "€20.072 minus 7,56% van het deel boven €132.746"},
           {"398236", "1", "€20.072 minus 7,56% van het deel boven €132.746"},
           {"398236.01", "0", "geen aftrek (investering boven €398.236)"},
       }) {
    SCOPED_TRACE(c.total);
    const auto result = kia_bracket_for_year(2026, *core::Decimal::parse(c.total));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kia_amount.to_string(), c.amount);
    EXPECT_EQ(result->rate_description, c.description);
    // The total is handed back unrounded and with its decimal places, so 3037.50 keeps its zero.
    EXPECT_EQ(result->total_investment.to_string(), c.total);
  }
  // The years on either side give no result at all, instead of borrowing the 2026 figures.
  EXPECT_FALSE(kia_bracket_for_year(2025, core::Decimal::from_int(10000)));
  EXPECT_FALSE(kia_bracket_for_year(2027, core::Decimal::from_int(10000)));
}

}  // namespace
}  // namespace tallvane::fixed_assets
