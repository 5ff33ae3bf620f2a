// The figures of a company's annual report for one fiscal year, beside the
// year before, as one JSON document: the company, its texts and size class,
// the balance sheet (assets, liabilities, the balance check), the profit and
// loss account down to the result before tax, the partners' capital and the
// fixed-asset schedule. Computed on request from the posted bookings, never
// stored; the JSON answer and the printed report both come from here.
//
// Balance-sheet sections show each account's year-end balance as the balance
// sheet reads it (earlier years carried from the account's latest opening on);
// profit-and-loss sections the year's posted lines. Amounts are exact
// decimals, summed unrounded and rounded half to even to two decimals only
// where written.
// Thread-safety: stateless; the connection is the caller's.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/clock.hpp"
#include "core/json_write.hpp"
#include "storage/db.hpp"

namespace tallvane::annual_report {

struct AnnualReportOptions {
  std::int32_t fiscal_year = 0;
  // Put the year's result (after the tax on it) into the first equity
  // section of the liabilities.
  bool post_result_destination = false;
  // Leave the accounts that the exclusion rules name out of the
  // profit-and-loss sections.
  bool exclude_result_accounts = false;
};

// The document of `company_id` (keys in this order): company_id,
// company_name, company_city, legal_form, company_size, fiscal_year,
// previous_year, fiscal_year_first_day and fiscal_year_last_day (the year's
// own days by the company's fiscal calendar, "%Y-%m-%d"; left out for a year
// it cannot date), generated_at (local time with its offset, from `clock`),
// balance {assets, liabilities (holding the year's result after tax: in the
// first equity section when post_result_destination puts it there, else on
// its own line "Resultaat boekjaar", `year_result`), post_result_destination,
// check},
// profit_loss {revenue, cost_of_sales, gross_margin, expenses,
// operating_result, financial, result_before_tax}, unmapped_accounts
// [{account_id, description, account_type, current, previous}] (the chart
// accounts with an amount in either year that sit in no non-calculated
// section of their own side; while one has an amount in a year, that year's
// balanced_ flag is false), texts, stakeholders, fixed_assets. The partners
// share capital_year_net_result, as the capital screen does. Only reads. A
// company without sections is no_sections_error() (sections.hpp);
// a mapped account that is not in the chart of accounts fails with NotFound
// "LedgerAccount".
storage::Result<core::json::Json> compute_annual_report_data(storage::Connection& conn,
                                                             const core::Clock& clock,
                                                             std::string_view company_id,
                                                             const AnnualReportOptions& options);

}  // namespace tallvane::annual_report
