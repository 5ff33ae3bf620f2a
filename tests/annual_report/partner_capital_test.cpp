// Partners' capital over 2024: opening lines by period 0 and by an opening
// journal, withdrawals and deposits on a capital and a current account, a
// held booking left out; interest by rate or the year's fixed amount, shares
// of the result rounded to cents that add up to the result when the shares
// make 100 %.
#include "annual_report/partner_capital.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "journal/journal_service.hpp"
#include "storage/journals_repo.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::annual_report {
namespace {

using core::json::Json;
using testing::C;
using testing::D;
using testing::dec;
using testing::kCompany;

class PartnerCapitalTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone; without this check the
    // bookings would run against a half-built ledger.
    if (HasFatalFailure()) return;
    const std::string company(kCompany);
    for (const char* id : {"0510", "0520", "0530"}) {
      ASSERT_TRUE(storage::insert_ledger_account(
          db(),
          {company, id, "Kapitaal", storage::AccountType::Balance, std::nullopt, std::nullopt}));
    }
    // The 5000.00 booked through this journal counts as opening balance by the journal's type,
    // without being moved to period 0.
    ASSERT_TRUE(storage::insert_journal(
        db(), storage::Journal{company, "BEGIN", "Beginbalans", storage::JournalType::Opening}));
    const std::int64_t opening =
        book("MEM", "2024-01-01", {{"1100", "10000.00", D}, {"0510", "10000.00", C}});
    // Booked on an ordinary day and then moved to period 0, which turns the 10000.00 from a
    // deposit into an opening balance.
    exec("UPDATE transactions SET period_number = 0 WHERE id = ?1", {opening});
    book("BEGIN", "2024-01-02", {{"1100", "5000.00", D}, {"0530", "5000.00", C}});
    // A debit on the current account is a withdrawal, the credit on 0510 below a deposit; both
    // accounts belong to one partner.
    book("BANK", "2024-03-01", {{"0520", "1200.00", D}, {"1100", "1200.00", C}});
    book("BANK", "2024-04-01", {{"1100", "300.00", D}, {"0510", "300.00", C}});
    const std::int64_t held =
        book("BANK", "2024-05-01", {{"0510", "999.00", D}, {"1100", "999.00", C}});
    // Counted, this booking would raise the withdrawals from 1200.00 to 2199.00.
    exec("UPDATE transactions SET is_posted = 0 WHERE id = ?1", {held});

    // sh-c has the lowest sort_order and so comes first in the results though it is stored last.
    // The NULL and the 'abc' rate both end in no interest: one is absent, the other cannot be read
    // as a number.
    exec(R"(INSERT INTO stakeholders (id, company_id, name, role, share_pct, capital_account_id,
              current_account_id, interest_rate_pct, sort_order) VALUES
            ('sh-a', 'default', 'Anna', 'partner', '60', '0510', '0520', '5', 1),
            ('sh-b', 'default', 'Bert', 'partner', '40', '0530', NULL, 'abc', 1),
            ('sh-c', 'default', 'Cees', 'board_member', '0', NULL, NULL, NULL, 0))");
  }

  std::int64_t book(std::string_view journal, std::string_view day,
                    std::initializer_list<testing::LineSpec> lines) {
    auto id = journal::create_transaction(db(), testing::booking(journal, day, "boeking", lines));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(0);
  }
};

TEST_F(PartnerCapitalTest, MovementsOpeningByPeriodZeroOrOpeningJournalHeldBookingLeftOut) {
  struct Case {
    std::vector<std::string> accounts;
    std::string opening, withdrawals, deposits;
  };
  // The capital and the current account are summed together. An empty list gives zeros and does
  // not fall back to the whole ledger.
  for (const Case& c : {Case{{"0510", "0520"}, "10000.00", "1200.00", "300.00"},
                        Case{{"0530", "0530"}, "5000.00", "0", "0"},  // once, though named twice
                        Case{{}, "0", "0", "0"}}) {
    auto m = sum_capital_account_movements(db(), kCompany, 2024, c.accounts);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->opening, dec(c.opening)) << c.accounts.size();
    EXPECT_EQ(m->withdrawals, dec(c.withdrawals));
    EXPECT_EQ(m->deposits, dec(c.deposits));
  }
}

TEST_F(PartnerCapitalTest, InterestSharesAndClosingPerYearRows) {
  struct Figures {
    std::string share_pct, interest, share, closing;
  };
  struct Case {
    std::string name;
    // Empty means that the stakeholder's own share and rate apply; a row replaces both for the
    // year.
    std::map<std::string, std::pair<std::string, std::string>>
        year_rows;  // id -> pct, fixed interest
    std::string result;
    Figures cees, anna, bert;
  };
  // Closing is opening - withdrawals + deposits + interest + share. For sh-a in the first case:
  // 10000 - 1200 + 300 + 500.00 + 600.01 = 10200.01. Its share is 60 % of 1000.01 = 600.006,
  // rounded to 600.01, and 40 % gives 400.004, rounded to 400.00; these add up without a
  // correction. A loss runs the same way with a negative share. In the last case 1000.01 - 900.00
  // = 100.01 stays undivided.
  const std::vector<Case> cases = {
      // Interest by rate (10000 x 5 %); Bert's unreadable rate gives none.
      {"own shares",
       {},
       "1000.01",
       {"0", "0", "0", "0"},
       {"60", "500.00", "600.01", "10200.01"},
       {"40", "0", "400.00", "5400.00"}},
      {"loss",
       {},
       "-1000.01",
       {"0", "0", "0", "0"},
       {"60", "500.00", "-600.01", "8999.99"},
       {"40", "0", "-400.00", "4600.00"}},
      // The year's fixed interest replaces the rate, also when 0; it and the
      // share are rounded before the closing (5000 + 0.02 + 600.01).
      {"year rows",
       {{"sh-a", {"40", "0"}}, {"sh-b", {"60", "0.015"}}},
       "1000.01",
       {"0", "0", "0", "0"},
       {"40", "0", "400.00", "9500.00"},
       {"60", "0.02", "600.01", "5600.03"}},
      // Two halves of 1000.01 round to 500.00 each: the cent goes to the first.
      {"equal halves",
       {{"sh-a", {"50", "0"}}, {"sh-b", {"50", "0"}}},
       "1000.01",
       {"0", "0", "0", "0"},
       {"50", "0", "500.01", "9600.01"},
       {"50", "0", "500.00", "5500.00"}},
      // Three shares of 0.05 round to 0.06: the largest gives the cent back.
      {"largest",
       {{"sh-a", {"40", "0"}}, {"sh-b", {"30", "0"}}, {"sh-c", {"30", "0"}}},
       "0.05",
       {"30", "0", "0.02", "0.02"},
       {"40", "0", "0.01", "9100.01"},
       {"30", "0", "0.02", "5000.02"}},
      // Shares short of 100 % leave the remainder undivided.
      {"short of 100",
       {{"sh-a", {"50", "0"}}, {"sh-b", {"40", "0"}}},
       "1000.01",
       {"0", "0", "0", "0"},
       {"50", "0", "500.00", "9600.00"},
       {"40", "0", "400.00", "5400.00"}},
  };
  for (const Case& c : cases) {
    // Rows of the previous case would otherwise override the shares of this one.
    exec("DELETE FROM partner_profit_shares");
    for (const auto& [id, row] : c.year_rows) {
      exec(
          "INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct, "
          "fixed_interest_amount) VALUES ('default', ?1, 2024, ?2, ?3)",
          {id, row.first, row.second});
    }
    // A row of another year has no effect.
    exec(
        "INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct, "
        "fixed_interest_amount) VALUES ('default', 'sh-b', 2023, '99', '999')");
    // The result is handed in, so the shares can be worked out on chosen amounts whatever the
    // ledger's own result is.
    auto got = compute_partner_capital(db(), kCompany, 2024, dec(c.result));
    ASSERT_TRUE(got) << got.error().display();
    // Stops the test before the loop indexes three entries. sh-c counts too, although its share is
    // mostly zero.
    ASSERT_EQ(got->size(), 3u);
    const std::vector<std::pair<std::string, Figures>> expected = {
        {"sh-c", c.cees}, {"sh-a", c.anna}, {"sh-b", c.bert}};
    for (std::size_t i = 0; i < 3; ++i) {
      const PartnerCapital& p = (*got)[i];
      const Figures& f = expected[i].second;
      EXPECT_EQ(p.id, expected[i].first) << c.name;
      EXPECT_EQ(p.share_pct, dec(f.share_pct)) << c.name << ' ' << p.id;
      EXPECT_EQ(p.interest, dec(f.interest)) << c.name << ' ' << p.id;
      EXPECT_EQ(p.share_of_result, dec(f.share)) << c.name << ' ' << p.id;
      EXPECT_EQ(p.closing_balance, dec(f.closing)) << c.name << ' ' << p.id;
    }
  }
}

TEST_F(PartnerCapitalTest, TheReportEntriesKeepTheStoredFields) {
  auto got = compute_partner_capital(db(), kCompany, 2024, dec("1000.01"));
  ASSERT_TRUE(got) << got.error().display();
  const Json entries = partner_capital_json(*got);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["interest_rate_pct"], "0");  // NULL
  EXPECT_EQ(entries[0]["capital_account_id"], nullptr);
  // Percentages come back as the stored text, while the booked amounts show two decimals.
  // Comparing the whole object also catches a field too many.
  EXPECT_EQ(entries[1], (Json{{"id", "sh-a"},
                              {"name", "Anna"},
                              {"role", "partner"},
                              {"share_pct", "60"},
                              {"capital_account_id", "0510"},
                              {"current_account_id", "0520"},
                              {"interest_rate_pct", "5"},
                              {"capital_mutation",
                               {{"opening_balance", "10000.00"},
                                {"withdrawals", "1200.00"},
                                {"deposits", "300.00"},
                                {"interest", "500.00"},
                                {"share_of_result", "600.01"},
                                {"closing_balance", "10200.01"}}}}));
  // The stored text is passed on even though no interest could be worked out from it.
  EXPECT_EQ(entries[2]["interest_rate_pct"], "abc");
}

}  // namespace
}  // namespace tallvane::annual_report
