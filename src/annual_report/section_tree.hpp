// The section blocks of the annual report: the sections a company set up
// under one parent key, in their order, each with the accounts mapped to it
// and their amounts in the fiscal year and the year before, with the totals
// per section and per block. And the two steps the report applies to
// finished blocks: leaving the result accounts out of a profit-and-loss
// block, and putting the year's result into the equity section.
// Amounts stay unrounded in the records; to_json rounds them (half to even,
// two decimals) as it writes them.
// Thread-safety: stateless functions; the connection is the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "booking_templates/exclusion_matching.hpp"
#include "core/decimal.hpp"
#include "core/json_write.hpp"
#include "storage/db.hpp"

namespace tallvane::annual_report {

// One chart account with its debit-minus-credit amounts in the fiscal year
// and in the year before, as the block kind reads them (year-end balances
// for the balance sheet, the year's movements for profit and loss).
struct ChartAccountFigures {
  std::string description;
  core::Decimal current;
  core::Decimal previous;
};

// Every account of the company's chart, by id.
using ChartFigures = std::map<std::string, ChartAccountFigures, std::less<>>;

struct AccountLine {
  std::string account_id;
  std::string description;
  std::optional<std::string> sub_label;
  core::Decimal current;  // signed by the block's convention
  core::Decimal previous;
};

struct ReportSection {
  std::int64_t id = 0;
  std::string label;
  bool show_detail = true;
  bool calculated = false;  // no accounts, zero totals, not in the block's totals
  core::Decimal current_total;
  core::Decimal previous_total;
  std::vector<AccountLine> accounts;
  bool received_result = false;  // the section the year's result was put into
  bool year_result = false;      // the line the year's result stands on by itself
};

struct SectionBlock {
  std::string parent;
  std::vector<ReportSection> sections;
  core::Decimal total_current;
  core::Decimal total_previous;
};

// Whether a parent key's amounts read credit minus debit (liabilities,
// revenue, financial results); assets, costs and the tax read debit minus credit.
bool parent_reads_credit_positive(std::string_view parent);

// The block of `parent`: its sections by sort order then id, each section's
// mappings by sort order then account id, every amount taken from `figures`
// and signed by the parent's convention. A mapped account that `figures`
// does not hold (not in the chart) fails with NotFound "LedgerAccount".
storage::Result<SectionBlock> build_custom_section_tree(storage::Connection& conn,
                                                        std::string_view company_id,
                                                        std::string_view parent,
                                                        const ChartFigures& figures);

// Leaves out the lines the exclusion rules name for profit and loss, on the
// unrounded amounts: with no rule that applies the totals stay as they were.
storage::Result<void> strip_block_result_accounts(
    SectionBlock& block, const std::vector<booking_templates::ExclusionRule>& rules);

// Adds the results to the first section that is not calculated and is
// labelled "Eigen vermogen" (ASCII letter case aside, nothing trimmed), and
// totals the block again; a block without one is left as it was. The result
// is counted once however many sections carry the label.
storage::Result<void> post_result_to_equity(SectionBlock& block, const core::Decimal& current,
                                            const core::Decimal& previous);

// The label of the year's result standing by itself among the liabilities.
inline constexpr std::string_view kYearResultLabel = "Resultaat boekjaar";

// Puts the results on a line of their own (id 0, kYearResultLabel, no
// accounts) right after the first non-calculated "Eigen vermogen" section, or
// first when there is none, and totals the block again: the balance sheet of
// a year whose result went into no section still holds it.
storage::Result<void> add_year_result_line(SectionBlock& block, const core::Decimal& current,
                                           const core::Decimal& previous);

// {"parent", "sections": [{"id", "label", "show_detail", "calculated",
// "current_total", "previous_total", "accounts": [{"account_id",
// "description", "sub_label", "current", "previous"}],
// "post_result_destination" (only where the result went), "year_result"
// (only on the result's own line)}], "total_current", "total_previous"}.
core::json::Json to_json(const SectionBlock& block);

// The amount text of the annual report: half to even to two decimals, never
// padded ("1500", "12.5", "12.50" for 12.505).
std::string report_amount_text(const core::Decimal& amount);

}  // namespace tallvane::annual_report
