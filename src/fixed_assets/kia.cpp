/*
 * Totals a fiscal year's asset purchases above the per-asset minimum and turns the sum into a
 * deduction through a bracket table held for 2026 alone. The same pass over the register gathers
 * assets disposed of in that year soon after purchase. A failing date or amount, or an overflowing
 * total, ends the whole calculation, so no partial overview is returned.
 */
#include "fixed_assets/kia.hpp"

#include <utility>

#include "fixed_assets/register.hpp"
#include "journal/fiscal_calendar.hpp"

namespace tallvane::fixed_assets {

namespace {

using core::Decimal;

// Dereferences the parse result unchecked, so pass only literals known to parse.
Decimal kia_dec(const char* text) { return *Decimal::parse(text); }

}  // namespace

std::optional<KiaResult> kia_bracket_for_year(std::int32_t rates_year,
                                              const Decimal& total_investment) {
  // No result means no rates are held for the year, which differs from a result with a zero
  // deduction.
  if (rates_year != 2026) return std::nullopt;
  KiaResult r{.rates_year = 2026,
              .total_investment = total_investment,
              .kia_amount = Decimal(),
              .rate_description = {},
              .source =
                  "Belastingdienst — Kleinschaligheidsinvesteringsaftrek 2026 "
                  "(overgenomen 2026-05-22)"};
  const Decimal fixed = Decimal::from_int(20072);
  // Upper bounds are inclusive and tested in ascending order, so each branch relies on the earlier
  // ones having failed.
  if (total_investment <= Decimal::from_int(2900)) {
    r.rate_description = "geen aftrek (investering t/m €2.900)";
  } else if (total_investment <= Decimal::from_int(71683)) {
    r.kia_amount = (total_investment * kia_dec("0.28")).round_dp(0);
    r.rate_description = "28% van het investeringsbedrag";
  } else if (total_investment <= Decimal::from_int(132746)) {
    r.kia_amount = fixed;
    r.rate_description = "vast bedrag €20.072";
  } else if (total_investment <= Decimal::from_int(398236)) {
    // Only the 7.56% part is rounded, before the subtraction.
    const Decimal reduction =
        ((total_investment - Decimal::from_int(132746)) * kia_dec("0.0756")).round_dp(0);
    // For 200000 the part above 132746 is 67254, times 0.0756 is 5084.4024, rounded to 5084, which
    // leaves 14988.
    const Decimal amount = fixed - reduction;
    if (amount.is_positive()) r.kia_amount = amount;
    r.rate_description = "€20.072 minus 7,56% van het deel boven €132.746";
  } else {
    r.rate_description = "geen aftrek (investering boven €398.236)";
  }
  return r;
}

storage::Result<KiaOverview> calculate_kia(storage::Connection& conn, std::string_view company_id,
                                           std::int32_t year) {
  auto rows = conn.query(
      "SELECT id, description, purchase_date, purchase_price, disposed_date FROM fixed_assets "
      "WHERE company_id = ?1 ORDER BY purchase_date, description",
      {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  KiaOverview overview;
  const Decimal threshold = Decimal::from_int(kKiaMinInvestmentPerAsset);
  // Investments and disposals count in the fiscal year they fall in (of a
  // year from April, 2025 runs from 1 April 2025 to 31 March 2026).
  const std::uint32_t start_month = journal::fiscal_year_start_month(conn, company_id);
  const auto fiscal_year_of = [start_month](const core::Date& d) {
    return journal::fiscal_period_for(d, start_month).fiscal_year;
  };
  for (const storage::Row& row : *rows) {
    KiaAsset asset;
    asset.id = row.str(0);
    asset.description = row.str(1);
    asset.purchase_date = row.str(2);
    auto purchased = parse_iso_date(asset.purchase_date);
    if (!purchased) return std::unexpected(std::move(purchased.error()));
    auto price = stored_asset_amount(asset.id, "purchase_price", row.str(3));
    if (!price) return std::unexpected(std::move(price.error()));
    asset.purchase_price = *price;
    // NULL and empty text both mean the asset is not disposed of.
    if (const auto text = row.text(4); text && !text->empty()) {
      auto disposed = parse_iso_date(*text);
      if (!disposed) return std::unexpected(std::move(disposed.error()));
      asset.disposed_date = *disposed;
    }
    const std::int32_t purchase_year = fiscal_year_of(*purchased);
    // The comparison is strict: an asset priced exactly at the minimum does not count.
    if (purchase_year == year && asset.purchase_price > threshold) {
      const auto sum = overview.total_investment.checked_add(asset.purchase_price);
      if (!sum) return storage::fail(storage::DomainError::validation("error.amount_overflow"));
      overview.total_investment = *sum;
      // Copied rather than moved, because an asset bought and disposed of in the same year also
      // goes into the disposal list below.
      overview.qualifying_assets.push_back(asset);
    }
    // Counts fiscal years, not elapsed days: for 2026 a purchase in 2022 gives 4 and is listed,
    // one in 2021 gives 5 and is not. The price minimum is not applied here.
    if (asset.disposed_date && fiscal_year_of(*asset.disposed_date) == year &&
        fiscal_year_of(*asset.disposed_date) - purchase_year < 5) {
      overview.disposal_candidates.push_back(std::move(asset));
    }
  }
  // Needs the finished total, so it follows the loop; for a year without rates the lists and total
  // are still returned.
  overview.kia = kia_bracket_for_year(year, overview.total_investment);
  return overview;
}

}  // namespace tallvane::fixed_assets
