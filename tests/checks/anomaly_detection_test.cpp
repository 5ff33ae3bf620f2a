// The anomaly list over a real database: which bookings are history and which
// are open (filed quarters and months, the window, reversal pairs), the dismissals per
// booking and type, the order of the list, and the records the list shows.
#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLVANE_ANOMALY_SCAN_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TALLVANE_ANOMALY_SCAN_ASAN 1
#endif
#ifdef TALLVANE_ANOMALY_SCAN_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "checks/anomaly_detection.hpp"
#include "core/clock.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::checks {
namespace {

using testing::kCompany;

#ifdef TALLVANE_ANOMALY_SCAN_ASAN
// The heap's growth since the hooks were installed, and its highest value.
std::atomic<std::int64_t> g_anomaly_scan_live{0};
std::atomic<std::int64_t> g_anomaly_scan_peak{0};

void anomaly_scan_on_malloc(const volatile void*, std::size_t size) {
  const std::int64_t now = g_anomaly_scan_live.fetch_add(static_cast<std::int64_t>(size)) +
                           static_cast<std::int64_t>(size);
  std::int64_t seen = g_anomaly_scan_peak.load();
  while (now > seen && !g_anomaly_scan_peak.compare_exchange_weak(seen, now)) {
  }
}

void anomaly_scan_on_free(const volatile void* ptr) {
  g_anomaly_scan_live.fetch_sub(
      static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(ptr))));
}
#endif

class AnomalyDetectionTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    testing::LedgerTest::SetUp();
    exec("DELETE FROM transactions");
  }

  // An invoice of Jansen BV: revenue, VAT and the receivable, each line with
  // the relation and the invoice reference `ref`.
  void add_invoice(std::int64_t id, const std::string& day, std::int64_t year, std::int64_t period,
                   const std::string& ref, std::optional<std::int64_t> reverses = std::nullopt) {
    storage::Value reversed = storage::Null{};
    if (reverses) reversed = *reverses;
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date, reverses_id) VALUES (?1, ?2, 'VERK', ?3, ?4, ?5, ?6, ?7)",
        {std::string(kCompany), id, "Factuur " + ref, period, year, day, reversed});
    const std::vector<std::tuple<std::string, std::string, std::string>> lines = {
        {"1300", "121.00", "Debit"}, {"8000", "100.00", "Credit"}, {"1520", "21.00", "Credit"}};
    std::int64_t nr = 1;
    for (const auto& [account, amount, side] : lines) {
      exec(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, debit_credit, relation_id, invoice_ref) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 'regel', ?6, ?7, 'DEB001', ?8)",
          {std::string(kCompany), id, nr++, account, day, amount, side, ref});
    }
  }
  void file_quarter(std::int64_t year, std::int64_t quarter) {
    exec(
        "INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number) "
        "VALUES (?1, ?2, 'quarter', ?3)",
        {std::string(kCompany), year, quarter});
  }
  void file_month(std::int64_t year, std::int64_t month) {
    exec(
        "INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number) "
        "VALUES (?1, ?2, 'month', ?3)",
        {std::string(kCompany), year, month});
  }
  // A purchase without a relation: cost and payable, `amount` each.
  void add_purchase(std::int64_t id, const std::string& day, std::int64_t year, std::int64_t period,
                    const std::string& amount) {
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) VALUES (?1, ?2, 'MEM', 'Inkoop', ?3, ?4, ?5)",
        {std::string(kCompany), id, period, year, day});
    std::int64_t nr = 1;
    for (const auto& [account, side] :
         std::vector<std::pair<std::string, std::string>>{{"4300", "Debit"}, {"1600", "Credit"}}) {
      exec(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, debit_credit) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 'regel', ?6, ?7)",
          {std::string(kCompany), id, nr++, account, day, amount, side});
    }
  }
  // (booking, "type:other booking") per flagged booking, in list order.
  std::vector<std::pair<std::int64_t, std::vector<std::string>>> flagged_on(
      const std::string& day) {
    core::ManualClock clock(*core::Timestamp::parse_rfc3339(day + "T12:00:00Z"));
    auto list = detect_anomalies(db(), kCompany, clock);
    EXPECT_TRUE(list.has_value()) << (list ? "" : list.error().display());
    std::vector<std::pair<std::int64_t, std::vector<std::string>>> out;
    if (!list) return out;
    for (const FlaggedTransaction& t : *list) {
      std::vector<std::string> found;
      for (const core::json::Json& a : t.anomalies) {
        std::string entry = a["type"].get<std::string>();
        if (a.contains("other_transaction_id")) {
          entry += ":" + std::to_string(a["other_transaction_id"].get<std::int64_t>());
        }
        found.push_back(entry);
      }
      out.emplace_back(t.transaction_id, std::move(found));
    }
    return out;
  }
  using Flagged = std::vector<std::pair<std::int64_t, std::vector<std::string>>>;
};

TEST_F(AnomalyDetectionTest, AFiledQuarterIsHistoryAndNeverReported) {
  add_invoice(10, "2024-02-10", 2024, 2, "F-1");
  add_invoice(11, "2024-05-10", 2024, 5, "f-1 ");
  EXPECT_EQ(flagged_on("2025-01-15"),
            (Flagged{{11, {"duplicate_invoice:10"}}, {10, {"duplicate_invoice:11"}}}));
  file_quarter(2024, 1);
  EXPECT_EQ(flagged_on("2025-01-15"), (Flagged{{11, {"duplicate_invoice:10"}}}));
  // A monthly filing of the booking's month guards it like the quarter's.
  exec("DELETE FROM vat_return_status");
  file_month(2024, 2);
  EXPECT_EQ(flagged_on("2025-01-15"), (Flagged{{11, {"duplicate_invoice:10"}}}));
  // Another month of the quarter does not.
  exec("DELETE FROM vat_return_status");
  file_month(2024, 1);
  file_month(2024, 3);
  EXPECT_EQ(flagged_on("2025-01-15").size(), 2u);
  // Every booking filed: nothing is open, nothing listed.
  file_quarter(2024, 1);
  file_quarter(2024, 2);
  EXPECT_TRUE(flagged_on("2025-01-15").empty());
}

// A monthly filer's filed months are the history a later booking is measured
// by: twelve purchases of about 100 in January to March, each month filed,
// make April's 5000 on the same account an outlier, in a year from May too
// (the months are calendar months whatever the fiscal year).
TEST_F(AnomalyDetectionTest, AMonthlyFilersFiledMonthsAreHistory) {
  for (const std::string start : {"1", "5"}) {
    SCOPED_TRACE(start);
    exec("DELETE FROM transactions");
    exec("DELETE FROM vat_return_status");
    exec(
        "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES "
        "(?1, 'fiscal_year_start_month', ?2)",
        {std::string(kCompany), start});
    const std::int64_t year = start == "1" ? 2025 : 2024;
    const std::int64_t first_period = start == "1" ? 1 : 9;
    for (std::int64_t i = 0; i < 12; ++i) {
      const std::int64_t month = i / 4 + 1;
      add_purchase(20 + i, "2025-0" + std::to_string(month) + "-1" + std::to_string(i % 4), year,
                   first_period + month - 1, std::to_string(100 + i) + ".00");
    }
    add_purchase(40, "2025-04-10", year, first_period + 3, "5000.00");
    // No month filed: every booking is open and none is history.
    EXPECT_TRUE(flagged_on("2025-05-20").empty());
    for (std::int64_t m = 1; m <= 3; ++m) file_month(2025, m);
    EXPECT_EQ(flagged_on("2025-05-20"), (Flagged{{40, {"amount_outlier"}}}));
  }
}

// In a year from April a filing still names the calendar quarter: the return
// of January to March 2025 makes February 2025's booking (fiscal 2024,
// period 11) history, and May's (fiscal 2025, period 2) stays open.
TEST_F(AnomalyDetectionTest, AFiledCalendarQuarterIsHistoryInAYearFromApril) {
  exec("INSERT INTO settings (company_id, key, value) VALUES (?1, 'fiscal_year_start_month', '4')",
       {std::string(kCompany)});
  add_invoice(10, "2025-02-10", 2024, 11, "F-1");
  add_invoice(11, "2025-05-10", 2025, 2, "F-1");
  file_quarter(2025, 1);
  EXPECT_EQ(flagged_on("2025-07-15"), (Flagged{{11, {"duplicate_invoice:10"}}}));
}

TEST_F(AnomalyDetectionTest, AReversalAndTheBookingItReversesAreLeftOut) {
  add_invoice(10, "2024-02-10", 2024, 2, "F-1");
  add_invoice(11, "2024-05-10", 2024, 5, "F-1");
  add_invoice(12, "2024-05-11", 2024, 5, "F-1", 11);  // reverses 11
  file_quarter(2024, 1);
  EXPECT_TRUE(flagged_on("2025-01-15").empty());
}

TEST_F(AnomalyDetectionTest, TheWindowStartsFourYearsBeforeTheLocalYear) {
  add_invoice(10, "2020-02-10", 2020, 2, "F-1");
  add_invoice(11, "2021-02-10", 2021, 2, "F-1");
  EXPECT_EQ(flagged_on("2024-06-01"),
            (Flagged{{11, {"duplicate_invoice:10"}}, {10, {"duplicate_invoice:11"}}}));
  // A year later 2020 lies outside: 11 has no partner any more.
  EXPECT_TRUE(flagged_on("2025-06-01").empty());
}

TEST_F(AnomalyDetectionTest, DismissalsHideOneTypeOfOneBooking) {
  add_invoice(10, "2024-05-10", 2024, 5, "F-1");
  add_invoice(11, "2024-05-10", 2024, 5, "F-1");
  // Same date: the higher number first.
  EXPECT_EQ(flagged_on("2025-01-15"),
            (Flagged{{11, {"duplicate_invoice:10"}}, {10, {"duplicate_invoice:11"}}}));
  // Another type for 11 hides nothing now, and would hide a later finding of it.
  ASSERT_TRUE(dismiss_anomaly(db(), kCompany, 11, AnomalyType::AmountOutlier, std::nullopt));
  EXPECT_EQ(flagged_on("2025-01-15").size(), 2u);
  ASSERT_TRUE(dismiss_anomaly(db(), kCompany, 11, AnomalyType::DuplicateInvoice, "u1"));
  ASSERT_TRUE(dismiss_anomaly(db(), kCompany, 11, AnomalyType::DuplicateInvoice, std::nullopt));
  EXPECT_EQ(flagged_on("2025-01-15"), (Flagged{{10, {"duplicate_invoice:11"}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM anomaly_dismissals WHERE transaction_id = 11 AND "
                  "anomaly_type = 'duplicate_invoice' AND dismissed_by IS NULL"),
            1);
  // A booking the company does not have cannot be dismissed.
  auto missing = dismiss_anomaly(db(), kCompany, 999, AnomalyType::DuplicateInvoice, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().display().find("FOREIGN KEY"), std::string::npos)
      << missing.error().display();
}

TEST(AnomalyRecords, AmountsAreCutToTwoDecimalsAndNeverShownNegative) {
  const AccountDescriptions descriptions = {{"8000", "Omzet"}};
  const AmountOutlier outlier{7, testing::dec("1234.5"), testing::dec("-3.60440"),
                              testing::dec("12.349"), "8000"};
  EXPECT_EQ(build_anomaly_record(outlier, descriptions, {}).dump(),
            R"({"type":"amount_outlier","account_id":"8000","account_description":"Omzet",)"
            R"("amount":"1234.50","typical_low":"0.00","typical_high":"12.34"})");
  const PossibleDuplicate duplicate{7, testing::dec("7"), 5, 3, "GONE"};
  EXPECT_EQ(build_anomaly_record(duplicate, descriptions, {}).dump(),
            R"({"type":"possible_duplicate","relation_id":"GONE","relation_name":"",)"
            R"("amount":"7.00","other_transaction_id":5,"days_apart":3})");
  const DuplicateInvoice invoice{7, 3, "DEB001", "inv-1"};
  EXPECT_EQ(build_anomaly_record(invoice, descriptions, {{"DEB001", "Jansen BV"}}).dump(),
            R"({"type":"duplicate_invoice","relation_id":"DEB001","relation_name":"Jansen BV",)"
            R"("invoice_ref":"inv-1","other_transaction_id":3})");
}

TEST(AnomalyRecords, VatAccountsAreLabelledWithTheirDescription) {
  const AccountDescriptions descriptions = {{"1510", "Voorbelasting"}, {"1520", ""}};
  const AccountVatCombo combo{7, "4300", {"1510", "1520", "1530"}, {}};
  EXPECT_EQ(build_anomaly_record(combo, descriptions, {}).dump(),
            "{\"type\":\"account_vat_combo\",\"account_id\":\"4300\",\"account_description\":\"\","
            "\"vat_accounts\":[\"1510 \u2014 Voorbelasting\",\"1520\",\"1530\"],"
            "\"usual_vat_accounts\":[]}");
}

TEST(AnomalyTypes, OnlyTheFourExactTextsAreTypes) {
  const std::vector<std::pair<std::string, std::optional<AnomalyType>>> cases = {
      {"amount_outlier", AnomalyType::AmountOutlier},
      {"account_vat_combo", AnomalyType::AccountVatCombo},
      {"duplicate_invoice", AnomalyType::DuplicateInvoice},
      {"possible_duplicate", AnomalyType::PossibleDuplicate},
      {"Amount_outlier", std::nullopt},
      {" duplicate_invoice", std::nullopt},
      {"outlier_amount", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [text, type] : cases) {
    EXPECT_EQ(parse_anomaly_type(text), type) << text;
    if (type) {
      EXPECT_EQ(anomaly_type_text(*type), text);
    }
  }
}

// What the scan holds at its fullest grows with the lines by a bounded
// amount per line: bookings of three lines (the receivable with a relation
// and an invoice reference, revenue, VAT), none filed, so every line is read
// and kept; measured at two sizes, the growth per added line.
TEST_F(AnomalyDetectionTest, TheMemoryTheScanHoldsPerLineIsBounded) {
#ifndef TALLVANE_ANOMALY_SCAN_ASAN
  GTEST_SKIP() << "needs the address sanitizer's allocator hooks";
#else
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(anomaly_scan_on_malloc, anomaly_scan_on_free) != 0;
  ASSERT_TRUE(installed);
  const auto add = [&](std::int64_t first, std::int64_t count) {
    exec(
        "WITH RECURSIVE n(i) AS (SELECT ?2 UNION ALL SELECT i + 1 FROM n WHERE i < ?2 + ?3 - 1) "
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) SELECT ?1, i, 'VERK', 'Verkoopfactuur nummer ' || i, 1 + i % 12, "
        "2025, printf('2025-%02d-%02d', 1 + i % 12, 1 + i % 28) FROM n",
        {std::string(kCompany), first, count});
    exec(
        "WITH RECURSIVE n(i) AS (SELECT ?2 UNION ALL SELECT i + 1 FROM n WHERE i < ?2 + ?3 - 1), "
        "l(i, nr, account, amount, side, relation, ref) AS ("
        "SELECT i, 1, '1300', printf('%d.%02d', 100 + i % 900, i % 100), 'Debit', 'DEB001', "
        "'INV-2025-' || i FROM n UNION ALL SELECT i, 2, '8000', '100.00', 'Credit', NULL, NULL "
        "FROM n UNION ALL SELECT i, 3, '1520', '21.00', 'Credit', NULL, NULL FROM n) "
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit, relation_id, invoice_ref) "
        "SELECT ?1, i, nr, account, '2025-01-01', 'Regel ' || nr, amount, side, relation, ref "
        "FROM l",
        {std::string(kCompany), first, count});
  };
  const auto held = [&]() {
    core::ManualClock clock(*core::Timestamp::parse_rfc3339("2025-12-31T12:00:00Z"));
    std::int64_t most = 0;
    for (int round = 0; round < 2; ++round) {  // the first warms the statements and the cache
      const std::int64_t base = g_anomaly_scan_live.load();
      g_anomaly_scan_peak.store(base);
      auto list = detect_anomalies(db(), kCompany, clock);
      EXPECT_TRUE(list.has_value()) << (list ? "" : list.error().display());
      most = g_anomaly_scan_peak.load() - base;
    }
    return most;
  };
  constexpr std::int64_t kSmall = 2000;
  constexpr std::int64_t kLarge = 8000;
  add(1, kSmall);
  const std::int64_t small = held();
  add(kSmall + 1, kLarge - kSmall);
  const std::int64_t large = held();
  const double per_line =
      static_cast<double>(large - small) / static_cast<double>(3 * (kLarge - kSmall));
  // A record of 24 bytes a line, its references and the detectors' indexes
  // (about 31 here); a record of 64 bytes with the amount as an exact decimal
  // would not pass this, nor a list of every open booking's lines beside the
  // records, nor references in one buffer grown by doubling (about 37).
  EXPECT_LT(per_line, 34.0) << "held " << small << " bytes at " << 3 * kSmall << " lines, " << large
                            << " at " << 3 * kLarge;
#endif
}

}  // namespace
}  // namespace tallvane::checks

#undef TALLVANE_ANOMALY_SCAN_ASAN
