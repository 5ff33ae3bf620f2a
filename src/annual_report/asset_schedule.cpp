/*
 * Builds the yearly movement schedule of a company's fixed assets and turns it into JSON. One pass
 * over the assets works out each one's depreciation for the year and the year before, and adds it
 * to the sums of its category. A second pass over the categories derives the book values, the
 * closing depreciation and the percentage, which need the finished sums. Amounts stay exact
 * throughout and are rounded only when written as JSON. One unreadable amount or one sum out of
 * range fails the whole schedule, while an unreadable purchase date only leaves that asset out.
 */
#include "annual_report/asset_schedule.hpp"

#include <limits>
#include <map>
#include <utility>

#include "core/date.hpp"
#include "core/decimal_sum.hpp"
#include "fixed_assets/depreciation.hpp"
#include "fixed_assets/register.hpp"
#include "journal/fiscal_calendar.hpp"

namespace tallvane::annual_report {

namespace {

// Shared by the amount sums and the sum of years; it does not name the asset or category
// concerned.
storage::DomainError asset_schedule_range_error() {
  return storage::DomainError::internal("asset schedule amount outside the decimal range");
}

// On failure the sum keeps its old value and the caller gets false, so the range error is raised
// in one place.
bool asset_add(core::Decimal& sum, const core::Decimal& amount) {
  auto next = core::exact_add(sum, amount);
  if (!next) return false;
  sum = *next;
  return true;
}

// The movements under construction, with the two totals needed for the average number of years,
// which are not part of the result.
struct AssetCategorySums {
  AssetCategoryMovements movements;
  std::int64_t years_sum = 0;
  std::int64_t asset_count = 0;
};

}  // namespace

storage::Result<FixedAssetSchedule> compute_fixed_asset_schedule(storage::Connection& conn,
                                                                 std::string_view company_id,
                                                                 std::int32_t fiscal_year) {
  // Columns are read by position below, 0 for the id up to 8 for the residual value, so a change
  // to this list must be followed there. The ordering is also the order of the asset lines in the
  // result.
  auto rows = conn.query(R"sql(
    SELECT id, description, category, purchase_date, purchase_price, depreciation_method,
           depreciation_years, disposed_date, residual_value
      FROM fixed_assets WHERE company_id = ?1 ORDER BY category, purchase_date, description
  )sql",
                         {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));

  // Years are the company's fiscal years, each charged its own months.
  const std::uint32_t start_month = fixed_assets::fiscal_start_month_of(conn, company_id);
  const auto fiscal_year_of = [start_month](const core::Date& date) {
    return journal::fiscal_period_for(date, start_month).fiscal_year;
  };
  FixedAssetSchedule out;
  // The map sorts its keys by byte, which gives the categories their order in the result whatever
  // order the rows come in.
  std::map<std::string, AssetCategorySums> categories;
  for (const storage::Row& r : *rows) {
    ScheduledAsset asset;
    asset.purchase_date = r.str(3);
    const std::optional<core::Date> bought = core::Date::parse(asset.purchase_date);
    // Skipped before the amounts are read, so a bad amount on such a row raises no error, and the
    // asset is in neither the list nor the category's average.
    if (!bought) continue;
    asset.asset_id = r.str(0);
    asset.description = r.str(1);
    asset.category = r.text(2);
    auto stored_price =
        fixed_assets::stored_asset_amount(asset.asset_id, "purchase_price", r.str(4));
    if (!stored_price) return std::unexpected(std::move(stored_price.error()));
    asset.purchase_price = *stored_price;
    asset.depreciation_method = r.str(5);
    // A missing number of years becomes 0 and counts as 0 in the average.
    asset.depreciation_years = r.integer(6).value_or(0);
    asset.disposed_date = r.text(7);
    auto residual = fixed_assets::stored_asset_amount(asset.asset_id, "residual_value", r.str(8));
    if (!residual) return std::unexpected(std::move(residual.error()));
    asset.residual_value = *residual;
    std::optional<core::Date> disposed;
    // Only the parsed date steers the calculation. A text that does not parse leaves this empty,
    // but stays in the asset and is still shown on its line.
    if (asset.disposed_date) disposed = core::Date::parse(*asset.disposed_date);

    // Reads the asset by reference, so it may be called only after the fields above are filled and
    // before the asset is moved into the list.
    auto depreciation_in = [&](std::int32_t year) {
      return fixed_assets::compute_fiscal_year_depreciation(
          asset.purchase_price, asset.residual_value, *bought, disposed, asset.depreciation_method,
          asset.depreciation_years, start_month, year);
    };
    core::Decimal opening_accumulated;
    // The lowest 32-bit year has no year before it, and subtracting 1 would overflow. For any
    // other year the opening figure is what had accumulated by the end of the previous one.
    if (fiscal_year > std::numeric_limits<std::int32_t>::min()) {
      auto before = depreciation_in(fiscal_year - 1);
      if (!before) return std::unexpected(std::move(before.error()));
      opening_accumulated = before->accumulated_depreciation;
    }
    auto now = depreciation_in(fiscal_year);
    if (!now) return std::unexpected(std::move(now.error()));
    asset.depreciation_this_year = now->depreciation_this_year;
    asset.accumulated_depreciation = now->accumulated_depreciation;
    asset.book_value_end_of_year = now->book_value_end_of_year;
    asset.fully_depreciated = now->fully_depreciated;

    // The fallback name groups assets without a category, together with any whose category really
    // is "Overig". The asset itself keeps its empty category.
    const std::string name = asset.category.value_or("Overig");
    AssetCategorySums& sums = categories[name];
    sums.movements.name = name;
    // Stored years predating the register's bound could overflow the sum.
    if (__builtin_add_overflow(sums.years_sum, asset.depreciation_years, &sums.years_sum)) {
      return std::unexpected(asset_schedule_range_error());
    }
    // Counted before the year of purchase or disposal is looked at, so every listed asset weighs
    // in the average.
    sums.asset_count += 1;
    AssetCategoryMovements& m = sums.movements;
    const core::Decimal& price = asset.purchase_price;
    const std::int32_t bought_year = fiscal_year_of(*bought);
    const bool gone_before = disposed && fiscal_year_of(*disposed) < fiscal_year;
    const bool gone_in_year = disposed && fiscal_year_of(*disposed) == fiscal_year;
    // An asset bought after the year did not exist in it.
    bool ok = true;
    if (bought_year <= fiscal_year) {
      if (bought_year == fiscal_year) {
        // An asset bought in the year enters through the additions and has no opening figures. The
        // ok chain stops at the first failed addition, so nothing is added after it.
        ok = ok && asset_add(m.additions, price);
      } else if (!gone_before) {
        // Accumulated depreciation comes as a positive amount and is negated here, as the schedule
        // carries depreciation below zero.
        ok = ok && asset_add(m.opening_cost, price) &&
             asset_add(m.opening_depreciation, -opening_accumulated);
      }
      if (gone_in_year) {
        // Takes the asset out again at full cost, with its depreciation turned back. With a price
        // of 1000, 600 accumulated before the year and 100 charged in it, the depreciation columns
        // read -600, -100 and +700, closing at 0, and the cost reads 1000 less 1000.
        ok = ok && asset_add(m.disposals, price) &&
             asset_add(m.disposals_depreciation, now->accumulated_depreciation);
      }
      // Assets disposed of before the year pass here as well; they leave the column alone because
      // a year after the disposal is charged 0.
      ok = ok && asset_add(m.depreciation_this_year, -now->depreciation_this_year);
      // Closing cost is summed from the assets still held, not derived from the other cost
      // columns.
      if (!gone_before && !gone_in_year) ok = ok && asset_add(m.closing_cost, price);
    }
    if (!ok) return std::unexpected(asset_schedule_range_error());
    // Must come last: price refers into the asset, and the move empties its strings.
    out.assets.push_back(std::move(asset));
  }

  for (auto& [name, sums] : categories) {
    AssetCategoryMovements& m = sums.movements;
    // Depreciation is negative, so the book value is a plain addition: 1000 and -600 give 400.
    auto opening_book = core::exact_add(m.opening_cost, m.opening_depreciation);
    auto closing_dep = core::exact_add(m.opening_depreciation, m.depreciation_this_year);
    // Each addition can leave the decimal range by itself, so the second is tried only if the
    // first succeeded.
    if (closing_dep) closing_dep = core::exact_add(*closing_dep, m.disposals_depreciation);
    if (!opening_book || !closing_dep) return std::unexpected(asset_schedule_range_error());
    m.opening_book_value = *opening_book;
    m.closing_depreciation = *closing_dep;
    auto closing_book = core::exact_add(m.closing_cost, m.closing_depreciation);
    if (!closing_book) return std::unexpected(asset_schedule_range_error());
    m.closing_book_value = *closing_book;
    if (sums.asset_count > 0) {
      const std::int64_t average = sums.years_sum / sums.asset_count;
      // Both divisions drop the fraction: assets of 5 and 10 years give 15 / 2 = 7 and then 100 /
      // 7 = 14. The lower bound also keeps an average of 0 from being divided by.
      m.depreciation_pct = average >= 1 && average <= 100 ? 100 / average : 0;
    }
    out.categories.push_back(std::move(m));
  }
  return out;
}

core::json::Json to_json(const FixedAssetSchedule& schedule) {
  using core::json::Json;
  // Each figure is rounded by itself, so printed parts need not add up to the printed total: 0.005
  // and 0.005 both show as zero while their sum shows as one cent.
  auto amount = [](const core::Decimal& d) { return d.round_dp(2).to_string(); };
  Json categories = Json::array();
  for (const AssetCategoryMovements& m : schedule.categories) {
    Json c = Json::object();
    c["name"] = m.name;
    c["opening_cost"] = amount(m.opening_cost);
    c["opening_depreciation"] = amount(m.opening_depreciation);
    c["opening_book_value"] = amount(m.opening_book_value);
    c["additions"] = amount(m.additions);
    c["disposals"] = amount(m.disposals);
    c["disposals_depreciation"] = amount(m.disposals_depreciation);
    c["depreciation_this_year"] = amount(m.depreciation_this_year);
    c["closing_cost"] = amount(m.closing_cost);
    c["closing_depreciation"] = amount(m.closing_depreciation);
    c["closing_book_value"] = amount(m.closing_book_value);
    // Written as a string like the amounts, unlike an asset's depreciation_years, which stays a
    // number.
    c["depreciation_pct"] = std::to_string(m.depreciation_pct);
    categories.push_back(std::move(c));
  }
  Json assets = Json::array();
  for (const ScheduledAsset& a : schedule.assets) {
    Json j = Json::object();
    j["asset_id"] = a.asset_id;
    j["description"] = a.description;
    // An asset without a category gets null here, although its amounts are under "Overig" in the
    // categories.
    core::json::set_or_null(j, "category", a.category);
    j["purchase_date"] = a.purchase_date;
    j["purchase_price"] = amount(a.purchase_price);
    j["residual_value"] = amount(a.residual_value);
    j["depreciation_method"] = a.depreciation_method;
    j["depreciation_years"] = a.depreciation_years;
    core::json::set_or_null(j, "disposed_date", a.disposed_date);
    j["depreciation_this_year"] = amount(a.depreciation_this_year);
    j["accumulated_depreciation"] = amount(a.accumulated_depreciation);
    j["book_value_end_of_year"] = amount(a.book_value_end_of_year);
    j["fully_depreciated"] = a.fully_depreciated;
    assets.push_back(std::move(j));
  }
  Json out = Json::object();
  out["categories"] = std::move(categories);
  out["assets"] = std::move(assets);
  return out;
}

}  // namespace tallvane::annual_report
