// scenarios — what-if copies of a company: a company row marked
// is_scenario = 1 under its parent, filled by storage::copy_company_tables in
// one transaction, so bookings in it never reach the parent. Listed per
// parent, compared with the parent on four key figures, and deleted as a
// whole by the companies purge. A scenario holds no mail switch, recipient or
// secret of its parent, so it neither mails nor polls.
// Thread-safety: stateless; each call works on the connection it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "storage/db.hpp"
#include "storage/tenant_copy.hpp"

namespace tallvane::scenarios {

struct CreateScenarioInput {
  std::string parent_id;  // resolved by the caller
  std::string label;      // trimmed here
  std::optional<std::string> note;
  std::optional<std::string> created_by;
};

struct CreatedScenario {
  std::string scenario_id;
  std::string name;
  std::string parent_id;
  std::string label;
  std::vector<storage::TableCopyCount> rows_copied;
};

// Makes the scenario and writes its audit row after it shows (a failure of
// that row is ignored). The copy runs in slices before the company row exists
// and one short transaction inserts that row; only while a trigger the copy
// does not satisfy itself is on, everything runs in one immediate
// transaction. REQUIRES: no transaction open on `conn`. Refusals:
// "error.scenario.empty_label", not found "Company", a scenario or the
// `system` company as parent, "error.scenario.company_insert_failed|detail=",
// "error.scenario.copy_failed|table=&detail="; nothing is left by any.
storage::Result<CreatedScenario> create_scenario(storage::Connection& conn,
                                                 const CreateScenarioInput& in,
                                                 const core::Clock& clock);

struct ScenarioRow {
  std::string id;
  std::string name;
  std::optional<std::string> parent_company_id;
  std::optional<std::string> label;
  std::optional<std::string> note;
  std::optional<std::string> created_at;
  std::optional<std::string> created_by;
  std::optional<std::string> created_by_name;
};

// The scenarios of `parent_id`, newest first, those without a time last.
storage::Result<std::vector<ScenarioRow>> list_scenarios(storage::Connection& conn,
                                                         std::string_view parent_id);

struct ScenarioRef {
  std::string id;
  std::string name;
  std::string parent_id;
};

// The scenario `id` with its parent: not found "Scenario"; a company that is
// no scenario "error.scenario.not_a_scenario"; one without a parent is a
// storage error. Callers check access to the parent with it.
storage::Result<ScenarioRef> find_scenario(storage::Connection& conn, std::string_view id);

// Deletes the scenario, only when the company read inside the transaction
// that hides it is a scenario whose parent is not the `system` company: its
// row goes in one short transaction, every row that names it afterwards in
// slices (a failure there is answered; what it left is the sweep's). The audit row goes to the
// parent after that.
storage::Result<ScenarioRef> delete_scenario(storage::Connection& conn, std::string_view id,
                                             const std::optional<std::string>& user);

struct CompareTotals {
  std::string company_id;
  std::string name;
  std::string net_result;
  std::string total_assets;
  std::string total_liabilities;
  std::int64_t transaction_count = 0;
};

// Four key figures over every booked line of the company, exact decimal sums
// of the base amounts (the amount where none is stored).
storage::Result<CompareTotals> scenario_totals(storage::Connection& conn,
                                               std::string_view company_id, std::string_view name);

struct ScenarioComparison {
  CompareTotals parent;
  CompareTotals scenario;
};

// The parent's figures (named by its id when its row is gone) beside the
// scenario's.
storage::Result<ScenarioComparison> compare_scenario(storage::Connection& conn,
                                                     const ScenarioRef& scenario);

}  // namespace tallvane::scenarios
