// A company whose fiscal year begins on 1 April, without a server: each
// document, list and export of its fiscal year 2025 states and covers
// 2025-04-01 to 2026-03-31, so a booking of February 2026 counts in it and
// one of February 2025 does not (custom report columns per fiscal year, the
// fixed-asset register's year and its small-scale investment deduction, the
// audit file's dates when the year has no periods stored, the year-end
// checklist's figures, the action items' year left unclosed).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "checks/action_items.hpp"
#include "companies/year_end_checklist.hpp"
#include "core/clock.hpp"
#include "core/timestamp.hpp"
#include "custom_reports/report_columns.hpp"
#include "custom_reports/report_engine.hpp"
#include "fixed_assets/kia.hpp"
#include "fixed_assets/register.hpp"
#include "journal/fiscal_calendar.hpp"
#include "support/ledger_fixture.hpp"
#include "xaf/xaf_export.hpp"

namespace tallvane::companies {
namespace {

constexpr std::string_view kApril = "april";

// Holds bookings and assets on both sides of 1 April 2025, so that reading the fiscal year as a
// calendar year changes the result.
class AprilYearDocumentsTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    if (HasFatalFailure()) return;
    add_company(kApril, "April BV");
    exec(
        "INSERT INTO settings (company_id, key, value) VALUES ('april', "
        "'fiscal_year_start_month', '4')");
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('april', '1100', 'Bank', 'Balance'), ('april', '8000', 'Omzet', 'ProfitLoss')");
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "('april', 'VERK', 'Verkoop', 'Sales')");
    // Sales in fiscal years 2024 (February 2025) and 2025 (May 2025, February
    // 2026); no periods stored for 2025.
    struct Sale {
      std::int64_t id;
      int year;
      int period;
      const char* day;
      const char* amount;
    };
    // The amounts are chosen so that each wrong selection gives its own sum. Fiscal year 2025 is
    // 200 + 400 = 600; calendar year 2025 would be 100 + 200 = 300, calendar year 2026 400, and
    // everything 700. Counted from April, May is period 2 and February period 11.
    for (const Sale& s :
         {Sale{1, 2024, 11, "2025-02-10", "100.00"}, Sale{2, 2025, 2, "2025-05-10", "200.00"},
          Sale{3, 2025, 11, "2026-02-10", "400.00"}}) {
      exec(
          "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
          "fiscal_year, date, currency, is_posted) VALUES ('april', ?1, 'VERK', 'verkoop', ?2, "
          "?3, ?4, 'EUR', 1)",
          {s.id, std::int64_t{s.period}, std::int64_t{s.year}, std::string(s.day)});
      // Both lines carry the same amount, debit on the bank and credit on revenue, so the booking
      // balances.
      exec(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, debit_credit) VALUES "
          "('april', ?1, 1, '1100', ?2, 'v', ?3, 'Debit'), "
          "('april', ?1, 2, '8000', ?2, 'v', ?3, 'Credit')",
          {s.id, std::string(s.day), std::string(s.amount)});
    }
    // Assets in use in fiscal year 2024 only, bought in May 2025 and in
    // February 2026.
    for (const fixed_assets::NewFixedAsset& a :
         {fixed_assets::NewFixedAsset{.description = "Oven",
         .purchase_date = "2024-06-01",
         .purchase_price = "900",
         .disposed_date = "2025-02-20"},
          fixed_assets::NewFixedAsset{
              .description = "Bus", .purchase_date = "2025-05-01", .purchase_price = "9000"},
          fixed_assets::NewFixedAsset{
              .description = "Kassa", .purchase_date = "2026-02-10", .purchase_price = "800"}}) {
      auto made = fixed_assets::create_fixed_asset(db(), kApril, a);
      ASSERT_TRUE(made) << made.error().display();
    }
  }
};

// What a document of the year says of itself: its first and last day (empty
// where it names none) and its figure.
struct Stated {
  // Filled in by a case and compared field by field; an error's text goes into the figure, so a
  // failing case shows its cause.
  std::string first_day;
  std::string last_day;
  std::string figure;
};

// The revenue of a custom report's value column `column`, with that column's days.
Stated custom_report_column(storage::Connection& conn, const custom_reports::ReportConfig& config,
                            std::size_t column, const core::Clock& clock) {
  const std::uint32_t start = journal::fiscal_year_start_month(conn, kApril);
  const custom_reports::DateRange range =
      custom_reports::resolve_report_date_range(config, clock, start);
  // Builds the columns here for their dates only. The labels and totals come from the report run
  // below, so the index must mean the same column in both.
  const auto columns =
      custom_reports::build_report_columns(config.columns, range.from, range.to, clock, start);
  auto run = custom_reports::run_custom_report(conn, kApril, config, clock);
  if (!run) return {"", "", run.error().display()};
  // Guards the indexing: an index out of range, or a column without dates, gives a text such as "2
  // columns" and the comparison fails without reading past the end.
  if (column >= columns.size() || !columns[column].dates || column >= run->totals.size()) {
    return {"", "", std::to_string(columns.size()) + " columns"};
  }
  const auto& total = run->totals[column];
  // Label and total in one string, such as "2025/2026 600.00"; a column without a total shows "-".
  return {columns[column].dates->from, columns[column].dates->to,
          run->columns[column] + " " + (total ? total->to_string() : "-")};
}

custom_reports::ReportConfig revenue_report(custom_reports::ColumnSpec columns) {
  custom_reports::ReportConfig config;
  config.columns = columns;
  // Revenue is booked in credit, so this measure makes it positive.
  config.measure = custom_reports::ReportMeasure::CreditMinusDebit;
  // Without the filter the bank's debits would cancel the revenue and each total would come to
  // zero.
  config.filter.account_ids = std::vector<std::string>{"8000"};
  return config;
}

TEST_F(AprilYearDocumentsTest, EachDocumentOfTheYearStatesAndCoversAprilToMarch) {
  using custom_reports::ColumnSpec;
  using custom_reports::PeriodGranularity;
  // A day in fiscal year 2025 that calendar year 2026 also holds.
  const core::ManualClock clock(*core::Timestamp::parse_rfc3339("2026-02-20T12:00:00+00:00"));
  // The same report twice: this one leaves the dates open, so the clock must decide the year, and
  // the copy below asks for the fiscal year's days outright. Both must give the same column.
  auto year_period = revenue_report({ColumnSpec::Type::Period, PeriodGranularity::Year});
  auto asked_period = year_period;
  asked_period.filter.date_range = custom_reports::DateRange{"2025-04-01", "2026-03-31"};

  struct Case {
    const char* name;
    // Run only in the loop at the end, in table order and on one database. Rows inserted by a case
    // stay for the ones after it, so a case that needs a table empty must come before the one that
    // fills it.
    std::function<Stated()> state;
    Stated expected;
  };
  const std::vector<Case> cases = {
      {"custom report comparing fiscal years",
       [&] {
         // Column 0 is the first year given, 2025, and column 1 the second, 2024.
         return custom_report_column(db(),
                                     revenue_report({ColumnSpec::Type::Comparison,
                                                     PeriodGranularity::Year, 2025, 2024, false}),
                                     0, clock);
       },
       {"2025-04-01", "2026-03-31", "2025/2026 600.00"}},
      {"custom report comparing fiscal years, the earlier year",
       [&] {
         return custom_report_column(db(),
                                     revenue_report({ColumnSpec::Type::Comparison,
                                                     PeriodGranularity::Year, 2025, 2024, false}),
                                     1, clock);
       },
       {"2024-04-01", "2025-03-31", "2024/2025 100.00"}},
      {"custom report comparing the years' whole",
       [&] {
         return custom_report_column(db(),
                                     revenue_report({ColumnSpec::Type::PeriodComparison,
                                                     PeriodGranularity::Year, 2025, 2024, false}),
                                     0, clock);
       },
       {"2025-04-01", "2026-03-31", "Jaar-2025/2026 600.00"}},
      {"custom report comparing the years' months, February",
       [&] {
         // Months run from April, so February is the eleventh, at index 10. With two years beside
         // each other per month its first column is 10 x 2 = 20. It falls in 2026 although the
         // fiscal year is 2025.
         return custom_report_column(db(),
                                     revenue_report({ColumnSpec::Type::PeriodComparison,
                                                     PeriodGranularity::Month, 2025, 2024, false}),
                                     20, clock);
       },
       {"2026-02-01", "2026-02-28", "feb-2026 400.00"}},
      {"custom report by year over the fiscal year's days",
       [&] { return custom_report_column(db(), asked_period, 0, clock); },
       {"2025-04-01", "2026-03-31", "2025/2026 600.00"}},
      {"custom report by year without dates: today's fiscal year",
       [&] { return custom_report_column(db(), year_period, 0, clock); },
       {"2025-04-01", "2026-03-31", "2025/2026 600.00"}},
      {"fixed assets in use in the year",
       [&] {
         auto listed = fixed_assets::list_fixed_assets(db(), kApril, {.year = 2025});
         if (!listed) return Stated{"", "", listed.error().display()};
         std::string names;
         // Each name is followed by a space, hence the trailing one in the expected text; the
         // order of the list is checked as well.
         for (const fixed_assets::FixedAsset& a : *listed) names += a.description + " ";
         return Stated{"", "", names};
       },
       {"", "", "Bus Kassa "}},
      {"small-scale investment deduction of the year",
       [&] {
         // The investments are 9000 + 800 = 9800. The oven left before 1 April 2025, so it is no
         // disposal candidate of this year.
         auto kia = fixed_assets::calculate_kia(db(), kApril, 2025);
         if (!kia) return Stated{"", "", kia.error().display()};
         std::string names;
         for (const fixed_assets::KiaAsset& a : kia->qualifying_assets)
           names += a.description + " ";
         return Stated{"", "",
                       names + kia->total_investment.to_string() + ", " +
                           std::to_string(kia->disposal_candidates.size()) + " disposed"};
       },
       {"", "", "Bus Kassa 9800, 0 disposed"}},
      {"audit file of a year without stored periods",
       [&] {
         // With no periods stored for 2025, both dates have to follow from the start month. The
         // two bookings are those of May 2025 and February 2026.
         auto data = xaf::assemble_xaf_export_in(db(), kApril, 2025);
         if (!data) return Stated{"", "", data.error().display()};
         std::size_t bookings = 0;
         for (const xaf::XafExportJournal& j : data->journals) bookings += j.transactions.size();
         return Stated{data->start_date.to_string(), data->end_date.to_string(),
                       std::to_string(bookings) + " bookings"};
       },
       {"2025-04-01", "2026-03-31", "2 bookings"}},
      {"action items: the year running today is not one left unclosed",
       [&] {
         // Year 2024 is closed and 2025 is open but runs until 31 March 2026, after the clock's
         // day. Judged by the calendar, 2025 would already be over and be listed.
         exec(
             "INSERT INTO fiscal_years (company_id, year, start_date, end_date, closed) VALUES "
             "('april', 2024, '2024-04-01', '2025-03-31', 1), "
             "('april', 2025, '2025-04-01', '2026-03-31', 0)");
         std::string unclosed = "none";
         for (const checks::ActionItem& item : checks::list_action_items(db(), kApril, clock)) {
           // If the item does appear, its parameters become the figure, so the failure shows what
           // was reported.
           if (item.type == "year_not_closed") unclosed = item.title_params.dump();
         }
         return Stated{"", "", unclosed};
       },
       {"", "", "none"}},
      {"year-end checklist's unbooked bank lines and pending mail",
       [&] {
         // The first day lies before 1 April 2025 and the other two inside the year, so 2 lines
         // count; calendar year 2025 would count 1. The day also serves as dedup_hash, which keeps
         // the lines distinct.
         for (const char* day : {"2025-02-10", "2026-02-10", "2026-03-15"}) {
           exec(
               "INSERT INTO bank_staging_lines (company_id, statement_date, amount, "
               "debit_credit, description, status, dedup_hash, currency) VALUES ('april', ?1, "
               "'10.00', 'Credit', 'ontvangst', 'unbooked', ?1, 'EUR')",
               {std::string(day)});
         }
         std::int64_t uid = 0;
         // Same split for the mail: one message before the year and two in it, with uids 1 to 3.
         for (const char* at : {"2025-02-10T09:00:00+00:00", "2026-02-10T09:00:00+00:00",
                                "2026-03-01T09:00:00+00:00"}) {
           exec(
               "INSERT INTO mailbox_messages (company_id, imap_uid, received_at, created_at) "
               "VALUES ('april', ?1, ?2, ?2)",
               {++uid, std::string(at)});
         }
         const ChecklistFigures f = load_checklist_figures(db(), kApril, 2025);
         // A figure that was not delivered shows as -1 and cannot pass for a real count of 0.
         return Stated{"", "",
                       std::to_string(f.unbooked_bank_lines.value_or(-1)) + " lines, " +
                           std::to_string(f.pending_mail.value_or(-1)) + " mails"};
       },
       {"", "", "2 lines, 2 mails"}},
  };
  for (const Case& c : cases) {
    // Names the case in each failure; as the checks below do not stop the test, every case is run.
    SCOPED_TRACE(c.name);
    const Stated got = c.state();
    EXPECT_EQ(got.first_day, c.expected.first_day);
    EXPECT_EQ(got.last_day, c.expected.last_day);
    EXPECT_EQ(got.figure, c.expected.figure);
  }
}

}  // namespace
}  // namespace tallvane::companies
