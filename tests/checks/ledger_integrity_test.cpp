// The ledger integrity check: debit minus credit per company as exact
// decimals, the two settings rows it stores (together or not at all), its
// warnings, the pass over every company and the status read.
#include "checks/ledger_integrity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"

namespace tallvane::checks {
namespace {

// The amount is text, not a decimal, so that a case can store something that does not parse, such
// as "12,50" or an empty string, exactly as written.
struct IntegrityLine {
  std::string amount;
  std::string side;
};

// Each test books lines through `book`, runs the check against the fixed `clock_` and reads the
// settings rows back with `stored`. Both the value the check returns and the text it leaves in the
// database are therefore tested.
class LedgerIntegrityTest : public tallvane::testing::LedgerDbTest {
 protected:
  // One booking of `company` with its lines, numbered from 1.
  void book(const std::string& company, std::int64_t id, const std::vector<IntegrityLine>& lines) {
    // The booking goes in before its lines, which point to it by company and id. Every booking
    // gets the same journal, period and date, so only the amounts and sides differ between tests.
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) VALUES (?1, ?2, 'MEM', 'Boeking', 3, 2026, '2026-03-01')",
        {company, id});
    // Raised before use, so the first line is number 1; the expected warnings name lines by this
    // number.
    std::int64_t nr = 0;
    for (const IntegrityLine& line : lines) {
      exec(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, debit_credit) VALUES (?1, ?2, ?3, '1100', "
          "'2026-03-01', 'r', ?4, ?5)",
          {company, id, ++nr, line.amount, line.side});
    }
  }
  // Reads by the exact company id without falling back to `default`, so a row written under the
  // wrong company cannot pass for the right one.
  std::string stored(const std::string& company, std::string_view key) {
    return text("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2",
                {company, std::string(key)});
  }

  // Seven fractional digits go in and nine come out in the stored text (.1234567 becomes
  // .123456700), while a time on the whole second is stored without a fraction.
  core::ManualClock clock_{*core::Timestamp::parse_rfc3339("2026-03-01T02:05:17.1234567+00:00")};
};

TEST_F(LedgerIntegrityTest, OffAmountIsDebitMinusCreditKeepingScaleAndUnreadableIsNeverZero) {
  struct Case {
    std::string company;
    std::vector<IntegrityLine> lines;
    std::string off;
    bool balanced;
    std::vector<std::string> warnings;
  };
  // The result keeps the larger scale of the two sums: 1.5 minus 1.50 gives "0.00", and 5 minus
  // 10.00 gives "-5.00". Without any lines it is a plain "0". Warnings are matched as substrings,
  // so the 'spatie' texts may leave out the start or end of the message.
  const std::vector<Case> cases = {
      {"leeg", {}, "0", true, {}},
      {"gelijk", {{"10.00", "Debit"}, {"10.00", "Credit"}}, "0.00", true, {}},
      {"schaal", {{"1.5", "Debit"}, {"1.50", "Credit"}}, "0.00", true, {}},
      {"debet",
       {{"60.00", "Debit"}, {"40.00", "Debit"}, {"99.99", "Credit"}},
       "0.01",
       false,
       {"DB-integrity check: company 'debet' off by 0.01 (debit 100.00 vs credit 99.99)"}},
      {"credit",
       {{"5", "Debit"}, {"10.00", "Credit"}},
       "-5.00",
       false,
       {"DB-integrity check: company 'credit' off by -5.00 (debit 5 vs credit 10.00)"}},
      // Read as 0 these two would balance; an amount that does not read is never 0.
      {"komma",
       {{"12,50", "Debit"}, {"12,50", "Credit"}},
       "unreadable",
       false,
       {"DB-integrity check: company 'komma' booking 7 line 1 has an amount that is not a "
        "number: '12,50'",
        "DB-integrity check: company 'komma' booking 7 line 2 has an amount that is not a "
        "number: '12,50'",
        "DB-integrity check: company 'komma' not balanced: 2 line(s) with an amount that is not "
        "a number (debit 0 vs credit 0 over the other lines)"}},
      {"spatie",
       {{"12.50", "Debit"}, {" 12.50", "Credit"}, {"", "Credit"}},
       "unreadable",
       false,
       {"company 'spatie' booking 7 line 2 has an amount that is not a number: ' 12.50'",
        "company 'spatie' booking 7 line 3 has an amount that is not a number: ''",
        "not balanced: 2 line(s) with an amount that is not a number (debit 12.50 vs credit 0 "}},
  };
  // Each case has a company of its own, so booking id 7 can be used again and no earlier lines or
  // settings rows count towards the next sum.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.company);
    add_company(c.company, c.company);
    if (!c.lines.empty()) book(c.company, 7, c.lines);
    // A new capture for each case, started before the check runs, keeps the warnings of earlier
    // cases out of the count.
    tallvane::testing::LogCapture log("warn");
    auto check = check_company_ledger(db(), c.company, clock_);
    ASSERT_TRUE(check) << check.error().display();
    EXPECT_EQ(check->off_text(), c.off);
    EXPECT_EQ(check->balanced(), c.balanced);
    EXPECT_EQ(stored(c.company, kIntegrityOffAmountKey), c.off);
    // This goes through the stored text, so "unreadable" must come back from the settings row as
    // not balanced too.
    EXPECT_EQ(read_integrity_status(db(), c.company).balanced, c.balanced);
    const auto lines = log.lines("DB-integrity check");
    // The exact count catches an extra warning, which the substring search below would not notice.
    // The order of the warnings is left open.
    ASSERT_EQ(lines.size(), c.warnings.size()) << log.text();
    for (const std::string& warning : c.warnings) {
      EXPECT_TRUE(std::ranges::any_of(
          lines, [&](const std::string& line) { return line.find(warning) != std::string::npos; }))
          << warning << "\n"
          << log.text();
    }
  }
}

TEST_F(LedgerIntegrityTest, StoresTheCompanysOwnTwoRowsWithTheClocksTime) {
  add_company("acme", "Acme");
  book("acme", 1, {{"10.00", "Debit"}, {"4.00", "Credit"}});
  ASSERT_TRUE(check_company_ledger(db(), "acme", clock_));
  // There is no filter on company, so a row written for any other company would show up in the
  // text. The inner ORDER BY fixes the order in which the rows are joined.
  const std::string rows_sql =
      "SELECT group_concat(company_id || '|' || key || '|' || value || '|' || description, "
      "'\n') FROM (SELECT * FROM settings WHERE key LIKE 'integrity_%' ORDER BY company_id, key)";
  EXPECT_EQ(text(rows_sql),
            "acme|integrity_last_check|2026-03-01T02:05:17.123456700+00:00|Last DB integrity "
            "check (ISO timestamp)\n"
            "acme|integrity_off_amount|6.00|Imbalance debit-credit over all transaction lines (0 "
            "= balanced)");

  // A later check replaces both values; `default` still has no rows.
  clock_.set(*core::Timestamp::parse_rfc3339("2026-03-02T02:05:17+00:00"));
  // Sets both lines of the booking, so the credit goes from 4.00 to 10.00 and the difference from
  // 6.00 to 0.00.
  exec("UPDATE transaction_lines SET amount = '10.00' WHERE company_id = 'acme'");
  ASSERT_TRUE(check_company_ledger(db(), "acme", clock_));
  EXPECT_EQ(stored("acme", kIntegrityLastCheckKey), "2026-03-02T02:05:17+00:00");
  EXPECT_EQ(stored("acme", kIntegrityOffAmountKey), "0.00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'integrity_%'"), 2);
}

TEST_F(LedgerIntegrityTest, BothRowsAreWrittenTogetherOrNotAtAll) {
  add_company("acme", "Acme");
  ASSERT_TRUE(check_company_ledger(db(), "acme", clock_));
  // Only the off amount is refused, so a time written on its own would remain visible. The first
  // check has already stored both rows, which gives old values to compare with.
  exec(
      "CREATE TEMP TRIGGER refuse_off_amount BEFORE INSERT ON settings "
      "WHEN NEW.key = 'integrity_off_amount' BEGIN SELECT RAISE(ABORT, 'off amount refused'); END");
  book("acme", 1, {{"10.00", "Debit"}});
  // With the new line and a day's advance, a successful check would change both values; finding
  // the old ones shows that neither was replaced.
  clock_.advance(std::chrono::hours(24));
  auto check = check_company_ledger(db(), "acme", clock_);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().kind, storage::DomainError::Kind::Storage);
  EXPECT_NE(check.error().message.find("off amount refused"), std::string::npos);
  // The time of the failed check is not stored beside the old amount.
  EXPECT_EQ(stored("acme", kIntegrityLastCheckKey), "2026-03-01T02:05:17.123456700+00:00");
  EXPECT_EQ(stored("acme", kIntegrityOffAmountKey), "0");
  // A transaction left open by the failure would take in whatever this connection writes next.
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(LedgerIntegrityTest, ACompanyWithoutItsRowIsRefusedAndNothingStored) {
  auto check = check_company_ledger(db(), "spook", clock_);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().kind, storage::DomainError::Kind::Storage);
  EXPECT_NE(check.error().message.find("does not reference an existing company"), std::string::npos)
      << check.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'spook'"), 0);
}

// 'beta' sorts between the other two, and both of those must be stored whichever order the pass
// takes.
TEST_F(LedgerIntegrityTest, ThePassChecksEveryCompanyAndGoesOnAfterAFailure) {
  for (const char* id : {"alfa", "beta", "gamma"}) add_company(id, id);
  book("alfa", 1, {{"3.00", "Debit"}});
  book("gamma", 1, {{"2.00", "Credit"}});
  // Not a TEMP trigger as in the test above: that exists only on the connection that created it,
  // and the pass works through the pool.
  exec(
      "CREATE TRIGGER refuse_beta BEFORE INSERT ON settings WHEN NEW.company_id = 'beta' "
      "BEGIN SELECT RAISE(ABORT, 'beta refused'); END");
  tallvane::testing::LogCapture log("warn");
  check_all_company_ledgers(*pool(), clock_);
  EXPECT_EQ(stored("alfa", kIntegrityOffAmountKey), "3.00");
  EXPECT_EQ(stored("gamma", kIntegrityOffAmountKey), "-2.00");
  EXPECT_EQ(stored("default", kIntegrityOffAmountKey), "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'beta'"), 0);
  EXPECT_EQ(
      log.lines("Integrity check failed for company 'beta': Storage(\"beta refused\")").size(), 1u)
      << log.text();
  // Counts companies that have no time of a last check, so one that the pass skipped without
  // logging anything would raise the number above 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies c WHERE NOT EXISTS (SELECT 1 FROM settings s "
                  "WHERE s.company_id = c.id AND s.key = 'integrity_last_check')"),
            1);  // beta alone
}

TEST_F(LedgerIntegrityTest, StatusReadsTheCompanysOwnRowsOnly) {
  add_company("acme", "Acme");
  // An imbalance on `default` makes a fallback visible: it would give "3.00" and not balanced for
  // 'acme'.
  exec(
      "INSERT INTO settings (company_id, key, value) VALUES ('default', 'integrity_last_check', "
      "'2026-01-01T00:00:00+00:00'), ('default', 'integrity_off_amount', '3.00')");
  // Never checked: nothing of `default` stands in.
  IntegrityStatus never = read_integrity_status(db(), "acme");
  // A company that was never checked also reads as "0" and balanced; only the empty time tells it
  // apart from one that was checked and found balanced.
  EXPECT_EQ(never.last_check, "");
  EXPECT_EQ(never.off_amount, "0");
  EXPECT_TRUE(never.balanced);

  struct Case {
    std::string stored;
    bool balanced;
  };
  // Balance is judged by value and not by text, so "-0.00" counts as zero, while text that does
  // not read as a number, the empty string included, is not balanced.
  const std::vector<Case> cases = {{"0", true},      {"0.00", true},   {"-0.00", true},
                                   {"0.01", false},  {"-5.00", false}, {"unreadable", false},
                                   {"12,50", false}, {"", false}};
  for (const Case& c : cases) {
    // From the second case on the row already exists, so it has to be replaced.
    exec(
        "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('acme', "
        "'integrity_off_amount', ?1)",
        {c.stored});
    const IntegrityStatus status = read_integrity_status(db(), "acme");
    EXPECT_EQ(status.off_amount, c.stored);
    EXPECT_EQ(status.balanced, c.balanced) << "'" << c.stored << "'";
  }
}

}  // namespace
}  // namespace tallvane::checks
