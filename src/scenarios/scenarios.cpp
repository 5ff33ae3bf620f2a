/*
 * Keeps what-if companies next to the company they were made from, from creation through listing
 * and comparison to removal. create_scenario checks the parent, then builds in slices or in one
 * transaction and ends with an audit row under the parent. In the sliced way a row in
 * company_builds is the shared marker: it is committed before the first copied row and taken away
 * in the transaction that makes the company visible. delete_scenario checks through find_scenario
 * and hides the company in one transaction, then removes its rows. compare_scenario runs
 * scenario_totals once for the parent and once for the scenario.
 */
#include "scenarios/scenarios.hpp"

#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "audit/audit_store.hpp"
#include "companies/company_store.hpp"
#include "storage/company_build.hpp"
#include "storage/long_write.hpp"
#include "storage/long_write_wait.hpp"
#include "storage/tenant_copy.hpp"
#include "core/decimal.hpp"
#include "core/decimal_sum.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"

namespace tallvane::scenarios {

namespace {

using storage::DomainError;

// Binds an absent text as SQL NULL, so it stays distinct from an empty string.
storage::Value scenario_optional_value(const std::optional<std::string>& text) {
  if (!text) return storage::Null{};
  return *text;
}

// A database text inside a coded error's parameters: its separators replaced.
std::string scenario_error_detail(const DomainError& error) {
  // A coded error has the form code|key=value&key=value, so a raw separator in the text would be
  // read as the start of another parameter. The text "a|b&c" goes in as "a;b+c". An error without
  // a message is shown through display().
  std::string text = error.message.empty() ? error.display() : error.message;
  for (char& c : text) {
    if (c == '|') c = ';';
    if (c == '&') c = '+';
  }
  return text;
}

// Lets the account map in scenario_totals be searched with a string_view. Together with
// std::equal_to<> this avoids building a std::string for a lookup; both must stay transparent for
// that to work.
struct ScenarioTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// Compares without regard to ASCII case, so another spelling of the reserved id is refused as
// well.
bool is_system_company(std::string_view id) {
  return core::equals_ignore_ascii_case(id, companies::kSystemCompany);
}

// The company row of the scenario, from its parent's, when the parent is
// still an ordinary company.
storage::Result<void> insert_scenario_company(storage::Connection& conn,
                                              const CreateScenarioInput& in,
                                              const CreatedScenario& out,
                                              const std::string& created_at) {
  // The address and tax fields come from the parent row; the id, name, label and note are the
  // scenario's own. The WHERE clause repeats the parent check at the moment of writing:
  // create_scenario looked before any write transaction was open, and the parent may have gone or
  // changed since. In that case the SELECT yields no row and the insert succeeds with a count of
  // 0.
  auto inserted = conn.execute(
      "INSERT INTO companies (id, name, tax_registration_country, tax_ident, street, city, "
      "postal_code, country, parent_company_id, is_scenario, scenario_label, scenario_note, "
      "scenario_created_at, scenario_created_by) SELECT ?1, ?2, tax_registration_country, "
      "tax_ident, street, city, postal_code, country, ?3, 1, ?4, ?5, ?6, ?7 FROM companies "
      "WHERE id = ?3 AND is_scenario = 0",
      {out.scenario_id, out.name, out.parent_id, out.label, scenario_optional_value(in.note),
       created_at, scenario_optional_value(in.created_by)});
  if (!inserted) {
    // A busy database goes back unchanged so that a caller can still recognise it and try again;
    // wrapped in a validation error it would look final.
    if (storage::is_storage_busy(inserted.error())) {
      return std::unexpected(std::move(inserted.error()));
    }
    return std::unexpected(
        DomainError::validation(fmt::format("error.scenario.company_insert_failed|detail={}",
                                            scenario_error_detail(inserted.error()))));
  }
  // Zero rows is no database error, so it needs its own check; without it the build would go on
  // for a company that was never inserted.
  if (*inserted != 1) {
    return std::unexpected(DomainError::validation("error.scenario.company_insert_no_rows"));
  }
  return {};
}

// Takes the failure by value because its error is moved out. The two temporary refusals must be
// tested before the wrapping below, which turns the error into plain text.
DomainError scenario_copy_error(storage::TableCopyFailure failure) {
  // A busy database is a try-again-later, not a failed copy.
  if (storage::is_storage_busy(failure.error)) return std::move(failure.error);
  // So is a long write of the company running: the refusal that names it.
  if (storage::is_long_write_refusal(failure.error)) return std::move(failure.error);
  return DomainError::validation(fmt::format("error.scenario.copy_failed|table={}&detail={}",
                                             failure.table, scenario_error_detail(failure.error)));
}

// The company row and every copy in one immediate transaction: while a
// trigger the copy does not satisfy itself is on, its rows need their
// company first.
storage::Result<void> build_scenario_at_once(storage::Connection& conn,
                                             const CreateScenarioInput& in, CreatedScenario& out,
                                             const std::string& created_at) {
  // Immediate mode takes the write lock at the start, so the parent check inside the insert and
  // the copy see one state. A return before the commit leaves nothing committed.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto inserted = insert_scenario_company(conn, in, out, created_at); !inserted) {
    return inserted;
  }
  auto copied = storage::copy_company_tables(conn, "main", out.parent_id, out.scenario_id);
  if (!copied) return std::unexpected(scenario_copy_error(std::move(copied.error())));
  out.rows_copied = std::move(*copied);
  return tx->commit();
}

// The copy in slices, other writers taking their turn in between, before the
// company row exists: nothing of the scenario shows until one short
// transaction inserts its row. A failure removes what was written; a stop
// leaves it to the sweep.
storage::Result<void> build_scenario_in_slices(storage::Connection& conn,
                                               const CreateScenarioInput& in, CreatedScenario& out,
                                               const std::string& created_at) {
  // Lives to the end of the function, so it spans the registration, the copy and the clean-up
  // after a failure.
  const storage::ActiveCompanyBuild working(out.scenario_id);
  {
    auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Two scalar subqueries always give one row, which is why it is read without testing for
    // absence. The first column counts companies that already hold the new id; the second is NULL
    // when the parent is gone and 1 when it is itself a scenario.
    auto taken = conn.query_one(
        "SELECT (SELECT COUNT(*) FROM companies WHERE id = ?1), (SELECT is_scenario FROM "
        "companies WHERE id = ?2)",
        {out.scenario_id, out.parent_id});
    if (!taken) return std::unexpected(std::move(taken.error()));
    // The company row comes last here, so a taken id has to be caught before the copy. Found
    // later, the clean-up below would remove rows by that id, which then belong to the company
    // already there. The wording is that of SQLite for a duplicate key, so both ways of building
    // answer alike.
    if ((**taken).int64(0) != 0) {
      return std::unexpected(DomainError::validation(
          "error.scenario.company_insert_failed|detail=UNIQUE constraint failed: companies.id"));
    }
    if ((**taken).is_null(1) || (**taken).int64(1) != 0) {
      return std::unexpected(DomainError::validation("error.scenario.company_insert_no_rows"));
    }
    // Registered and committed before the first row is copied: if the process stops halfway, this
    // row is what leads the sweep to the leftovers.
    if (auto registered =
            storage::register_company_build(conn, out.scenario_id, "build", created_at);
        !registered) {
      if (storage::is_storage_busy(registered.error())) {
        return std::unexpected(std::move(registered.error()));
      }
      return std::unexpected(
          DomainError::validation(fmt::format("error.scenario.company_insert_failed|detail={}",
                                              scenario_error_detail(registered.error()))));
    }
    if (auto committed = tx->commit(); !committed) return committed;
  }
  // Gathers the failures of the copy and of the closing transaction in one result, so the clean-up
  // stands in one place. A transaction opened inside has also ended by the time the clean-up
  // starts.
  auto built = [&]() -> storage::Result<void> {
    auto copied =
        storage::copy_company_tables_in_slices(conn, "main", out.parent_id, out.scenario_id);
    if (!copied) return std::unexpected(scenario_copy_error(std::move(copied.error())));
    out.rows_copied = std::move(*copied);
    auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Taking away the marker and inserting the company belong in one transaction. Apart, a failure
    // between them would leave either copied rows that nothing leads to, or a visible company
    // still marked as an unfinished build.
    if (auto gone = conn.execute("DELETE FROM company_builds WHERE id = ?1", {out.scenario_id});
        !gone) {
      return std::unexpected(std::move(gone.error()));
    }
    if (auto inserted = insert_scenario_company(conn, in, out, created_at); !inserted) {
      return inserted;
    }
    return tx->commit();
  }();
  // The caller gets the failure of the build itself; the outcome of the clean-up does not replace
  // it.
  if (!built) {
    // Best effort: what is left stays registered for the sweep.
    (void)storage::remove_company_rows_in_slices(conn, out.scenario_id);
    return built;
  }
  return {};
}

}  // namespace

storage::Result<CreatedScenario> create_scenario(storage::Connection& conn,
                                                 const CreateScenarioInput& in,
                                                 const core::Clock& clock) {
  CreatedScenario out;
  // Trimming comes before the test, so a label of blanks alone is refused too, and the name and
  // audit text carry the trimmed form.
  out.label = std::string(core::trim(in.label));
  if (out.label.empty())
    return std::unexpected(DomainError::validation("error.scenario.empty_label"));
  out.parent_id = in.parent_id;
  if (is_system_company(out.parent_id)) {
    return std::unexpected(DomainError::validation("error.company.reserved_system"));
  }
  // This look-up gives precise refusals before any write and supplies the parent's name. It does
  // not hold the parent in place; the insert of the company row checks again.
  auto parent =
      conn.query_one("SELECT name, is_scenario FROM companies WHERE id = ?1", {out.parent_id});
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!*parent) return std::unexpected(DomainError::not_found("Company", out.parent_id));
  if ((*parent)->int64(1) != 0) {
    return std::unexpected(DomainError::validation("error.scenario.parent_is_scenario"));
  }
  // The id is the parent's id, "__scn_", eight digits for the day, an underscore and six for the
  // time. It is only as fine as a second: a second scenario of the same parent within that second
  // gets the same id and is refused by the builders.
  const std::string stamp = core::format_civil(clock.now().to_civil(0), "%Y%m%d_%H%M%S");
  out.scenario_id = fmt::format("{}__scn_{}", out.parent_id, stamp);
  // Its writes are the new company's: none waits for a long write of the
  // company it is made from (whose snapshot refuses one instead).
  const storage::CompanyWriteScope writes_for(out.scenario_id);
  out.name = fmt::format("{} \u2014 {}", (*parent)->str(0), out.label);
  const std::string created_at = clock.now().to_rfc3339();

  auto covered = storage::tenant_copy_triggers_covered(conn);
  if (!covered) return std::unexpected(std::move(covered.error()));
  auto made = *covered ? build_scenario_in_slices(conn, in, out, created_at)
                       : build_scenario_at_once(conn, in, out, created_at);
  if (!made) return std::unexpected(std::move(made.error()));

  std::string tables;
  // Lists the copied tables for the audit text. Counts of 12 and 340 for tables a and b become
  // "a:12", "b:340", each pair in quotes.
  for (const storage::TableCopyCount& c : out.rows_copied) {
    if (!tables.empty()) tables += ", ";
    tables += fmt::format("\"{}:{}\"", c.table, c.rows);
  }
  // The scenario stands; a lost audit row does not undo it.
  (void)audit::insert_audit_record(
      conn, audit::AuditRecord{out.parent_id, in.created_by, "scenario_create", "company",
                               out.scenario_id,
                               fmt::format("label='{}' tables=[{}]", out.label, tables)});
  return out;
}

storage::Result<std::vector<ScenarioRow>> list_scenarios(storage::Connection& conn,
                                                         std::string_view parent_id) {
  // The LEFT JOIN keeps a scenario in the list when its creator is not recorded or has no user
  // row.
  auto rows = conn.query(
      "SELECT c.id, c.name, c.parent_company_id, c.scenario_label, c.scenario_note, "
      "c.scenario_created_at, c.scenario_created_by, u.display_name, u.username "
      "FROM companies c LEFT JOIN users u ON u.id = c.scenario_created_by "
      "WHERE c.is_scenario = 1 AND c.parent_company_id = ?1 "
      "ORDER BY c.scenario_created_at DESC NULLS LAST",
      {std::string(parent_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ScenarioRow> out;
  out.reserve(rows->size());
  for (const storage::Row& r : *rows) {
    ScenarioRow row{r.str(0),  r.str(1),  r.text(2), r.text(3),
                    r.text(4), r.text(5), r.text(6), std::nullopt};
    // Falls back from display name to user name to the stored creator id. Only a NULL moves on to
    // the next, and with no creator recorded the field stays empty.
    row.created_by_name = r.text(7);
    if (!row.created_by_name) row.created_by_name = r.text(8);
    if (!row.created_by_name) row.created_by_name = row.created_by;
    out.push_back(std::move(row));
  }
  return out;
}

storage::Result<ScenarioRef> find_scenario(storage::Connection& conn, std::string_view id) {
  auto row =
      conn.query_one("SELECT name, parent_company_id, is_scenario FROM companies WHERE id = ?1",
                     {std::string(id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(DomainError::not_found("Scenario", std::string(id)));
  if ((*row)->integer(2) != 1) {
    return std::unexpected(DomainError::validation("error.scenario.not_a_scenario"));
  }
  auto parent = (*row)->text(1);
  // A scenario row without a parent is inconsistent stored data rather than a wrong request, hence
  // a storage error and not a validation error.
  if (!parent) {
    return std::unexpected(DomainError::storage("scenario heeft geen parent_company_id"));
  }
  return ScenarioRef{std::string(id), (*row)->str(0), std::move(*parent)};
}

storage::Result<ScenarioRef> delete_scenario(storage::Connection& conn, std::string_view id,
                                             const std::optional<std::string>& user) {
  // Declared outside the block because the id and the parent are still needed after the
  // transaction has ended, for the removal and the audit row.
  ScenarioRef found;
  {
    auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Read inside the transaction: what is deleted is what was checked.
    auto checked = find_scenario(conn, id);
    if (!checked) return std::unexpected(std::move(checked.error()));
    found = std::move(*checked);
    if (is_system_company(found.parent_id)) {
      return std::unexpected(DomainError::validation("error.company.reserved_system"));
    }
    // Gone from sight at once; its rows follow in slices.
    if (auto hidden = companies::hide_company_for_removal(conn, found.id); !hidden) {
      return std::unexpected(std::move(hidden.error()));
    }
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
  }
  {
    // The transaction above is closed by now, so the removal in slices does not run inside it.
    const storage::ActiveCompanyBuild working(found.id);
    // The scenario is gone for everyone now; a failure is answered, and the
    // rows it left stay registered for the sweep.
    if (auto removed = storage::remove_company_rows_in_slices(conn, found.id); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
  }
  (void)audit::insert_audit_record(
      conn, audit::AuditRecord{
                found.parent_id, user, "scenario_delete", "company", found.id,
                user ? fmt::format("user=Some(\"{}\")", *user) : std::string("user=None")});
  return found;
}

// Works in two passes: first the accounts of the chart, then the lines, added to company-wide sums
// for profit and loss and to one balance per balance sheet account. Assets and liabilities can
// only be split afterwards, because the sign of a balance is known once its last line is in.
storage::Result<CompareTotals> scenario_totals(storage::Connection& conn,
                                               std::string_view company_id, std::string_view name) {
  CompareTotals out{std::string(company_id), std::string(name), "0", "0", "0", 0};
  const std::vector<storage::Value> params = {std::string(company_id)};
  // The chart's accounts of the two types; a line on any other counts nowhere.
  struct ScenarioAccount {
    bool profit_loss = false;
    // Set once a debit or credit line lands on a balance account; accounts without one are passed
    // over in the final split.
    bool booked = false;
    core::CentsSum balance;
  };
  // Maps an account id to its index in `accounts`. An index stays valid while that vector grows,
  // where a pointer would not.
  std::unordered_map<std::string, std::size_t, ScenarioTextHash, std::equal_to<>> slots;
  std::vector<ScenarioAccount> accounts;
  auto charted = conn.scan(
      "SELECT id, account_type FROM ledger_accounts WHERE company_id = ?1 "
      "AND account_type IN ('ProfitLoss', 'Balance')",
      params, [&](const storage::Cursor& r) {
        // The size before the push is the index the new element will get. Should an id come twice,
        // emplace inserts nothing and the first entry stands, so map and vector keep in step.
        if (slots.emplace(std::string(r.text(0)), accounts.size()).second) {
          accounts.push_back({r.text(1) == "ProfitLoss", false, core::CentsSum()});
        }
        return true;
      });
  if (!charted) return std::unexpected(std::move(charted.error()));

  // Every line of the company in one pass along the lines' covering index,
  // summed per account in memory: amounts of the stored two-decimal form as
  // whole cents, others as exact decimals (core::CentsSum), so that a line
  // costs no decimal arithmetic.
  core::CentsSum debit;
  core::CentsSum credit;
  // The scan callback can only answer true or false, so the reason for stopping is carried out of
  // it here and turned into an error after the scan.
  const char* overflow = nullptr;
  // Adds one stored amount to a sum, or takes it off. With subtract set, "12.50" goes in as -1250
  // cents. It answers false on overflow alone, which the callback passes on.
  const auto add = [&](core::CentsSum& total, std::string_view text, bool subtract) {
    if (const auto cents = core::plain_cents(text)) {
      total.add_cents(subtract ? -*cents : *cents);
      return true;
    }
    // An amount that does not read counts as zero.
    auto parsed = core::Decimal::parse(core::trim(text));
    const core::Decimal amount = parsed ? *parsed : core::Decimal();
    if (!total.add(subtract ? -amount : amount)) {
      overflow = subtract ? "decimal overflow in subtraction" : "decimal overflow in addition";
      return false;
    }
    return true;
  };
  std::string last_account;
  // The value accounts.size() means that no account has been found yet. Successive lines of one
  // account then skip the map look-up; the order of the lines affects speed and not the outcome,
  // since a change of account leads to a new look-up.
  std::size_t last_slot = accounts.size();
  auto scanned = conn.scan(
      "SELECT account_id, debit_credit, COALESCE(base_amount, amount) FROM transaction_lines "
      "WHERE company_id = ?1",
      params, [&](const storage::Cursor& r) {
        const std::string_view account = r.text(0);
        if (last_slot == accounts.size() || account != last_account) {
          const auto it = slots.find(account);
          // A line on an account outside the two types leaves the remembered account untouched, so
          // that one is still right for the next line.
          if (it == slots.end()) return true;
          last_account.assign(account);
          last_slot = it->second;
        }
        ScenarioAccount& target = accounts[last_slot];
        const std::string_view side = r.text(1);
        const bool is_debit = side == "Debit";
        const bool is_credit = side == "Credit";
        if (!is_debit && !is_credit) return true;
        const std::string_view amount = r.text(2);
        // Profit and loss lines need no split per account, as only their company-wide difference
        // is reported. On a balance account a debit adds and a credit subtracts.
        if (target.profit_loss) return add(is_debit ? debit : credit, amount, false);
        target.booked = true;
        return add(target.balance, amount, is_credit);
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (overflow != nullptr) {
    return std::unexpected(DomainError::storage(fmt::format("scenario totals: {}", overflow)));
  }
  // An overflow found while the sums are put together is thrown, so that one catch gives it the
  // same form as an overflow during the scan.
  try {
    const auto value_of = [](const core::CentsSum& sum) {
      auto value = sum.value();
      if (!value) throw core::DecimalOverflow("decimal overflow in addition");
      return *value;
    };
    core::Decimal assets;
    core::Decimal liabilities;
    // The sign of the balance decides the side, not a property of the account. Debits of 100 with
    // credits of 30 leave 70 for the assets; a lone credit of 50 leaves -50 and adds 50 to the
    // liabilities. A zero balance adds to neither.
    for (const ScenarioAccount& account : accounts) {
      if (!account.booked) continue;
      const core::Decimal balance = value_of(account.balance);
      if (balance.is_positive()) assets += balance;
      if (balance.is_negative()) liabilities += balance.abs();
    }
    // Credits minus debits, so a profit is positive: credits of 500 and debits of 320 give 180.
    out.net_result = (value_of(credit) - value_of(debit)).to_string();
    out.total_assets = assets.to_string();
    out.total_liabilities = liabilities.to_string();
  } catch (const core::DecimalOverflow& e) {
    return std::unexpected(DomainError::storage(fmt::format("scenario totals: {}", e.what())));
  }
  auto count = conn.query_one("SELECT COUNT(*) FROM transactions WHERE company_id = ?1", params);
  if (count && *count) out.transaction_count = (*count)->int64(0);
  return out;
}

storage::Result<ScenarioComparison> compare_scenario(storage::Connection& conn,
                                                     const ScenarioRef& scenario) {
  auto parent_name =
      conn.query_one("SELECT name FROM companies WHERE id = ?1", {scenario.parent_id});
  if (!parent_name) return std::unexpected(std::move(parent_name.error()));
  const std::string name = *parent_name ? (**parent_name).str(0) : scenario.parent_id;
  // Both sides go through the same function, so their figures follow the same rules and can be
  // compared directly; the first failure ends the comparison.
  auto parent = scenario_totals(conn, scenario.parent_id, name);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto own = scenario_totals(conn, scenario.id, scenario.name);
  if (!own) return std::unexpected(std::move(own.error()));
  return ScenarioComparison{std::move(*parent), std::move(*own)};
}

}  // namespace tallvane::scenarios
