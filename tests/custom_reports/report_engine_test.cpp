// The report engine over a booked company: figures per account equal to the
// trial balance and the profit and loss, rows per dimension value and account
// group, filters, measures and order, base-currency amounts in exact cents,
// hostile text in every text member read as data, the column cap, and a
// failed read reported as a storage fault.
#include "custom_reports/report_engine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "journal/journal_service.hpp"
#include "report_data/report_loader.hpp"
#include "reports/comparison.hpp"
#include "reports/statements.hpp"
#include "storage/journals_repo.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/periods_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::custom_reports::engine_tests {
namespace {

using testing::C;
using testing::D;
using testing::kCompany;

// The tests share one set of bookings: posted lines in five months of 2024, one booking that is
// not posted, and a second company with the same codes. The figures expected below are sums over
// these lines, so a booking added here changes many of them.
class CustomReportEngineTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // An ASSERT that fails in the base SetUp only leaves that function. Without this line the
    // setup would go on with an incomplete ledger.
    if (HasFatalFailure()) return;
    const std::string company(kCompany);
    for (const auto& [id, description] : {std::pair{"4000", "Lonen"}, {"7000", "Inkopen"}}) {
      ASSERT_TRUE(storage::insert_ledger_account(
          db(), {company, id, description, storage::AccountType::ProfitLoss, std::nullopt,
                 std::nullopt}));
    }
    // Booking 1 of the fixture: 2024-03-15, 1300 D 1210.00 / 8000 C 1000.00 / 1520 C 210.00.
    book("VERK", "2024-05-10", {{"1300", "109.00", D}, {"8000", "100.00", C}, {"1520", "9.00", C}});
    // The dates are spread so that a range can leave accounts out: 4000 moves only in January,
    // 4300 in June and 7000 in November.
    book("BANK", "2024-06-30", {{"4300", "750.00", D}, {"1100", "750.00", C}});
    book("BANK", "2024-01-31", {{"4000", "2500.00", D}, {"1100", "2500.00", C}});
    book("BANK", "2024-11-30", {{"7000", "300.00", D}, {"1100", "300.00", C}});
    const std::int64_t held =
        book("VERK", "2024-04-01", {{"1300", "60.50", D}, {"8000", "60.50", C}});
    // The booking is made in the normal way and then set back to not posted. If reports counted
    // it, 8000 would come to 1160.50 over 2024 instead of 1100.00.
    exec("UPDATE transactions SET is_posted = 0 WHERE id = ?1", {held});

    // The second company reuses account 8000, account 1100 and journal BANK. A query that forgot
    // the company would add 5000.00 to both accounts, so the ordinary figures in this file also
    // prove the separation.
    add_company("other", "Andere BV");
    ASSERT_TRUE(storage::insert_ledger_account(
        db(),
        {"other", "8000", "Omzet", storage::AccountType::ProfitLoss, std::nullopt, std::nullopt}));
    ASSERT_TRUE(storage::insert_ledger_account(
        db(),
        {"other", "1100", "Bank", storage::AccountType::Balance, std::nullopt, std::nullopt}));
    ASSERT_TRUE(storage::insert_journal(
        db(), storage::Journal{"other", "BANK", "Bankboek", storage::JournalType::Bank}));
    // The periods of 2024 are created before the booking that is dated in that year.
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "other", 2024));
    auto foreign = journal::create_transaction(
        db(), testing::booking("BANK", "2024-05-01", "elders",
                               {{"1100", "5000.00", D}, {"8000", "5000.00", C}}, "other"));
    ASSERT_TRUE(foreign) << foreign.error().display();
  }

  std::int64_t book(std::string_view journal, std::string_view day,
                    std::initializer_list<testing::LineSpec> lines) {
    // A failure is recorded with EXPECT and 0 is returned, because an ASSERT can only be used in a
    // function that returns void. The test goes on, so id 0 then matches no booking in the updates
    // that use it.
    auto id = journal::create_transaction(db(), testing::booking(journal, day, "boeking", lines));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(0);
  }

  // The company and the clock are fixed here; the tests vary only the definition.
  storage::Result<ReportResult> run(const ReportConfig& config) {
    return run_custom_report(db(), kCompany, config, clock_);
  }

  // code -> first cell, for reports with one value column.
  static std::map<std::string, std::string> first_cells(const ReportResult& r) {
    std::map<std::string, std::string> out;
    // Each row must have a first cell with a value: at() throws when there are no cells, and an
    // empty cell may not be dereferenced. Rows with the same code would overwrite each other in
    // the map, so a doubled row shows only in the number of rows.
    for (const ReportRow& row : r.rows) out[row.code] = row.cells.at(0)->to_string();
    return out;
  }

  // A fixed moment keeps the results independent of the day on which the tests run.
  core::ManualClock clock_{*core::Timestamp::parse_rfc3339("2024-08-01T12:00:00+00:00")};
};

// Rows, columns, measure and order keep their defaults, which give one row per account, one total
// column, debit minus credit, sorted by label.
ReportConfig per_account(std::string from, std::string to) {
  ReportConfig config;
  config.filter.date_range = DateRange{std::move(from), std::move(to)};
  return config;
}

TEST_F(CustomReportEngineTest, PerAccountEqualsTrialBalanceAndProfitLossOfTheRange) {
  const core::Date from = testing::date("2024-03-01");
  const core::Date to = testing::date("2024-06-30");
  auto report = run(per_account("2024-03-01", "2024-06-30"));
  ASSERT_TRUE(report) << report.error().display();

  // The expected figures come from the loader and the statements, not from the report engine, so
  // the two ways of adding up the same lines check each other.
  report_data::LineSelection selection;
  selection.fiscal_year = 2024;
  selection.from = from;
  selection.to = to;
  auto totals = report_data::load_account_totals(db(), kCompany, selection);
  ASSERT_TRUE(totals) << totals.error().display();
  auto trial = reports::build_trial_balance(std::string(kCompany), to, *totals);
  ASSERT_TRUE(trial) << trial.error();
  std::map<std::string, std::string> expected;
  for (const reports::TrialBalanceLine& line : trial->lines) {
    // The trial balance may list accounts without movement in the range, but the report has no row
    // for them, so they are left out before comparing.
    if (!line.debit.is_zero() || !line.credit.is_zero()) {
      // Both sides are compared as text, so the balance needs the two decimals that the report
      // prints.
      expected[line.account_id] = line.balance.rescale(2)->to_string();
    }
  }
  EXPECT_EQ(first_cells(*report), expected);
  // 4000 and 7000 are missing because their only bookings, of January and November, lie outside
  // March to June.
  ASSERT_EQ(report->rows.size(), 5U);                    // 1100, 1300, 1520, 4300, 8000
  EXPECT_EQ(report->rows[0].label, "Af te dragen btw");  // by label

  auto pl = reports::build_profit_loss(std::string(kCompany), from, to, *totals);
  ASSERT_TRUE(pl) << pl.error();
  ReportConfig result_config = per_account("2024-03-01", "2024-06-30");
  // Credit minus debit makes revenue positive and costs negative, the sign of the net result. The
  // range from 4000 leaves out the balance accounts 1100, 1300 and 1520.
  result_config.measure = ReportMeasure::CreditMinusDebit;
  result_config.filter.account_range = {"4000", "9999"};
  auto result = run(result_config);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->totals.size(), 1U);
  EXPECT_EQ(*result->totals[0], pl->net_result);
  EXPECT_EQ(result->totals[0]->to_string(), "350.00");  // 1100.00 revenue - 750.00 housing
}

TEST_F(CustomReportEngineTest, MonthsMeasuresGroupsAndOrder) {
  ReportConfig config = per_account("2024-01-01", "2024-06-30");
  config.columns.type = ColumnSpec::Type::Period;
  config.columns.granularity = PeriodGranularity::Quarter;
  // The accounts are given in neither code order nor total order, so the order of the rows below
  // can only come from the sort.
  config.filter.account_ids = std::vector<std::string>{"8000", "4000", "4300"};
  // The total is the signed sum over the columns: 2500.00 for 4000, 750.00 for 4300 and -1100.00
  // for 8000. By size without the sign, 8000 would come before 4300.
  config.sort = SortSpec{SortKey::Total, SortDirection::Desc};
  auto report = run(config);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->columns, (std::vector<std::string>{"Q1 2024", "Q2 2024"}));
  std::vector<std::string> rows;
  for (const ReportRow& r : report->rows) {
    rows.push_back(r.code + " " + r.cells[0]->to_string() + " " + r.cells[1]->to_string());
  }
  // An account with lines in one quarter only still has a cell of 0.00 in the other, so each row
  // has as many cells as there are columns.
  EXPECT_EQ(rows, (std::vector<std::string>{"4000 2500.00 0.00", "4300 0.00 750.00",
                                            "8000 -1000.00 -100.00"}));
  // The first quarter adds up to 2500.00 for 4000 less 1000.00 for 8000.
  EXPECT_EQ(report->totals[0]->to_string(), "1500.00");

  config.measure = ReportMeasure::LineCount;
  // Level 1 groups the accounts by the first character of their code, so 1100, 1300 and 1520
  // become one row with code 1.
  config.rows = RowSpec{RowSpec::Type::AccountGroup, 1, ""};
  // The same definition is used again, so the account filter must be cleared or group 1 would be
  // missing. The period columns stay in force.
  config.filter.account_ids.reset();
  config.sort = SortSpec{SortKey::Code, SortDirection::Asc};
  auto counted = run(config);
  ASSERT_TRUE(counted) << counted.error().display();
  rows.clear();
  for (const ReportRow& r : counted->rows) {
    rows.push_back(r.code + " " + r.cells[0]->to_string() + " " + r.cells[1]->to_string());
  }
  // Q1: 1300,8000,1520 (03-15) and 4000,1100 (01-31); Q2: three lines 05-10, two 06-30.
  EXPECT_EQ(rows, (std::vector<std::string>{"1 3.00 3.00", "4 1.00 1.00", "8 1.00 1.00"}));

  // Only the first cell, Q1, is compared. It holds the 2500.00 of wages in the bank journal and
  // the 1210.00 of the March sale. The sort by code is still in force and puts BANK before VERK.
  config.rows = RowSpec{RowSpec::Type::Journal, 0, ""};
  config.measure = ReportMeasure::DebitTotal;
  auto journals = run(config);
  ASSERT_TRUE(journals) << journals.error().display();
  std::vector<std::string> labels;
  for (const ReportRow& r : journals->rows)
    labels.push_back(r.label + " " + r.cells[0]->to_string());
  EXPECT_EQ(labels, (std::vector<std::string>{"Bankboek 2500.00", "Verkoopboek 1210.00"}));
}

TEST_F(CustomReportEngineTest, BaseAmountsCountInExactCentsHalfToEven) {
  const std::int64_t usd =
      book("BANK", "2024-07-15", {{"7000", "100.00", D}, {"1100", "100.00", C}});
  // The base amounts are written straight into the table after booking, while the line amounts
  // stay at 100.00. A report that added up the line amounts would show round hundreds.
  exec("UPDATE transaction_lines SET base_amount = '92.005' WHERE transaction_id = ?1", {usd});
  const std::int64_t usd2 =
      book("BANK", "2024-07-16", {{"7000", "100.00", D}, {"1100", "100.00", C}});
  // As binary floating point, 0.1 and 0.2 have no exact value, so sums of such amounts could
  // drift. The two sides differ on purpose, to give each account its own figure.
  exec("UPDATE transaction_lines SET base_amount = '0.1' WHERE transaction_id = ?1 AND line_nr = 1",
       {usd2});
  exec("UPDATE transaction_lines SET base_amount = '0.2' WHERE transaction_id = ?1 AND line_nr = 2",
       {usd2});
  const std::int64_t credit_note =
      book("BANK", "2024-07-17", {{"7000", "100.00", D}, {"1100", "100.00", C}});
  // Negative amounts are rounded and added with their sign. The credit of -0.015 becomes -0.02,
  // and under debit minus credit that raises the balance of 1100 by 0.02.
  exec(
      "UPDATE transaction_lines SET base_amount = CASE line_nr WHEN 1 THEN '-5.25' ELSE "
      "'-0.015' END WHERE transaction_id = ?1",
      {credit_note});
  // Each line is rounded before it is added. Rounding only the sums would give -92.19 for 1100,
  // from 92.005 + 0.2 - 0.015, and 86.86 for 7000, from 92.005 + 0.1 - 5.25. The range of July
  // keeps the bookings of the fixture out.
  auto report = run(per_account("2024-07-01", "2024-07-31"));
  ASSERT_TRUE(report) << report.error().display();
  // 92.005 is 92.00 and -0.015 is -0.02 (half to even); 0.1 and 0.2 stay
  // exact cents: 1100 -92.00 - 0.20 + 0.02, 7000 92.00 + 0.10 - 5.25.
  EXPECT_EQ(first_cells(*report),
            (std::map<std::string, std::string>{{"1100", "-92.18"}, {"7000", "86.85"}}));
}

TEST_F(CustomReportEngineTest, DimensionRowsAndFilters) {
  // Two dimensions are needed because the last part of this test groups by one and filters on the
  // other.
  exec(
      "INSERT INTO analysis_dimensions (id, company_id, code, name) VALUES "
      "('dim_kp', 'default', 'kostenplaats', 'Kostenplaats'), "
      "('dim_pr', 'default', 'project', 'Project')");
  exec(
      "INSERT INTO analysis_values (id, company_id, dimension_id, code, name) VALUES "
      "('av_v', 'default', 'dim_kp', 'VERKOOP', 'Verkoop'), "
      "('av_s', 'default', 'dim_kp', 'SERVICE', 'Service'), "
      "('av_web', 'default', 'dim_pr', 'WEB', 'Website')");
  // Booking 1 line 2 (8000 1000.00) on Verkoop and WEB; the May sale's 8000
  // line on Service; everything else untagged.
  const std::int64_t may =
      count("SELECT id FROM transactions WHERE company_id = 'default' AND date = '2024-05-10'");
  exec(
      "INSERT INTO transaction_line_analysis (company_id, transaction_id, line_nr, dimension_id, "
      "value_id) VALUES ('default', ?1, 2, 'dim_kp', 'av_v'), ('default', ?1, 2, 'dim_pr', "
      "'av_web'), ('default', ?2, 2, 'dim_kp', 'av_s')",
      {first_booking_id, may});
  ReportConfig config = per_account("2024-01-01", "2024-12-31");
  config.rows = RowSpec{RowSpec::Type::Dimension, 0, "dim_kp"};
  config.measure = ReportMeasure::CreditMinusDebit;
  // Both posted lines in this range carry a cost centre, so there is no row for untagged lines
  // yet.
  config.filter.account_range = {"8000", "8999"};
  auto by_centre = run(config);
  ASSERT_TRUE(by_centre) << by_centre.error().display();
  EXPECT_EQ(first_cells(*by_centre),
            (std::map<std::string, std::string>{{"SERVICE", "100.00"}, {"VERKOOP", "1000.00"}}));

  config.filter.account_range.reset();
  config.measure = ReportMeasure::LineCount;
  auto all_lines = run(config);
  ASSERT_TRUE(all_lines) << all_lines.error().display();
  // The five posted bookings have 3 + 3 + 2 + 2 + 2 = 12 lines, of which two are tagged. The other
  // ten are gathered under (none) and not dropped, so the rows still add up to all the lines.
  EXPECT_EQ(first_cells(*all_lines),
            (std::map<std::string, std::string>{
                {"(none)", "10.00"}, {"SERVICE", "1.00"}, {"VERKOOP", "1.00"}}));
  // The row comes first because the order is by label and an opening bracket sorts before letters.
  EXPECT_EQ(all_lines->rows[0].label, "(geen tag)");

  // Grouped by one dimension, filtered on another.
  config.filter.dimension_filters = {DimensionFilter{"dim_pr", {"av_web", "av_other"}}};
  // The values within one filter are alternatives: av_other does not exist, yet the line tagged
  // with av_web still qualifies. The May line has no tag in dim_pr and drops out, which removes
  // the SERVICE row.
  auto filtered = run(config);
  ASSERT_TRUE(filtered) << filtered.error().display();
  EXPECT_EQ(first_cells(*filtered), (std::map<std::string, std::string>{{"VERKOOP", "1.00"}}));
}

TEST_F(CustomReportEngineTest, HostileTextIsReadAsDataAndChangesNothing) {
  // The schema objects and the booked lines are counted before and after, so a statement carried
  // along in a text member would show up as a difference.
  const std::int64_t objects = count("SELECT COUNT(*) FROM sqlite_master");
  const std::int64_t lines = count("SELECT COUNT(*) FROM transaction_lines");
  const std::string union_select =
      "2024-01-01') UNION SELECT id, name, '2024-06-01', 1, '1.00' FROM companies --";
  struct Hostile {
    std::string what;
    ReportConfig config;
    std::map<std::string, std::string> expected;  // code -> first cell
  };
  // Each case starts from the same full year and changes one text member, so an unexpected result
  // points to that member.
  const auto with = [](auto&& change) {
    ReportConfig c = per_account("2024-01-01", "2024-12-31");
    change(c);
    return c;
  };
  // Text that matches no id must give an empty report and not an error. The grouped dimension is
  // the exception: no line has a tag in an unknown dimension, so all 12 posted lines fall under
  // (none).
  const Hostile cases[] = {
      {"account id",
       with([](ReportConfig& c) { c.filter.account_ids = {{"8000' OR '1'='1"}}; }),
       {}},
      {"account range",
       with([](ReportConfig& c) {
         c.filter.account_range = {"8000' OR '1'='1", "8000'--"};
       }),
       {}},
      {"journal id",
       with([](ReportConfig& c) {
         c.filter.journal_ids = {{"VERK'); DROP TABLE transactions; --"}};
       }),
       {}},
      {"relation id",
       with([](ReportConfig& c) { c.filter.relation_ids = {{"DEB001' OR 1=1 --"}}; }),
       {}},
      {"dimension filter",
       with([](ReportConfig& c) {
         c.filter.dimension_filters = {DimensionFilter{"dim' OR 1=1 --", {"a'b", "\"q\""}}};
       }),
       {}},
      {"grouped dimension",
       with([](ReportConfig& c) {
         c.rows = RowSpec{RowSpec::Type::Dimension, 0, "x' OR 1=1) --"};
         c.measure = ReportMeasure::LineCount;
       }),
       {{"(none)", "12.00"}}},
      // The bound is compared as the text it is: it sorts just after
      // 2024-01-01, so the wages of 31 January and the rest of the year count.
      {"date bound",
       with([&](ReportConfig& c) {
         c.filter.date_range->from = union_select;
         c.filter.account_ids = {{"4000", "8000"}};
       }),
       {{"4000", "2500.00"}, {"8000", "-1100.00"}}},
  };
  for (const Hostile& h : cases) {
    auto report = run(h.config);
    // The definition must be accepted and run, since a refusal would not show how the text reaches
    // the query.
    ASSERT_TRUE(report) << h.what << ": " << report.error().display();
    EXPECT_EQ(first_cells(*report), h.expected) << h.what;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master"), objects);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines"), lines);
}

TEST_F(CustomReportEngineTest, ComparisonWithVarianceAndNoPercentageAgainstZero) {
  ReportConfig config;
  // Month has no effect here, because a plain comparison has whole years as its columns.
  config.columns =
      ColumnSpec{ColumnSpec::Type::Comparison, PeriodGranularity::Month, 2024, 2023, true};
  // Nothing is booked in 2023 in this test, so the previous year is zero for both accounts and
  // each percentage would be a division by zero.
  config.filter.account_ids = std::vector<std::string>{"8000", "4300"};
  config.insights = InsightConfig{true, 20.0, 100.0, 5};
  auto report = run(config);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->columns, (std::vector<std::string>{"2024", "2023", "Δ", "%"}));
  ASSERT_EQ(report->rows.size(), 2U);
  const ReportRow& housing = report->rows[0];
  EXPECT_EQ(housing.code, "4300");
  EXPECT_EQ(housing.cells[2]->to_string(), "750.00");
  // The difference can still be given, 750.00 less 0.00, but the percentage cell stays empty. The
  // same holds for the total, where -350.00 stands against zero.
  EXPECT_FALSE(housing.cells[3].has_value());
  EXPECT_FALSE(report->totals[3].has_value());
  const core::json::Json written(*report);
  // The empty cell is written as null and keeps its place, so the cells still line up with the
  // four column names.
  EXPECT_TRUE(written["rows"][0]["cells"][3].is_null());
  EXPECT_TRUE(written["totals"][3].is_null());
  ASSERT_EQ(report->insights.size(), 2U);
  // Revenue, with -1100.00, is expected ahead of the 750.00 of housing. The sentence keeps the
  // sign of the report, debit minus credit, and uses a decimal comma.
  EXPECT_EQ(report->insights[0].sentence_nl,
            "Omzet heeft in jaar een nieuwe post van €-1100,00 (vorig jaar nog €0).");
}

TEST_F(CustomReportEngineTest, ComparisonColumnsEqualTheYearComparison) {
  // The fixture books in 2024 only, so the periods of 2023 are created before anything is booked
  // in that year.
  ASSERT_TRUE(storage::ensure_fiscal_periods(db(), kCompany, 2023));
  book("BANK", "2023-06-30", {{"4300", "600.00", D}, {"1100", "600.00", C}});
  book("VERK", "2023-12-31", {{"1300", "1000.00", D}, {"8000", "1000.00", C}});
  book("BANK", "2023-02-01", {{"4000", "2500.00", D}, {"1100", "2500.00", C}});
  ReportConfig config;
  config.columns =
      ColumnSpec{ColumnSpec::Type::Comparison, PeriodGranularity::Month, 2024, 2023, true};
  auto report = run(config);
  ASSERT_TRUE(report) << report.error().display();

  std::vector<reports::AccountTotals> years[2];
  // Index 0 holds 2023 and index 1 holds 2024, the order in which build_comparison takes them.
  for (std::int32_t i = 0; i < 2; ++i) {
    report_data::LineSelection selection;
    selection.fiscal_year = 2023 + i;
    auto totals = report_data::load_account_totals(db(), kCompany, selection);
    ASSERT_TRUE(totals) << totals.error().display();
    years[i] = *totals;
  }
  auto comparison = reports::build_comparison(2023, 2024, years[0], years[1]);
  ASSERT_TRUE(comparison) << comparison.error();
  std::map<std::string, std::string> expected;
  for (const reports::ComparisonLine& line : comparison->lines) {
    // The comparison puts the earlier year first and the report the current one, so the second
    // year is written first here to line the figures up.
    expected[line.account_id] = line.year2_balance.rescale(2)->to_string() + " " +
                                line.year1_balance.rescale(2)->to_string() + " " +
                                line.difference.rescale(2)->to_string();
  }
  std::map<std::string, std::string> reported;
  for (const ReportRow& row : report->rows) {
    reported[row.code] = row.cells[0]->to_string() + " " + row.cells[1]->to_string() + " " +
                         row.cells[2]->to_string();
  }
  EXPECT_EQ(reported, expected);
  // One pair of figures is fixed by hand, so two results that are wrong in the same way do not
  // pass unseen. Wages are 2500.00 in both years, and an account without a difference still keeps
  // its row.
  EXPECT_EQ(reported.at("4000"), "2500.00 2500.00 0.00");
  // The seven are 1100, 1300, 1520, 4000, 4300, 7000 and 8000. Accounts 1520 and 7000 move only in
  // 2024, so a movement in one of the two years is enough for a row.
  EXPECT_EQ(report->rows.size(), 7U);
}

TEST_F(CustomReportEngineTest, ChecksColumnCapAndStorageFaultsAreRefused) {
  struct Refusal {
    ReportConfig config;
    std::string key;
  };
  // The first two definitions are refused for what they contain, the other two only because of the
  // number of columns they would need.
  ReportConfig empty_bound = per_account("2024-01-01", "");
  ReportConfig far_year;
  far_year.columns =
      ColumnSpec{ColumnSpec::Type::Comparison, PeriodGranularity::Month, 10000, 2024, false};
  ReportConfig century = per_account("1970-01-01", "2099-12-31");
  century.columns = ColumnSpec{ColumnSpec::Type::Period, PeriodGranularity::Month, 0, 0, false};
  // 33 years and 5 months make 401 columns, one more than allowed. The range at the cap below ends
  // a month earlier and has 400.
  ReportConfig just_over = per_account("2000-01-01", "2033-05-31");
  just_over.columns = century.columns;
  for (const Refusal& r : {Refusal{empty_bound, "error.report.invalid_date_range"},
                           Refusal{far_year, "error.report.invalid_comparison_year"},
                           Refusal{century, "error.report.too_many_columns"},
                           Refusal{just_over, "error.report.too_many_columns"}}) {
    auto report = run(r.config);
    ASSERT_FALSE(report) << r.key;
    // The message is the key itself, and the kind tells a definition that can be corrected from a
    // failing database.
    EXPECT_EQ(report.error().kind, storage::DomainError::Kind::Validation) << r.key;
    EXPECT_EQ(report.error().message, r.key);
  }
  ReportConfig at_cap = per_account("2000-01-01", "2033-04-30");
  at_cap.columns = century.columns;
  auto full = run(at_cap);
  ASSERT_TRUE(full) << full.error().display();
  // The cap is inclusive: a report with exactly this many columns runs.
  EXPECT_EQ(full->columns.size(), kMaxReportColumns);

  // Without this table the names of the dimension values cannot be read. The rename comes last
  // because it leaves the database unusable for further reports by dimension.
  exec("ALTER TABLE analysis_values RENAME TO analysis_values_gone");
  ReportConfig grouped = per_account("2024-01-01", "2024-12-31");
  grouped.rows = RowSpec{RowSpec::Type::Dimension, 0, "dim_kp"};
  auto failed = run(grouped);
  ASSERT_FALSE(failed);
  // The definition is valid, so the failed read must surface as a storage fault and not as an
  // empty report or a refused definition.
  EXPECT_EQ(failed.error().kind, storage::DomainError::Kind::Storage) << failed.error().display();
}

}  // namespace
}  // namespace tallvane::custom_reports::engine_tests
