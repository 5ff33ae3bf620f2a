// What-if scenarios against a real database: the parent's rows stay exactly
// as they were through everything done in the scenario, the copy holds no
// mail switch or secret, a failed copy leaves nothing, deletion leaves no row
// that names the scenario, and every company-scoped table is classified.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "companies/period_close.hpp"
#include "core/clock.hpp"
#include "core/timestamp.hpp"
#include "journal/booking_service.hpp"
#include "margin/margin_vat.hpp"
#include "margin/register.hpp"
#include "scenarios/scenarios.hpp"
#include "storage/company_build.hpp"
#include "storage/sql_identifier.hpp"
#include "storage/tenant_copy.hpp"
#include "support/ledger_fixture.hpp"
#include "support/slice_scope.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::scenarios {
namespace {

using testing::C;
using testing::D;

// Fixture for the scenario tests: a parent company 'default' with seeded rows, a clock that stands
// still, and two helpers. create() makes a scenario of the parent, and dump() turns what the
// database holds for a company into comparable text. Tests take a dump before and after some work
// and compare the two, or expect an empty one once a scenario is gone.
class ScenarioTest : public testing::LedgerTest {
 protected:
  // The base SetUp has to run first: the inserts hang on the company 'default', its accounts and
  // its bookings, and take MIN(id) from transactions. The settings mix two kinds on purpose: mail
  // switches, hosts and a sealed value that a scenario must not get, and plain ones such as
  // company_name that it may keep.
  void SetUp() override {
    LedgerTest::SetUp();
    clock_.set(*core::Timestamp::parse_rfc3339("2025-01-31T14:25:07Z"));
    // A parent with every kind of row a scenario must carry or leave.
    ASSERT_TRUE(db().exec_script(R"sql(
      INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount)
        VALUES ('default', 2024, '4300', 3, '500.00');
      INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price)
        VALUES ('good-1', 'default', 'Kast', '2024-02-01', '100.00');
      INSERT INTO margin_period_totals (company_id, fiscal_year, period_number, total_purchases,
        total_sales, margin, vat_on_margin) VALUES ('default', 2024, 2, '100.00', '0', '0', '0');
      INSERT INTO analysis_dimensions (id, company_id, code, name) VALUES ('dim', 'default', 'P',
        'Project');
      INSERT INTO analysis_values (id, company_id, dimension_id, code, name)
        VALUES ('val', 'default', 'dim', 'P1', 'Eerste');
      INSERT INTO transaction_line_analysis (company_id, transaction_id, line_nr, dimension_id,
        value_id) SELECT 'default', MIN(id), 1, 'dim', 'val' FROM transactions
        WHERE company_id = 'default';
      INSERT INTO revaluation_lines (company_id, transaction_id, line_nr, currency)
        SELECT 'default', MIN(id), 2, 'USD' FROM transactions WHERE company_id = 'default';
      INSERT INTO saved_reports (id, company_id, name) VALUES ('rep', 'default', 'Omzet');
      INSERT INTO stakeholders (id, company_id, name) VALUES ('sh-1', 'default', 'Piet');
      INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct)
        VALUES ('default', 'sh-1', 2024, '100');
      INSERT INTO annual_report_sections (company_id, parent, label)
        VALUES ('default', 'pl_revenue', 'Omzet');
      INSERT INTO annual_report_section_accounts (section_id, company_id, account_id)
        SELECT MAX(id), 'default', '8000' FROM annual_report_sections;
      INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price)
        VALUES ('fa-1', 'default', 'Bus', '2024-01-01', '20000.00');
      INSERT INTO vat_codes (company_id, id, description, rate)
        VALUES ('default', 'H21', 'Hoog', '21');
      INSERT INTO vat_rate_periods (company_id, vat_code_id, rate, valid_from)
        VALUES ('default', 'H21', '21', '2019-01-01');
      INSERT OR REPLACE INTO settings (company_id, key, value) VALUES
        ('default', 'email_on_period_close', 'true'),
        ('default', 'accountant_email', 'boekhouder@example.nl'),
        ('default', 'weekly_summary_enabled', 'true'),
        ('default', 'budget_alert_enabled', 'true'),
        ('default', 'mailbox_imap_host', 'imap.example.nl'),
        ('default', 'smtp_host', '127.0.0.1'),
        ('default', 'backup_encryption_password', 'sealed:v1:AAAA'),
        ('default', 'company_name', 'Mijn Administratie BV'),
        ('default', 'result_account', '99998');
    )sql"));
  }

  // Every row of every company-scoped table of `company` (and its companies
  // row), read generically from the schema, as text.
  std::map<std::string, std::vector<std::string>> dump(const std::string& company) {
    // Keyed by table name. A table without rows for the company gets no key, so dump(id).empty()
    // means that no row in the tables read belongs to that company.
    std::map<std::string, std::vector<std::string>> out;
    // The tables are found through the schema, not through a list, so a table that is added later
    // with a company_id column takes part by itself. Temporary tables stay out, as SQLite does not
    // keep them in sqlite_master.
    auto tables = db().query(
        "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND EXISTS (SELECT 1 FROM "
        "pragma_table_info(m.name) c WHERE c.name = 'company_id')");
    EXPECT_TRUE(tables);
    if (!tables) return out;
    // The row in companies is looked up by id, unlike the rows of the tables found above, so it
    // gets a query of its own.
    std::vector<std::pair<std::string, std::string>> reads = {
        {"companies", "SELECT * FROM companies WHERE id = ?1"}};
    for (const storage::Row& t : *tables) {
      reads.emplace_back(t.str(0), "SELECT * FROM " + storage::quote_identifier(t.str(0)) +
                                       " WHERE company_id = ?1");
    }
    for (const auto& [table, sql] : reads) {
      auto rows = db().query(sql, {company});
      EXPECT_TRUE(rows) << table;
      if (!rows) continue;
      for (const storage::Row& r : *rows) {
        std::string line;
        for (std::size_t i = 0; i < r.size(); ++i) {
          // The marker keeps a null apart from an empty string, and the bar after each value keeps
          // neighbouring columns from running together.
          line += r.is_null(i) ? std::string("<null>") : r.text(i).value_or("<blob>");
          line += '|';
        }
        out[table].push_back(line);
      }
      // The queries set no order, so the lines are sorted to make two dumps comparable. The
      // contains() test matters: out[table] on a missing key would add an empty entry, and a dump
      // without rows would no longer be empty().
      if (out.contains(table)) std::ranges::sort(out[table]);
    }
    return out;
  }

  // Failure is reported with EXPECT because a gtest ASSERT returns void and cannot stand in a
  // function with a result. After a failure the caller goes on with an empty CreatedScenario, so a
  // test that builds on the result has to check it.
  CreatedScenario create(std::string_view label = "Lening 2025") {
    auto made = create_scenario(db(), {"default", std::string(label), std::nullopt, "u1"}, clock_);
    EXPECT_TRUE(made) << (made ? "" : made.error().display());
    return made ? *made : CreatedScenario{};
  }

  // A scenario's id is built from the parent's id and this time in whole seconds: 14:25:07 on 31
  // January 2025 gives default__scn_20250131_142507. Two scenarios of one parent in the same
  // second collide, so a test that wants a second one must move the clock on.
  core::ManualClock clock_;
};

// Follows one scenario through its life: create, compare, work in it, compare again, list, delete.
// The dump taken at the start is the measure for the parent after the work and again after the
// deletion.
TEST_F(ScenarioTest, TheParentStaysEqualThroughEverythingDoneInTheScenario) {
  const auto before = dump("default");
  // Joins the amounts per account and side as text and does not add them up. One credit of 1000.00
  // on 8000 gives the key 8000Credit with "1000.00;", so a line that was split, merged or moved
  // shows even where the sum stays the same.
  auto trial_balance = [&](const std::string& company) {
    std::map<std::string, std::string> out;
    auto rows = db().query(
        "SELECT account_id, debit_credit, amount FROM transaction_lines WHERE company_id = ?1 "
        "ORDER BY transaction_id, line_nr",
        {company});
    EXPECT_TRUE(rows);
    for (const storage::Row& r : *rows) out[r.str(0) + r.str(1)] += r.str(2) + ";";
    return out;
  };

  // The spaces around the label are there to be trimmed; the one inside it must survive.
  const CreatedScenario s = create("  Lening 2025 ");
  EXPECT_EQ(s.scenario_id, "default__scn_20250131_142507");
  EXPECT_EQ(s.label, "Lening 2025");
  EXPECT_EQ(text("SELECT name FROM companies WHERE id = ?1", {s.scenario_id}),
            text("SELECT name FROM companies WHERE id = 'default'") + " \u2014 Lening 2025");
  EXPECT_EQ(trial_balance(s.scenario_id), trial_balance("default"));

  // Copied with new ids and references pointing at the copies.
  EXPECT_EQ(count("SELECT COUNT(*) FROM margin_goods WHERE company_id = ?1 AND id <> 'good-1'",
                  {s.scenario_id}),
            1);
  // The join asks for the same company on both sides. A copied share that still named the parent's
  // 'sh-1' would find no stakeholder of the scenario and the count would be 0. The next check does
  // the same for the section numbers.
  EXPECT_EQ(count("SELECT COUNT(*) FROM partner_profit_shares p JOIN stakeholders s ON s.id = "
                  "p.stakeholder_id AND s.company_id = p.company_id WHERE p.company_id = ?1",
                  {s.scenario_id}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_section_accounts a JOIN "
                  "annual_report_sections s ON s.id = a.section_id AND s.company_id = "
                  "a.company_id WHERE a.company_id = ?1",
                  {s.scenario_id}),
            1);
  // SetUp puts one row in each of these tables, so 1 means carried over once, neither lost nor
  // doubled.
  for (const char* table :
       {"fixed_assets", "vat_rate_periods", "revaluation_lines", "transaction_line_analysis",
        "saved_reports", "budgets", "analysis_values"}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE company_id = ?1",
                    {s.scenario_id}),
              1)
        << table;
  }
  // No mail switch, recipient, installation-wide key or secret; the name is kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = ?1 AND (key LIKE "
                  "'mailbox%' OR key LIKE 'weekly_summary%' OR key LIKE 'smtp%' OR key LIKE "
                  "'backup%' OR key IN ('email_on_period_close', 'accountant_email', "
                  "'budget_alert_enabled') OR value LIKE 'sealed:%')",
                  {s.scenario_id}),
            0);
  EXPECT_EQ(text("SELECT value FROM settings WHERE company_id = ?1 AND key = 'company_name'",
                 {s.scenario_id}),
            "Mijn Administratie BV");

  // Looks the scenario up again on each call, so the second comparison reads the state after the
  // work and not a kept result.
  auto compared = [&] {
    auto found = find_scenario(db(), s.scenario_id);
    EXPECT_TRUE(found);
    auto c = compare_scenario(db(), *found);
    EXPECT_TRUE(c);
    return *c;
  };
  const ScenarioComparison first = compared();
  // Before any work both sides must agree, which gives the later change a known starting point.
  EXPECT_EQ(first.parent.net_result, "1000.00");
  EXPECT_EQ(first.scenario.net_result, first.parent.net_result);
  EXPECT_EQ(first.scenario.total_assets, first.parent.total_assets);
  EXPECT_EQ(first.scenario.total_liabilities, first.parent.total_liabilities);

  // What-if work in the scenario: a booking, a margin write-off and totals,
  // a period close, settings changes.
  auto booked = journal::book_transaction(
      *pool(),
      testing::booking("MEM", "2024-04-10", "Investering",
                       {{"4300", "250.00", D}, {"1100", "250.00", C}}, s.scenario_id),
      {});
  ASSERT_TRUE(booked) << booked.error().display();
  // The copy gave the margin good a new id, so it has to be looked up; 'good-1' is the parent's.
  // The lookup is unambiguous because the scenario holds exactly one good.
  const std::string good =
      text("SELECT id FROM margin_goods WHERE company_id = ?1", {s.scenario_id});
  ASSERT_TRUE(margin::write_off_margin_good(db(), s.scenario_id, good));
  ASSERT_TRUE(margin::recompute_margin_period_totals(db(), s.scenario_id, 2024, 2));
  auto closed = companies::close_period_and_follow_up(*pool(), s.scenario_id, 2024, 1);
  ASSERT_TRUE(closed) << closed.error().display();
  // The parent has email_on_period_close and budget_alert_enabled set to true, so an empty status
  // here does not come from the parent's own settings being off.
  EXPECT_FALSE(closed->email_status) << "a scenario's close mails nobody";
  EXPECT_FALSE(closed->budget_alert_status);
  // The parent holds '99998' for this key. A write that reached the parent's row would show in the
  // dump comparison below.
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES (?1, 'result_account', "
      "'99999')",
      {s.scenario_id});

  const ScenarioComparison second = compared();
  EXPECT_EQ(second.parent.net_result, "1000.00");
  // The booking puts 250.00 of costs on 4300: 1000.00 - 250.00 = 750.00, while the parent stays at
  // 1000.00. The count rises by one, so the write-off, the recomputed totals and the period close
  // must add no transactions of their own.
  EXPECT_EQ(second.scenario.net_result, "750.00");
  EXPECT_EQ(second.scenario.transaction_count, first.scenario.transaction_count + 1);

  auto listed = list_scenarios(db(), "default");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].created_by_name, "u1");
  // The parent's audit rows gain the scenario's entries; nothing else moves.
  auto without_audit = [](std::map<std::string, std::vector<std::string>> rows) {
    // Creating and deleting a scenario both write an audit row under the parent, so audit_log
    // would differ between the dumps by design. It is taken out of both sides, and the rows are
    // counted separately at the end.
    rows.erase("audit_log");
    return rows;
  };
  EXPECT_EQ(without_audit(dump("default")), without_audit(before));

  auto deleted = delete_scenario(db(), s.scenario_id, std::nullopt);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_TRUE(dump(s.scenario_id).empty()) << "no row names the deleted scenario";
  // The dump finds rows by company_id and the company's own id; a company that names the scenario
  // as its parent would slip past it, so that column is checked here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE parent_company_id = ?1 OR id = ?1",
                  {s.scenario_id}),
            0);
  EXPECT_EQ(without_audit(dump("default")), without_audit(before));
  // One row for the creation and one for the deletion. They are kept under the parent, which is
  // why they outlive the scenario.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'default' AND entity_id = "
                  "?1 AND action IN ('scenario_create', 'scenario_delete')",
                  {s.scenario_id}),
            2);
}

TEST_F(ScenarioTest, AFailedCopyOfTheLinesLeavesNothing) {
  // The WHEN clause leaves the parent's own lines alone. The text of the failure holds | and &
  // because the error message uses these as separators: the expected detail has ; and + in their
  // place, so that it cannot be taken for further fields.
  exec(
      "CREATE TEMP TRIGGER scenario_test_fail BEFORE INSERT ON main.transaction_lines "
      "WHEN NEW.company_id <> 'default' BEGIN SELECT RAISE(ABORT, 'injected | & failure'); END");
  auto made = create_scenario(db(), {"default", "Lening", std::nullopt, std::nullopt}, clock_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message,
            "error.scenario.copy_failed|table=transaction_lines&detail=injected ; + failure");
  exec("DROP TRIGGER temp.scenario_test_fail");
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE is_scenario = 1"), 0);
  // Rows of tables that were copied before the lines must be gone too, not just the row in
  // companies.
  EXPECT_TRUE(dump("default__scn_20250131_142507").empty());
}

using tallvane::testing::SliceScope;
using tallvane::testing::StopHere;

// Between the slices of a copy and of a deletion another writer has the
// write turn (a writer on this thread would wait for SQLite's lock and fail
// if the copy still held it), and nothing of the scenario shows until its
// last transaction.
TEST_F(ScenarioTest, ACopyInSlicesGivesTheTurnBackAndShowsOnlyWhole) {
  // Written out beforehand because the callback below needs the id while create() is still
  // running.
  const std::string id = "default__scn_20250131_142507";
  // Rows keyed by ids of their own, which the copy gives new ones: they go
  // in slices too, not in one statement.
  constexpr std::int64_t kGoods = 2500;
  // The recursive query yields i from 0 to 2499. With 'good-1' from SetUp the parent then has 2501
  // goods.
  exec(
      "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, "
      "status) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
      "SELECT 'g' || i, 'default', 'Kast ' || i, '2025-01-02', '100.00', 'in_stock' FROM n",
      {kGoods});
  std::vector<std::int64_t> goods_seen;
  int slices = 0;
  std::vector<std::string> faults;
  // Runs between two slices for as long as the scope object lives, so it serves both the copy and
  // the deletion below. Faults are gathered in a list and judged after the call, with the first
  // one as the message.
  const SliceScope scope([&] {
    ++slices;
    auto other = pool()->acquire();
    if (!other) return faults.push_back(other.error().display());
    // Reads the margin goods directly by company_id. Committed slices are visible this way
    // although the company itself does not show yet, which makes the progress of the copy
    // measurable.
    if (auto goods = (*other)->query_one(
            "SELECT COUNT(*) FROM margin_goods WHERE company_id = ?1", {id});
        goods && *goods) {
      goods_seen.push_back((**goods).int64(0));
    }
    // The write could still succeed after waiting for a lock, so its duration is judged as well as
    // its result. The value changes with each slice, and the row belongs to the parent whose rows
    // are being read.
    const auto start = std::chrono::steady_clock::now();
    auto wrote = (*other)->execute(
        "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', "
        "'slice_probe', ?1)",
        {std::int64_t{slices}});
    if (!wrote) faults.push_back(wrote.error().display());
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500)) {
      faults.push_back("the writer between slices waited");
    }
    // Adds two counts: the company with the scenario's id and the children of the parent. A
    // scenario that shows would count in both and give 2; between slices the sum must be 0, during
    // the deletion too.
    auto seen = (*other)->query_one(
        "SELECT (SELECT COUNT(*) FROM companies WHERE id = ?1) + (SELECT COUNT(*) FROM "
        "companies WHERE parent_company_id = 'default')",
        {id});
    if (!seen || (**seen).int64(0) != 0) faults.push_back("the scenario showed half-built");
  });
  const CreatedScenario made = create();
  ASSERT_EQ(made.scenario_id, id);
  // Without this bound the test would pass when the callback never ran, since the list of faults
  // would then be empty as well.
  EXPECT_GE(slices, 5);
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1", {id}),
            count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default'"));
  const std::int64_t goods = count("SELECT COUNT(*) FROM margin_goods WHERE company_id = 'default'");
  // At least one callback must have seen part of the goods. With 2501 goods a reading of 1000
  // would do; readings of 0 and 2501 alone would mean that they went in one step.
  EXPECT_TRUE(std::ranges::any_of(goods_seen, [&](std::int64_t n) { return n > 0 && n < goods; }))
      << "the margin goods were copied in one slice";
  // Counts distinct ids that the parent does not use. The result equals the parent's count only if
  // no good was lost and no id was taken over or given twice.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT id) FROM margin_goods WHERE company_id = ?1 AND id NOT "
                  "IN (SELECT id FROM margin_goods WHERE company_id = 'default')",
                  {id}),
            goods);
  EXPECT_EQ(count("SELECT COUNT(*) FROM company_builds"), 0);

  // The same callback now watches the deletion, so the count starts again; the list of faults is
  // carried on.
  slices = 0;
  ASSERT_TRUE(delete_scenario(db(), id, std::nullopt));
  EXPECT_GE(slices, 5);
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_TRUE(dump(id).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM company_builds"), 0);
}

// A copy or a deletion stopped half-way (as by a crash: the committed slices
// stay, nothing cleans up) shows nothing, blocks a company of its id, and
// the sweep removes what it left.
TEST_F(ScenarioTest, WhatAStoppedCopyOrDeletionLeavesIsSwept) {
  const std::string id = "default__scn_20250131_142507";
  int slices = 0;
  // The eighth call of the callback throws, and StopHere leaves through the copy or deletion that
  // is under way.
  int stop_at = 8;
  const SliceScope scope([&] {
    if (++slices == stop_at) throw StopHere{};
  });
  for (const std::string step : {"copy", "deletion"}) {
    slices = 0;
    // The deletion needs a whole scenario first. The limit is raised so that create() runs to its
    // end, and then the count and the limit are put back for the deletion itself.
    if (step == "deletion") {
      stop_at = 1000000;
      create();
      slices = 0;
      stop_at = 8;
    }
    // Both branches are cast to void because the two calls return different types and a
    // conditional expression needs a common one.
    EXPECT_THROW(step == "copy" ? (void)create_scenario(db(), {"default", "Lening", std::nullopt,
                                                              std::nullopt},
                                                        clock_)
                                : (void)delete_scenario(db(), id, std::nullopt),
                 StopHere)
        << step;
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = ?1 OR parent_company_id = "
                    "'default'",
                    {id}),
              0)
        << step;
    EXPECT_FALSE(dump(id).empty()) << step << ": stopped half-way";
    // The row in company_builds is what still tells that the id is unfinished, and the sweep below
    // must clear it along with the data.
    EXPECT_EQ(count("SELECT COUNT(*) FROM company_builds WHERE id = ?1", {id}), 1) << step;
    // If this insert went through, the new company would take over the rows that still carry its
    // id.
    auto reused = db().execute("INSERT INTO companies (id, name) VALUES (?1, 'Ander')", {id});
    ASSERT_FALSE(reused) << step << ": a company over the rows left";
    EXPECT_NE(reused.error().message.find("UNIQUE constraint failed"), std::string::npos);

    // The result is the number of builds swept, here the one just stopped. The sweep also frees
    // the id: the clock does not move, so the second round makes its scenario under the same one.
    EXPECT_EQ(storage::sweep_company_builds(*pool()), 1U) << step;
    EXPECT_TRUE(dump(id).empty()) << step;
    EXPECT_EQ(count("SELECT COUNT(*) FROM company_builds"), 0) << step;
  }
}

TEST_F(ScenarioTest, RefusalsLeaveNothing) {
  const CreatedScenario s = create();
  // The company 'system' has to exist, so that the refusal below is for its reserved id and not
  // for a missing parent.
  add_company("system", "System");
  struct Case {
    std::string parent;
    std::string label;
    std::string error;
  };
  // Three spaces trim to an empty label, and a scenario cannot be the parent of another. The last
  // case fails because the clock stands still: it arrives at the id that `s` already has.
  const std::vector<Case> cases = {
      {"default", "   ", "error.scenario.empty_label"},
      {s.scenario_id, "X", "error.scenario.parent_is_scenario"},
      {"system", "X", "error.company.reserved_system"},
      {"default", "Lening 2025", "error.scenario.company_insert_failed"},  // same second
  };
  for (const Case& c : cases) {
    auto made = create_scenario(db(), {c.parent, c.label, std::nullopt, std::nullopt}, clock_);
    ASSERT_FALSE(made) << c.parent << " " << c.label;
    // Compares the start only, as a message may carry details after its code.
    EXPECT_TRUE(made.error().message.starts_with(c.error)) << made.error().message;
  }
  // The one left is `s`; the refused attempts added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE is_scenario = 1"), 1);

  // Only a scenario is deleted; the read is part of the deletion.
  auto plain = delete_scenario(db(), "default", std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "error.scenario.not_a_scenario");
  auto missing = delete_scenario(db(), "nope", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, storage::DomainError::Kind::NotFound);
  // Gives the scenario a parent that it was not made from. The deletion must be refused before it
  // removes anything, which the equal number of bookings then shows.
  exec("UPDATE companies SET parent_company_id = 'system' WHERE id = ?1", {s.scenario_id});
  ASSERT_FALSE(delete_scenario(db(), s.scenario_id, std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = ?1", {s.scenario_id}),
            count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"));
}

TEST_F(ScenarioTest, TotalsAreExactSumsOfTheBaseAmounts) {
  // Changes base_amount and leaves amount as it was, so the result tells which of the two is
  // summed. The third decimal must survive: 900.005, not rounded to cents. Assets and liabilities
  // rest on other accounts and keep their totals.
  exec(
      "UPDATE transaction_lines SET base_amount = '900.005' WHERE company_id = 'default' AND "
      "account_id = '8000'");
  auto totals = scenario_totals(db(), "default", "x");
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->net_result, "900.005");
  EXPECT_EQ(totals->total_assets, "1210.00");
  EXPECT_EQ(totals->total_liabilities, "210.00");
  // A company without rows is no error: it gives plain zeros.
  auto empty = scenario_totals(db(), "nobody", "x");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->net_result, "0");
  EXPECT_EQ(empty->transaction_count, 0);
}

// Checks the classification in both directions: a table with a company_id column must have a
// class, and a class must belong to a table that exists. A new company-scoped table therefore
// fails here until it is decided whether a copy takes it along.
TEST_F(ScenarioTest, EveryCompanyScopedTableIsClassified) {
  auto tables = db().query(
      "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND EXISTS (SELECT 1 FROM "
      "pragma_table_info(m.name) c WHERE c.name = 'company_id')");
  ASSERT_TRUE(tables);
  ASSERT_FALSE(tables->empty());
  for (const storage::Row& t : *tables) {
    EXPECT_NE(storage::tenant_copy_class(t.str(0)), nullptr) << t.str(0) << " is not classified";
  }
  // A new company-scoped table is caught.
  exec("CREATE TABLE scenario_test_new (company_id TEXT NOT NULL, x TEXT)");
  EXPECT_EQ(storage::tenant_copy_class("scenario_test_new"), nullptr);
  // And every classified table exists.
  for (const storage::TenantTableClass& c : storage::kTenantCopyClasses) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                    {std::string(c.table)}),
              1)
        << c.table;
  }
}

// Whether the connection's triggers are on.
bool scenario_test_triggers_on(storage::Connection& conn) {
  int on = -1;
  // A negative argument asks SQLite for the setting without changing it; the answer is written to
  // `on`.
  EXPECT_EQ(sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &on), SQLITE_OK);
  return on == 1;
}

// The copy turns the triggers off only while it satisfies every one of them
// itself; an unknown trigger keeps them all on, and afterwards they are on
// again either way.
TEST_F(ScenarioTest, TheCopyTurnsTheTriggersOffOnlyWhenItSatisfiesThemAll) {
  auto triggers = db().query(
      "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
  ASSERT_TRUE(triggers);
  int covered = 0;
  for (const storage::Row& t : *triggers) {
    const storage::TenantTableClass* cls = storage::tenant_copy_class(t.str(1));
    // The copy writes nothing to a table of class Never, so its triggers cannot matter. A table
    // without a class is not skipped: its triggers must be covered as well.
    if (cls != nullptr && cls->copy == storage::TenantCopy::Never) continue;
    EXPECT_TRUE(storage::is_tenant_copy_covered_trigger(t.str(1), t.str(0)))
        << t.str(0) << " on " << t.str(1) << " is not one the copy satisfies";
    // Ties the name to the body: a trigger that ends in _company_fk but no longer holds this check
    // would otherwise still pass by its name.
    if (t.str(0).ends_with("_company_fk")) {
      EXPECT_NE(t.str(2).find("(SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL"),
                std::string::npos)
          << t.str(0);
    }
    ++covered;
  }
  // Keeps the loop from passing on a schema with few or no triggers.
  EXPECT_GE(covered, 28);
  // Cover goes by table and trigger together: first an unknown name on a copied table, then a name
  // made for journals but asked about for budgets.
  EXPECT_FALSE(storage::is_tenant_copy_covered_trigger("transaction_lines", "trg_other"));
  EXPECT_FALSE(storage::is_tenant_copy_covered_trigger("budgets", "trg_journals_company_fk"));
  // The schema as it is takes the fast copy; a trigger of any other kind on a
  // copied or unclassified table, however its table is spelled, does not.
  auto fast_path = storage::tenant_copy_triggers_covered(db());
  ASSERT_TRUE(fast_path);
  EXPECT_TRUE(*fast_path);
  // SQLite ignores case in table names, so the upper-case spelling is the same table and must be
  // recognised as such. The probes are temporary triggers, which SQLite lists apart from those of
  // the main schema; they have to count too.
  for (const std::string table : {"main.TRANSACTION_LINES", "main.companies"}) {
    exec("CREATE TEMP TRIGGER scenario_test_probe AFTER INSERT ON " + table +
         " BEGIN SELECT 1; END");
    auto probed = storage::tenant_copy_triggers_covered(db());
    ASSERT_TRUE(probed);
    EXPECT_FALSE(*probed) << table;
    exec("DROP TRIGGER temp.scenario_test_probe");
  }
  exec("CREATE TEMP TRIGGER scenario_test_probe AFTER INSERT ON main.audit_log BEGIN SELECT 1; "
       "END");
  auto never_copied = storage::tenant_copy_triggers_covered(db());
  ASSERT_TRUE(never_copied);
  // A trigger on a table that is never copied does not cost the fast path.
  EXPECT_TRUE(*never_copied);
  exec("DROP TRIGGER temp.scenario_test_probe");

  // An unknown trigger on the lines: it fires for every copied line.
  exec("CREATE TEMP TABLE scenario_test_seen (n INTEGER)");
  exec(
      "CREATE TEMP TRIGGER scenario_test_seen_lines AFTER INSERT ON main.transaction_lines "
      "BEGIN INSERT INTO scenario_test_seen VALUES (1); END");
  const CreatedScenario watched = create("Bekeken");
  const std::int64_t lines =
      count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default'");
  ASSERT_GT(lines, 0);
  // One row per copied line shows that the triggers really fired during the copy, not just that
  // they were on afterwards.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scenario_test_seen"), lines);
  EXPECT_TRUE(scenario_test_triggers_on(db()));
  // Must go before the next copy, which would otherwise keep the triggers on again.
  exec("DROP TRIGGER temp.scenario_test_seen_lines");

  // Without it the copy runs with the triggers off, and writes what they
  // would have: every line carries its booking's date.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-01-31T14:25:08Z"));
  // Needs the second that the clock was moved on: at the old time it would get the id of `watched`
  // and be refused.
  const CreatedScenario fast = create("Snel");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1", {fast.scenario_id}),
            lines);
  // IS NOT treats null as a value. With <> a line without a booking date would compare to null and
  // drop out of the count unseen.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines l WHERE l.company_id = ?1 AND "
                  "l.booking_date IS NOT (SELECT t.date FROM transactions t WHERE t.company_id = "
                  "l.company_id AND t.id = l.transaction_id)",
                  {fast.scenario_id}),
            0);
  // Looks for a copied line without an equal one in the parent under the same transaction and line
  // number. Together with the equal number of lines above, this shows that the copy is complete
  // and unchanged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines l WHERE l.company_id = ?1 AND NOT "
                  "EXISTS (SELECT 1 FROM transaction_lines p WHERE p.company_id = 'default' AND "
                  "p.transaction_id = l.transaction_id AND p.line_nr = l.line_nr AND p.amount = "
                  "l.amount AND p.account_id = l.account_id AND p.booking_date = l.booking_date)",
                  {fast.scenario_id}),
            0);
  // The triggers are on again: a line of a company that does not exist is refused.
  EXPECT_TRUE(scenario_test_triggers_on(db()));
  auto orphan = db().execute(
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit) VALUES ('nobody', 1, 1, '8000', "
      "'2025-01-01', 'x', '1.00', 'Debit')");
  ASSERT_FALSE(orphan);
  // The text is the trigger's own message, not SQLite's for a foreign key, so it proves that the
  // trigger acted.
  EXPECT_NE(orphan.error().display().find("company_id does not reference an existing company"),
            std::string::npos)
      << orphan.error().display();
}

// The copy in slices checks no foreign key while every one of them is one it
// keeps by itself: onto rows it copies with their keys, through the company,
// or the column it re-points onto rows it copies with new ids.
TEST(TenantCopyForeignKeys, OnlyKeysTheCopyKeepsByItselfAreCovered) {
  struct Case {
    const char* name;
    const char* schema;
    bool covered;
  };
  // The schemas borrow real table names because the class of a table is found by its name; the
  // columns are cut down to what the key needs. The first and fourth cases differ just in the key:
  // without company_id in it, a reference is not bound to rows of the same company.
  const Case cases[] = {
      {"onto rows copied with their keys, through the company",
       "CREATE TABLE relations (company_id TEXT, id TEXT, PRIMARY KEY (company_id, id));"
       "CREATE TABLE relation_bank_accounts (company_id TEXT, relation_id TEXT, FOREIGN KEY "
       "(company_id, relation_id) REFERENCES relations (company_id, id));",
       true},
      {"the re-pointed column onto rows copied with new ids",
       "CREATE TABLE annual_report_sections (id INTEGER PRIMARY KEY, company_id TEXT);"
       "CREATE TABLE annual_report_section_accounts (company_id TEXT, section_id INTEGER "
       "REFERENCES annual_report_sections (id));",
       true},
      {"onto a table never copied",
       "CREATE TABLE documents (id TEXT PRIMARY KEY, company_id TEXT);"
       "CREATE TABLE budgets (company_id TEXT, document_id TEXT REFERENCES documents (id));",
       false},
      {"onto copied rows without the company",
       "CREATE TABLE relations (company_id TEXT, id TEXT, PRIMARY KEY (company_id, id));"
       "CREATE TABLE budgets (company_id TEXT, relation_id TEXT REFERENCES relations (id));",
       false},
      {"another column onto rows copied with new ids",
       "CREATE TABLE annual_report_sections (id INTEGER PRIMARY KEY, company_id TEXT);"
       "CREATE TABLE budgets (company_id TEXT, section_id INTEGER REFERENCES "
       "annual_report_sections (id));",
       false},
      {"onto the settings, of which only some are copied",
       "CREATE TABLE settings (company_id TEXT, key TEXT, PRIMARY KEY (company_id, key));"
       "CREATE TABLE budgets (company_id TEXT, setting TEXT, FOREIGN KEY (company_id, setting) "
       "REFERENCES settings (company_id, key));",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database in memory for each case, since several of them create a table of the same
    // name. No rows are put in: the answer depends on the schema alone.
    auto conn = storage::Connection::open(":memory:");
    ASSERT_TRUE(conn) << conn.error().display();
    ASSERT_TRUE((*conn)->exec_script(c.schema));
    auto covered = storage::tenant_copy_foreign_keys_covered(**conn);
    ASSERT_TRUE(covered) << covered.error().display();
    EXPECT_EQ(*covered, c.covered);
  }
}

// Whether the connection checks foreign keys.
bool scenario_test_foreign_keys_on(storage::Connection& conn) {
  auto on = conn.query_one("PRAGMA foreign_keys");
  EXPECT_TRUE(on && *on);
  return on && *on && (**on).int64(0) == 1;
}

// The schema as built takes the copy without foreign key checks; what it
// copies keeps every key all the same, and the connection checks them again
// afterwards, also after a copy stopped half-way.
TEST_F(ScenarioTest, ACopyWithoutForeignKeyChecksKeepsEveryKey) {
  auto covered = storage::tenant_copy_foreign_keys_covered(db());
  ASSERT_TRUE(covered) << covered.error().display();
  EXPECT_TRUE(*covered);
  {
    // The braces end the scope object together with the stopped copy, so that the create() further
    // down runs without the callback.
    int slices = 0;
    const SliceScope scope([&] {
      if (++slices == 6) throw StopHere{};
    });
    EXPECT_THROW(
        (void)create_scenario(db(), {"default", "Lening", std::nullopt, std::nullopt}, clock_),
        StopHere);
  }
  // The setting belongs to the connection. Left off after the exception, it would let later writes
  // through db() go unchecked.
  EXPECT_TRUE(scenario_test_foreign_keys_on(db()));
  // Also needed for the next step: the clock has not moved, so create() asks for the id that the
  // stopped copy still holds.
  EXPECT_EQ(storage::sweep_company_builds(*pool()), 1U);

  const CreatedScenario made = create();
  EXPECT_TRUE(scenario_test_foreign_keys_on(db()));
  // Makes sure that there are rows with references to check; on an empty table the check below
  // would find nothing wrong.
  ASSERT_GT(count("SELECT COUNT(*) FROM transaction_line_analysis WHERE company_id = ?1",
                  {made.scenario_id}),
            0);
  for (const storage::TenantTableClass& c : storage::kTenantCopyClasses) {
    if (c.copy == storage::TenantCopy::Never) continue;
    auto broken =
        db().query("PRAGMA foreign_key_check(" + storage::quote_identifier(c.table) + ")");
    ASSERT_TRUE(broken) << c.table << ": " << broken.error().display();
    EXPECT_TRUE(broken->empty()) << c.table << " row " << (*broken)[0].str(1);
  }
  // Checked again: a line of a booking the scenario lacks is refused.
  auto orphan = db().execute(
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit) VALUES (?1, 999999, 1, '8000', "
      "'2025-01-01', 'x', '1.00', 'Debit')",
      {made.scenario_id});
  ASSERT_FALSE(orphan);
  // The company exists, so the trigger on company_id has no objection and the refusal must come
  // from the foreign key.
  EXPECT_NE(orphan.error().display().find("FOREIGN KEY constraint failed"), std::string::npos)
      << orphan.error().display();
}

// A backup image made before lines carried their booking's date: the copy
// derives it, with the triggers off or on alike.
TEST_F(ScenarioTest, ACopyFromASourceWithoutBookingDatesDerivesThem) {
  testing::TempDir image;
  exec("ATTACH DATABASE ?1 AS bak", {(image.path() / "image.db").string()});
  // CREATE TABLE AS SELECT takes columns and rows but no keys, constraints or triggers. The image
  // holds just these tables and the lines, so the copy must also cope with a source that lacks the
  // others.
  for (const char* table : {"journals", "ledger_accounts", "fiscal_years", "fiscal_periods",
                            "vat_codes", "relations", "transactions"}) {
    exec(std::string("CREATE TABLE bak.") + table + " AS SELECT * FROM main." + table +
         " WHERE company_id = 'default'");
  }
  // The columns are named one by one in order to leave booking_date out.
  exec(
      "CREATE TABLE bak.transaction_lines AS SELECT company_id, transaction_id, line_nr, "
      "account_id, doc_ref, effective_date, description, amount, debit_credit, relation_id, "
      "invoice_ref, base_amount FROM main.transaction_lines WHERE company_id = 'default'");
  const std::int64_t lines = count("SELECT COUNT(*) FROM bak.transaction_lines");
  ASSERT_GT(lines, 0);
  // The second round adds a trigger that the copy does not know. It does nothing and sits on
  // budgets, yet it is enough to keep all triggers on, so both ways of filling the date are
  // exercised.
  for (const bool unknown_trigger : {false, true}) {
    SCOPED_TRACE(unknown_trigger ? "triggers on" : "triggers off");
    if (unknown_trigger) {
      exec(
          "CREATE TEMP TRIGGER scenario_test_other AFTER INSERT ON main.budgets BEGIN SELECT 1; "
          "END");
    }
    // Here the caller holds the transaction around the company and its rows. The ROLLBACK at the
    // end of the round removes both, so that the next one can use the id 'hersteld' again.
    exec("BEGIN IMMEDIATE");
    exec("INSERT INTO companies (id, name) VALUES ('hersteld', 'Hersteld')");
    auto copied = storage::copy_company_tables(db(), "bak", "default", "hersteld");
    ASSERT_TRUE(copied) << copied.error().table << ": " << copied.error().error.display();
    // Asked while the transaction is still open: the triggers must be back when the call returns,
    // not only after a commit.
    EXPECT_TRUE(scenario_test_triggers_on(db()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'hersteld'"),
              lines);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines l WHERE l.company_id = 'hersteld' "
                    "AND l.booking_date IS NOT (SELECT t.date FROM transactions t WHERE "
                    "t.company_id = 'hersteld' AND t.id = l.transaction_id)"),
              0);
    // Needed beside the check above: if a line's booking were missing, both sides there would be
    // null, and null IS NOT null is false, so the line would not be counted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'hersteld' AND "
                    "booking_date IS NULL"),
              0);
    exec("ROLLBACK");
    if (unknown_trigger) exec("DROP TRIGGER temp.scenario_test_other");
  }
  exec("DETACH DATABASE bak");
}

}  // namespace
}  // namespace tallvane::scenarios
