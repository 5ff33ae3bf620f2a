// The tax office asks for the VAT return and the ICP statement per calendar
// quarter and measures the KOR per calendar year, whatever the fiscal year.
// The same bookings of April 2025 to March 2026 in a company whose fiscal
// year starts in April and in a calendar company give, quarter by quarter and
// year by year, the same ICP statements and CSV files, KOR revenue, filing
// marks with their days, bulk-edit guard, unfiled-return action item and
// reminder; the year-end checklist counts the quarters each fiscal year
// covers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bulk_edit/bulk_edit.hpp"
#include "checks/action_items.hpp"
#include "companies/year_end_checklist.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/timestamp.hpp"
#include "journal/fiscal_calendar.hpp"
#include "mailbox/mail_vat_deadline.hpp"
#include "storage/migrate.hpp"
#include "support/ledger_fixture.hpp"
#include "vat/icp.hpp"
#include "vat/kor.hpp"
#include "vat/return_status.hpp"

namespace tallvane::vat {
namespace {

struct CalendarCompany {
  const char* id;
  std::uint32_t start_month;
};
constexpr CalendarCompany kCompanies[] = {{"april", 4}, {"kalender", 1}};

class CalendarReturnsTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    if (HasFatalFailure()) return;
    for (const CalendarCompany& c : kCompanies) book_the_year(c);
  }

  void book_the_year(const CalendarCompany& c) {
    const std::string id = c.id;
    add_company(id, id);
    exec("INSERT INTO settings (company_id, key, value) VALUES (?1, 'fiscal_year_start_month', ?2)",
         {id, std::to_string(c.start_month)});
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "(?1, '1100', 'Bank', 'Balance'), (?1, '1300', 'Debiteuren', 'Balance'), "
        "(?1, '1520', 'Af te dragen btw 21%', 'Balance'), "
        "(?1, '1521', 'Af te dragen btw 9%', 'Balance'), "
        "(?1, '1530', 'Te vorderen btw', 'Balance'), (?1, '1600', 'Crediteuren', 'Balance'), "
        "(?1, '4300', 'Inkoop', 'ProfitLoss'), (?1, '8000', 'Omzet hoog', 'ProfitLoss'), "
        "(?1, '8001', 'Omzet laag', 'ProfitLoss'), (?1, '80003', 'Omzet ICP', 'ProfitLoss')",
        {id});
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "(?1, 'VERK', 'Verkoop', 'Sales'), (?1, 'INK', 'Inkoop', 'Purchase'), "
        "(?1, 'BANK', 'Bank', 'Bank')",
        {id});
    exec(
        "INSERT INTO relations (company_id, id, name, tax_registration_country, tax_ident) "
        "VALUES (?1, 'DE1', 'Müller GmbH', 'DE', 'DE123456789'), "
        "(?1, 'NL1', 'Jansen BV', 'NL', NULL)",
        {id});
    // Sales at 21 % and 9 %, intra-EU supplies under reverse charge in June
    // and February, a purchase and a bank statement's receipt.
    struct Line {
      const char* account;
      const char* amount;
      const char* side;
      const char* relation;
    };
    struct Booking {
      const char* journal;
      const char* day;
      std::vector<Line> lines;
    };
    const std::vector<Booking> bookings = {
        {"VERK", "2025-05-12",
         {{"1300", "1210.00", "Debit", "NL1"},
          {"8000", "1000.00", "Credit", "NL1"},
          {"1520", "210.00", "Credit", "NL1"}}},
        {"VERK", "2025-06-20",
         {{"1300", "2500.00", "Debit", "DE1"}, {"80003", "2500.00", "Credit", "DE1"}}},
        {"INK", "2025-08-04",
         {{"4300", "400.00", "Debit", nullptr},
          {"1530", "84.00", "Debit", nullptr},
          {"1600", "484.00", "Credit", nullptr}}},
        {"BANK", "2025-09-30",
         {{"1100", "1210.00", "Debit", "NL1"}, {"1300", "1210.00", "Credit", "NL1"}}},
        {"VERK", "2025-11-03",
         {{"1300", "545.00", "Debit", "NL1"},
          {"8001", "500.00", "Credit", "NL1"},
          {"1521", "45.00", "Credit", "NL1"}}},
        {"VERK", "2026-01-15",
         {{"1300", "363.00", "Debit", "NL1"},
          {"8000", "300.00", "Credit", "NL1"},
          {"1520", "63.00", "Credit", "NL1"}}},
        {"VERK", "2026-02-10",
         {{"1300", "1800.00", "Debit", "DE1"}, {"80003", "1800.00", "Credit", "DE1"}}},
    };
    std::int64_t n = 0;
    for (const Booking& b : bookings) {
      ++n;
      const journal::FiscalPeriodRef ref =
          journal::fiscal_period_for(testing::date(b.day), c.start_month);
      exec(
          "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
          "fiscal_year, date, currency, is_posted) VALUES (?1, ?2, ?3, 'boeking', ?4, ?5, ?6, "
          "'EUR', 1)",
          {id, n, std::string(b.journal), std::int64_t{ref.period_number},
           std::int64_t{ref.fiscal_year}, std::string(b.day)});
      std::int64_t nr = 0;
      for (const Line& l : b.lines) {
        exec(
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
            "relation_id, effective_date, description, amount, debit_credit) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, 'r', ?7, ?8)",
            {id, n, ++nr, std::string(l.account),
             l.relation ? storage::Value(std::string(l.relation)) : storage::Value(storage::Null{}),
             std::string(b.day), std::string(l.amount), std::string(l.side)});
      }
    }
  }
};

TEST_F(CalendarReturnsTest, IcpStatementsHoldTheCalendarQuarterTheyPrint) {
  struct Quarter {
    std::int32_t year;
    std::uint8_t quarter;
    const char* from;
    const char* to;
    const char* total;
  };
  const Quarter quarters[] = {{2025, 1, "2025-01-01", "2025-03-31", "0.00"},
                              {2025, 2, "2025-04-01", "2025-06-30", "2500.00"},
                              {2025, 3, "2025-07-01", "2025-09-30", "0.00"},
                              {2025, 4, "2025-10-01", "2025-12-31", "0.00"},
                              {2026, 1, "2026-01-01", "2026-03-31", "1800.00"}};
  for (const Quarter& q : quarters) {
    std::vector<std::string> csvs;
    for (const CalendarCompany& c : kCompanies) {
      SCOPED_TRACE(std::string(c.id) + " " + std::to_string(q.year) + " Q" +
                   std::to_string(q.quarter));
      auto st = compute_icp_statement(*pool(), c.id, q.year, q.quarter);
      ASSERT_TRUE(st) << st.error().display();
      EXPECT_EQ((*st)["period_from"], q.from);
      EXPECT_EQ((*st)["period_to"], q.to);
      EXPECT_EQ((*st)["grand_total"], q.total);
      const std::string empty = std::string(q.total) == "0.00" ? "" : "x";
      EXPECT_EQ((*st)["items"].size(), empty.empty() ? 0U : 1U);
      csvs.push_back(icp_csv(*st));
    }
    EXPECT_EQ(csvs[0], csvs[1]);
    const std::string total = std::string(q.total);
    const std::string comma = total.substr(0, total.size() - 3) + "," + total.substr(total.size() - 2);
    EXPECT_NE(csvs[0].find("TOTAAL;;;" + comma + ";0,00;" + comma + "\n"), std::string::npos)
        << csvs[0];
  }
}

TEST_F(CalendarReturnsTest, KorCountsTheCalendarYearOfTheBookingDates) {
  struct Year {
    std::int32_t year;
    const char* revenue;
  };
  // 2025: May, June and November; 2026: January and February.
  for (const Year& y : {Year{2025, "4000.00"}, Year{2026, "2100.00"}, Year{2024, "0"}}) {
    for (const CalendarCompany& c : kCompanies) {
      SCOPED_TRACE(std::string(c.id) + " " + std::to_string(y.year));
      auto status = kor_status(db(), c.id, y.year);
      ASSERT_TRUE(status) << status.error().display();
      EXPECT_EQ(status->revenue.to_string(), y.revenue);
    }
  }
}

TEST_F(CalendarReturnsTest, MarksNameCalendarPeriodsAndEveryReaderTakesThemSo) {
  for (const CalendarCompany& c : kCompanies) {
    ASSERT_TRUE(mark_return_filed(db(), c.id, {2025, "quarter", 2}, std::nullopt,
                                  std::string("OB-2025-Q2")));
    ASSERT_TRUE(mark_return_filed(db(), c.id, {2026, "quarter", 1}, std::nullopt, std::nullopt));
    ASSERT_TRUE(mark_return_filed(db(), c.id, {2025, "month", 2}, std::nullopt, std::nullopt));
  }
  const core::ManualClock clock(*core::Timestamp::parse_rfc3339("2025-10-15T12:00:00+00:00"));
  const auto due = mailbox::vat_return_quarter_due(clock.local_today());
  ASSERT_TRUE(due);
  EXPECT_EQ(due->year, 2025);
  EXPECT_EQ(due->quarter, 3U);
  for (const CalendarCompany& c : kCompanies) {
    SCOPED_TRACE(c.id);
    // The marks with their days.
    auto marks = list_filed_returns(db(), c.id, 2025);
    ASSERT_TRUE(marks) << marks.error().display();
    ASSERT_EQ(marks->size(), 2U);
    EXPECT_EQ((*marks)[0].period_type, "month");
    EXPECT_EQ((*marks)[0].period_start, "2025-02-01");
    EXPECT_EQ((*marks)[0].period_end, "2025-02-28");
    EXPECT_EQ((*marks)[1].period_type, "quarter");
    EXPECT_EQ((*marks)[1].period_start, "2025-04-01");
    EXPECT_EQ((*marks)[1].period_end, "2025-06-30");
    EXPECT_EQ((*marks)[1].reference, "OB-2025-Q2");

    // The bulk edit guards the bookings dated in the filed quarter, and only those.
    struct Guard {
      const char* from;
      const char* to;
      std::optional<std::string> refusal;
    };
    const Guard guards[] = {
        {"2025-04-01", "2026-03-31", "error.bulk_edit.vat_period_filed|fiscal_year=2025&quarter=2"},
        {"2025-07-01", "2025-12-31", std::nullopt},
        {"2026-01-01", "2026-03-31", "error.bulk_edit.vat_period_filed|fiscal_year=2026&quarter=1"},
    };
    for (const Guard& g : guards) {
      SCOPED_TRACE(g.from);
      auto preview = bulk_edit::preview_bulk_edit(
          db(), c.id, bulk_edit::BulkFilter{.account_id = "1300", .date_from = g.from, .date_to = g.to},
          bulk_edit::MoveAccount{"1100"});
      ASSERT_TRUE(preview) << preview.error().display();
      EXPECT_EQ(preview->apply_refusal, g.refusal);
    }

    // The action items name the return the tax office expects next: Q1 2025
    // holds no booking, Q2 is filed, Q3 is open; the reminder names it too.
    bool named = false;
    for (const checks::ActionItem& item : checks::list_action_items(db(), c.id, clock)) {
      if (item.type != "vat_not_filed") continue;
      named = true;
      EXPECT_EQ(item.title_params["year"], due->year);
      EXPECT_EQ(item.title_params["quarter"], due->quarter);
      EXPECT_EQ(item.severity, "attention");
    }
    EXPECT_TRUE(named);

    // In January the third quarter, due 31 October, is still the oldest
    // return left unfiled, and overdue.
    const core::ManualClock january(*core::Timestamp::parse_rfc3339("2026-01-15T12:00:00+00:00"));
    named = false;
    for (const checks::ActionItem& item : checks::list_action_items(db(), c.id, january)) {
      if (item.type != "vat_not_filed") continue;
      named = true;
      EXPECT_EQ(item.title_params.dump(), R"({"year":2025,"quarter":3})");
      EXPECT_EQ(item.severity, "urgent");
    }
    EXPECT_TRUE(named);
  }

  // The checklist counts the quarters each fiscal year covers: the April
  // company's 2025 holds April 2025 to March 2026, the calendar company's
  // 2025 and 2026 one filed quarter each. February 2025's month lies in the
  // April company's 2024 and the calendar company's 2025.
  struct Count {
    const char* company;
    std::int32_t year;
    std::int64_t quarters;
    std::int64_t months;
  };
  for (const Count& n : {Count{"april", 2025, 2, 0}, Count{"april", 2024, 0, 1},
                         Count{"kalender", 2025, 1, 1}, Count{"kalender", 2026, 1, 0}}) {
    SCOPED_TRACE(std::string(n.company) + " " + std::to_string(n.year));
    const companies::ChecklistFigures f = companies::load_checklist_figures(db(), n.company, n.year);
    EXPECT_EQ(f.quarters_filed, n.quarters);
    EXPECT_EQ(f.months_filed, n.months);
  }
}

// Marks stored by fiscal year and period keep the months they covered: in the
// April company the calendar months and quarters of those months, in the
// calendar company the marks as they were, both with their days.
TEST_F(CalendarReturnsTest, StoredFiscalMarksBecomeTheCalendarPeriodsTheyCovered) {
  add_company("feb", "feb");
  // The table as it was before marks had days: every mark in it is fiscal.
  exec("ALTER TABLE vat_return_status DROP COLUMN period_end");
  exec("ALTER TABLE vat_return_status DROP COLUMN period_start");
  exec("INSERT INTO settings (company_id, key, value) VALUES ('feb', 'fiscal_year_start_month', '2')");
  exec(
      "INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number, "
      "filed_at, reference) VALUES "
      "('april', 2025, 'quarter', 1, '2025-07-20 10:00:00', 'A1'), "
      "('april', 2025, 'quarter', 4, '2026-04-20 10:00:00', 'A4'), "
      "('april', 2024, 'month', 11, '2025-03-20 10:00:00', 'AM'), "
      "('kalender', 2025, 'quarter', 2, '2025-07-20 10:00:00', 'K2'), "
      "('kalender', 2025, 'month', 13, '2025-07-20 10:00:00', 'K13'), "
      "('feb', 2025, 'quarter', 1, '2025-05-20 10:00:00', 'F1')");
  ASSERT_TRUE(storage::migrate(db()));
  const std::string rows = text(
      "SELECT group_concat(r, ' ') FROM (SELECT company_id || ':' || fiscal_year || '/' || "
      "period_type || '/' || period_number || '=' || COALESCE(period_start, '-') || '..' || "
      "COALESCE(period_end, '-') || '#' || reference AS r FROM vat_return_status "
      "ORDER BY company_id, fiscal_year, period_type, period_number)");
  EXPECT_EQ(rows,
            "april:2025/month/2=2025-02-01..2025-02-28#AM "
            "april:2025/quarter/2=2025-04-01..2025-06-30#A1 "
            "april:2026/quarter/1=2026-01-01..2026-03-31#A4 "
            "feb:2025/month/2=2025-02-01..2025-02-28#F1 "
            "feb:2025/month/3=2025-03-01..2025-03-31#F1 "
            "feb:2025/month/4=2025-04-01..2025-04-30#F1 "
            "kalender:2025/month/13=-..-#K13 "
            "kalender:2025/quarter/2=2025-04-01..2025-06-30#K2");
  // A second start changes nothing.
  ASSERT_TRUE(storage::migrate(db()));
  EXPECT_EQ(text("SELECT group_concat(r, ' ') FROM (SELECT company_id || ':' || fiscal_year || "
                 "'/' || period_type || '/' || period_number || '=' || COALESCE(period_start, "
                 "'-') || '..' || COALESCE(period_end, '-') || '#' || reference AS r FROM "
                 "vat_return_status ORDER BY company_id, fiscal_year, period_type, period_number)"),
            rows);
}

}  // namespace
}  // namespace tallvane::vat
