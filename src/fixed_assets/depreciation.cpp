#include "fixed_assets/depreciation.hpp"

#include <algorithm>

#include "journal/fiscal_calendar.hpp"
#include "storage/periods_repo.hpp"
#include "storage/settings.hpp"

namespace tallvane::fixed_assets {
namespace {

using core::Decimal;
using storage::DomainError;
using storage::Result;

std::unexpected<DomainError> depreciation_overflow() {
  return storage::fail(DomainError::validation("error.amount_overflow"));
}

// Running state of the year-by-year rule.
struct DepreciationRun {
  Decimal depreciable;
  Decimal monthly;
  Decimal accumulated;  // starts at plain 0
};

// One year's charge: monthly * months rounded to 2 places, capped at what
// remains; added to the accumulated amount.
Result<Decimal> charge_depreciation_year(DepreciationRun& run, std::int64_t months) {
  const auto raw = run.monthly.checked_mul(Decimal::from_int(months));
  const auto remaining = run.depreciable.checked_sub(run.accumulated);
  if (!raw || !remaining) return depreciation_overflow();
  Decimal charge = raw->round_dp(2);
  if (charge > *remaining) charge = *remaining;
  const auto accumulated = run.accumulated.checked_add(charge);
  if (!accumulated) return depreciation_overflow();
  run.accumulated = *accumulated;
  return charge;
}

}  // namespace

Result<AssetDepreciation> compute_asset_depreciation(
    const Decimal& purchase_price, const Decimal& residual_value, const core::Date& purchase_date,
    const std::optional<core::Date>& disposed_date, std::string_view depreciation_method,
    std::int64_t depreciation_years, std::int32_t year) {
  const std::int64_t first_year = purchase_date.year();
  AssetDepreciation result;
  result.book_value_end_of_year = purchase_price;
  if (depreciation_method != "linear" || depreciation_years < 1 || first_year > year) {
    return result;
  }
  const auto depreciable = purchase_price.checked_sub(residual_value);
  if (!depreciable) return depreciation_overflow();
  if (!depreciable->is_positive()) {
    result.fully_depreciated = true;
    return result;
  }
  const auto yearly = depreciable->checked_div(Decimal::from_int(depreciation_years));
  if (!yearly) return depreciation_overflow();
  const auto monthly = yearly->round_dp(2).checked_div(Decimal::from_int(12));
  if (!monthly) return depreciation_overflow();
  DepreciationRun run{*depreciable, monthly->round_dp(4), Decimal()};

  // Months counted from year 0, January: the life runs from the purchase
  // month for depreciation_years * 12 months; a longer life than the 32-bit
  // years can reach ends beyond every year asked for.
  constexpr std::int64_t kLongestLifeYears = std::int64_t{1} << 32;
  const std::int64_t first_month = first_year * 12 + purchase_date.month() - 1;
  const std::int64_t life_end =
      first_month + std::min(depreciation_years, kLongestLifeYears) * 12 - 1;
  std::int64_t last_month = life_end;  // the last month written off
  if (disposed_date) {
    last_month =
        std::min(last_month, std::int64_t{disposed_date->year()} * 12 + disposed_date->month() - 1);
  }
  const std::int64_t requested = year;
  if (last_month < first_month) {
    result.accumulated_depreciation = run.accumulated;
    return result;
  }
  const std::int64_t final_year = last_month / 12;
  const std::int64_t last_year = std::min(requested, final_year);

  // The first and the last year may be partial, and the year the life ends
  // in takes what remains; every year between counts 12 months and charges
  // the same full-year amount.
  const auto run_edge_year = [&](std::int64_t y) -> Result<void> {
    const std::int64_t from = std::max(first_month, y * 12);
    const std::int64_t to = std::min(last_month, y * 12 + 11);
    const std::int64_t months = to - from + 1;
    Decimal charge;
    if (to == life_end) {
      const auto rest = run.depreciable.checked_sub(run.accumulated);
      const auto accumulated = rest ? run.accumulated.checked_add(*rest) : std::nullopt;
      if (!accumulated) return depreciation_overflow();
      charge = *rest;
      run.accumulated = *accumulated;
    } else {
      auto charged = charge_depreciation_year(run, months);
      if (!charged) return std::unexpected(charged.error());
      charge = *charged;
    }
    if (y == requested) {
      result.depreciation_this_year = charge;
      result.months_in_year = months;
    }
    return {};
  };

  if (auto done = run_edge_year(first_year); !done) return std::unexpected(done.error());
  const std::int64_t middle_years = last_year - first_year - 1;
  if (middle_years > 0) {
    const auto full = run.monthly.checked_mul(Decimal::from_int(12));
    if (!full) return depreciation_overflow();
    const Decimal full_charge = full->round_dp(2);
    const auto remaining = run.depreciable.checked_sub(run.accumulated);
    if (!remaining) return depreciation_overflow();
    // Full charges that still fit what remains; a quotient beyond the
    // decimal range is far more than any count of years.
    std::int64_t fitting = middle_years;
    if (full_charge.is_positive()) {
      if (const auto q = remaining->checked_div(full_charge)) {
        if (const auto whole = q->trunc_dp(0).to_i64()) fitting = std::min(fitting, *whole);
      }
    }
    const auto charged = full_charge.checked_mul(Decimal::from_int(fitting));
    const auto after_full = charged ? run.accumulated.checked_add(*charged) : std::nullopt;
    if (!after_full) return depreciation_overflow();
    // The year after the last full charge takes the rest; later years take
    // the nothing that remains, at the places the accumulated amount carries.
    Decimal partial;
    Decimal after_partial = *after_full;
    if (fitting < middle_years) {
      const auto rest = run.depreciable.checked_sub(*after_full);
      const auto total = rest ? after_full->checked_add(*rest) : std::nullopt;
      if (!total) return depreciation_overflow();
      partial = *rest;
      after_partial = *total;
    }
    const std::int64_t index = requested - first_year - 1;
    if (index >= 0 && index < middle_years) {
      result.months_in_year = 12;
      if (index < fitting) {
        result.depreciation_this_year = full_charge;
      } else if (index == fitting) {
        result.depreciation_this_year = partial;
      } else {
        const auto nothing = run.depreciable.checked_sub(after_partial);
        if (!nothing) return depreciation_overflow();
        result.depreciation_this_year = *nothing;
      }
    }
    run.accumulated = after_partial;
  }
  if (last_year > first_year) {
    if (auto done = run_edge_year(last_year); !done) return std::unexpected(done.error());
  }

  const auto book_value = purchase_price.checked_sub(run.accumulated);
  if (!book_value) return depreciation_overflow();
  result.accumulated_depreciation = run.accumulated;
  result.book_value_end_of_year = *book_value;
  result.fully_depreciated = run.accumulated >= run.depreciable;
  return result;
}

namespace {

// A date as the first of its fiscal period in a calendar whose months are the
// fiscal periods; a fiscal year before the first representable year keeps
// the calendar date.
core::Date fiscal_month_date(const core::Date& date, std::uint32_t start_month) {
  const journal::FiscalPeriodRef ref = journal::fiscal_period_for(date, start_month);
  return core::Date::from_ymd(ref.fiscal_year, ref.period_number, 1).value_or(date);
}

}  // namespace

Result<AssetDepreciation> compute_fiscal_year_depreciation(
    const Decimal& purchase_price, const Decimal& residual_value, const core::Date& purchase_date,
    const std::optional<core::Date>& disposed_date, std::string_view depreciation_method,
    std::int64_t depreciation_years, std::uint32_t fiscal_start_month, std::int32_t fiscal_year) {
  std::optional<core::Date> disposed;
  if (disposed_date) disposed = fiscal_month_date(*disposed_date, fiscal_start_month);
  return compute_asset_depreciation(purchase_price, residual_value,
                                    fiscal_month_date(purchase_date, fiscal_start_month), disposed,
                                    depreciation_method, depreciation_years, fiscal_year);
}

std::uint32_t fiscal_start_month_of(storage::Connection& conn, std::string_view company_id) {
  return storage::parse_start_month(
      storage::setting_get(conn, company_id, "fiscal_year_start_month", "1"));
}

}  // namespace tallvane::fixed_assets
