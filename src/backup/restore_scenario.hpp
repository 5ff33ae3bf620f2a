// One company of a backup brought back at once as a scenario company: a new
// `companies` row marked is_scenario = 1 under the live company of the same
// id (made from the backup's name when missing), with copies of that
// company's rows from fifteen bookkeeping tables. The image goes to a private
// working copy that is attached as `bak` to one pooled connection; every table
// is one INSERT ... SELECT of the columns both sides have, inside one
// transaction, so the scenario is there whole or not at all. The connection
// goes back with nothing attached and the copy is removed on every path.
// Thread-safety: stateless; concurrent requests use their own copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "storage/db.hpp"

namespace tallvane::backup {

inline constexpr std::string_view kScenarioTables[] = {
    "settings",
    "ledger_accounts",
    "journals",
    "fiscal_years",
    "fiscal_periods",
    "vat_codes",
    "ob_rubriek_mapping",
    "relations",
    "relation_bank_accounts",
    "transactions",
    "transaction_lines",
    "budgets",
    "annual_report_texts",
    "margin_period_totals",
    "sequences",
};

struct ScenarioRestore {
  std::string scenario_id;
  std::string parent_id;
  std::string label;
  std::vector<std::pair<std::string, std::int64_t>> rows_copied;  // table, rows
};

// Copies the rows of `source_id` in bak.<table> into main.<table> under
// `scenario_id`: the live table's columns that the backup's table also has,
// `company_id` replaced. 0 when the table lacks company_id on either side or
// is missing from the backup. REQUIRES: `bak` attached, a transaction open.
storage::Result<std::int64_t> copy_company_table(storage::Connection& conn, std::string_view table,
                                                 std::string_view source_id,
                                                 std::string_view scenario_id);

// The whole restore of `source_id` from the opened `image` of the backup
// `filename` (as the request named it).
storage::Result<ScenarioRestore> restore_company_as_scenario(storage::Pool& pool,
                                                             const std::string& image,
                                                             std::string_view filename,
                                                             std::string_view source_id,
                                                             const core::Clock& clock);

}  // namespace tallvane::backup
