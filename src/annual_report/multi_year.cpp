/*
 * Builds the multi-year comparison in two stages. One load first turns the booked lines of all
 * requested years into two lookup maps keyed by account and year, one with movements and one with
 * year-end balances. Then the report sections are read per parent, and each section adds up its
 * mapped accounts from the map that suits its parent. Sums stay exact until the output step, which
 * rounds them and writes them as text.
 */
#include "annual_report/multi_year.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "core/decimal_sum.hpp"
#include "journal/balances.hpp"
#include "report_data/report_loader.hpp"

namespace tallvane::annual_report {

namespace {

struct MultiYearParentSpec {
  // Must equal the parent value stored with the sections, since it is bound into the query that
  // selects them.
  std::string_view key;
  std::string_view label;
  bool credit_positive;  // credit minus debit, else debit minus credit
  bool balance_sheet;    // year-end balance, else the year's movement
};

// The order here is the order of the parents in the result. Loaded balances are debit minus
// credit, so credit_positive flips the sign: a net debit of 600 appears as -600 under
// pl_cost_of_sales but as 600 under pl_expenses.
constexpr std::array<MultiYearParentSpec, 6> kMultiYearParents = {{
    {"balance_assets", "Activa", false, true},
    {"balance_liabilities", "Passiva", true, true},
    {"pl_revenue", "Netto-omzet", true, false},
    {"pl_cost_of_sales", "Kostprijs van de omzet", true, false},
    {"pl_expenses", "Bedrijfskosten", false, false},
    {"pl_financial", "Financiele baten en lasten", true, false},
}};

storage::DomainError multi_year_range_error() {
  return storage::DomainError::storage("Multi-year balance exceeds the decimal range");
}

// Whether an account had lines in a year: a sum of no line is the zero
// without decimals, one of lines has their scale or is not zero.
bool multi_year_moved(const reports::AccountTotals& t) {
  return !t.debit.is_zero() || !t.credit.is_zero() || t.debit.scale() > 0 || t.credit.scale() > 0;
}

// Per account and year, from one pass over the lines up to the last year
// (report_data::load_years_totals): debit minus credit of the year's posted
// movements of every account that had lines that year, the mapped accounts
// outside the chart included; and the year-end balance by the balance
// sheet's own reading (earlier years carried from the latest opening on) of
// every chart account whose balance is not zero.
storage::Result<std::pair<journal::AccountYearBalances, journal::AccountYearBalances>>
load_year_figures(storage::Connection& conn, std::string_view company,
                  const std::vector<std::int32_t>& years) {
  // The mapped accounts are collected first because the loader must be told which ones to include
  // even when the chart lacks them. DISTINCT keeps an account mapped to several sections from
  // being listed twice.
  std::vector<std::string> mapped;
  auto rows = conn.scan(R"sql(
    SELECT DISTINCT sa.account_id
      FROM annual_report_section_accounts sa
      JOIN annual_report_sections s ON s.id = sa.section_id AND s.company_id = sa.company_id
     WHERE sa.company_id = ?1
  )sql",
                        {std::string(company)}, [&](const storage::Cursor& r) {
                          mapped.emplace_back(r.text(0));
                          return true;
                        });
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto totals = report_data::load_years_totals(conn, company, years, mapped);
  if (!totals) return std::unexpected(std::move(totals.error()));
  journal::AccountYearBalances movements;
  journal::AccountYearBalances year_ends;
  for (const report_data::YearTotals& year : *totals) {
    for (const auto& t : year.movements) {
      // An account with 100 debit and 100 credit is kept with a zero balance, since it did move.
      // For the section sums that equals a missing entry.
      if (multi_year_moved(t)) {
        movements.emplace(journal::AccountYear{t.account.id, year.fiscal_year}, t.balance);
      }
    }
    for (const auto& t : year.balances) {
      // Dropping zeros only keeps the map small, as the summing below treats an absent entry as
      // nothing to add.
      if (t.balance.is_zero()) continue;
      year_ends.emplace(journal::AccountYear{t.account.id, year.fiscal_year}, t.balance);
    }
  }
  return std::pair{std::move(movements), std::move(year_ends)};
}

}  // namespace

// With end year 2024, no count gives 2020 to 2024, a count of 1 is raised to 2 and gives 2023 and
// 2024, and a count of 50 is cut to 10 and starts at 2015.
std::vector<std::int32_t> multi_year_list(std::int32_t end_year,
                                          std::optional<std::int32_t> years) {
  const std::int32_t n = years ? std::clamp(*years, 2, 10) : 5;
  std::vector<std::int32_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = n - 1; i >= 0; --i) {
    // The subtraction runs in 64 bits because signed overflow in 32 bits would be undefined for a
    // year near the type's minimum.
    out.push_back(static_cast<std::int32_t>(static_cast<std::int64_t>(end_year) - i));
  }
  return out;
}

// Position i in every values and totals vector belongs to fiscal_years[i]. Any failed query or sum
// ends the call with an error, so no partly filled result is returned.
storage::Result<MultiYearBalances> multi_year_balances(
    storage::Connection& conn, std::string_view company,
    const std::vector<std::int32_t>& fiscal_years) {
  MultiYearBalances out;
  out.fiscal_years = fiscal_years;
  journal::AccountYearBalances movements;
  journal::AccountYearBalances year_ends;
  // Without years there is nothing to load, but the parents and their sections are still listed,
  // with empty value vectors.
  if (!fiscal_years.empty()) {
    auto figures = load_year_figures(conn, company, fiscal_years);
    if (!figures) return std::unexpected(std::move(figures.error()));
    movements = std::move(figures->first);
    year_ends = std::move(figures->second);
  }
  const std::size_t n = fiscal_years.size();
  for (const MultiYearParentSpec& spec : kMultiYearParents) {
    MultiYearParent parent{
        std::string(spec.key), std::string(spec.label), {}, std::vector<core::Decimal>(n)};
    // The id breaks ties in sort_order, so the order of sections is the same on each run.
    auto sections = conn.query(R"sql(
      SELECT id, label, calculated FROM annual_report_sections
       WHERE company_id = ?1 AND parent = ?2 ORDER BY sort_order, id
    )sql",
                               {std::string(company), std::string(spec.key)});
    if (!sections) return std::unexpected(std::move(sections.error()));
    const journal::AccountYearBalances& source = spec.balance_sheet ? year_ends : movements;
    for (const storage::Row& s : *sections) {
      // It is left out of the result altogether, so its amount cannot count a second time in the
      // parent's total.
      if (s.int64(2) != 0) continue;  // a calculated line has no accounts
      // Starts at zero for each year, so a section without mapped accounts still appears, with
      // zeros.
      MultiYearSection section{s.str(1), std::vector<core::Decimal>(n)};
      auto accounts = conn.query(
          "SELECT account_id FROM annual_report_section_accounts WHERE section_id = ?1 AND "
          "company_id = ?2",
          {s.int64(0), std::string(company)});
      if (!accounts) return std::unexpected(std::move(accounts.error()));
      for (const storage::Row& a : *accounts) {
        const std::string account = a.str(0);
        for (std::size_t i = 0; i < n; ++i) {
          auto it = source.find(journal::AccountYear{account, fiscal_years[i]});
          if (it == source.end()) continue;
          // A liability with a credit balance of 500 is stored as -500 and becomes 500 here; an
          // asset with a debit balance of 500 stays 500.
          const core::Decimal amount = spec.credit_positive ? -it->second : it->second;
          auto sum = core::exact_add(section.values[i], amount);
          if (!sum) return std::unexpected(multi_year_range_error());
          section.values[i] = *sum;
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        // Totals add the unrounded section values. Two sections of 0.005 are each written as 0,
        // while their total of 0.010 is written as 0.01.
        auto sum = core::exact_add(parent.totals_per_year[i], section.values[i]);
        if (!sum) return std::unexpected(multi_year_range_error());
        parent.totals_per_year[i] = *sum;
      }
      // Comes after the totals loop because the move empties the section's values.
      parent.sections.push_back(std::move(section));
    }
    out.parents.push_back(std::move(parent));
  }
  return out;
}

// Rounding goes half to even: 2.345 becomes 2.34 and 2.355 becomes 2.36.
std::vector<std::string> amounts_to_texts(const std::vector<core::Decimal>& amounts) {
  std::vector<std::string> texts;
  texts.reserve(amounts.size());
  for (const core::Decimal& v : amounts) texts.push_back(v.round_dp(2).to_string());
  return texts;
}

core::json::Json to_json(const MultiYearBalances& balances) {
  using core::json::Json;
  // Amounts go out as JSON strings, which spares them a trip through binary floating point; the
  // fiscal years below are passed as integers.
  auto amounts = [](const std::vector<core::Decimal>& values) {
    Json arr = Json::array();
    for (std::string& text : amounts_to_texts(values)) arr.push_back(std::move(text));
    return arr;
  };
  Json parents = Json::array();
  for (const MultiYearParent& p : balances.parents) {
    Json sections = Json::array();
    for (const MultiYearSection& s : p.sections) {
      Json section = Json::object();
      section["label"] = s.label;
      section["values"] = amounts(s.values);
      sections.push_back(std::move(section));
    }
    Json parent = Json::object();
    parent["parent"] = p.parent;
    parent["label"] = p.label;
    parent["sections"] = std::move(sections);
    parent["totals_per_year"] = amounts(p.totals_per_year);
    parents.push_back(std::move(parent));
  }
  Json out = Json::object();
  out["fiscal_years"] = balances.fiscal_years;
  out["parents"] = std::move(parents);
  return out;
}

}  // namespace tallvane::annual_report
