// Reclassification suggestions: which accounts are suggested for which
// section, their net amounts of the year from posted lines only, and the
// order by absolute amount.
#include "annual_report/reclassify.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "journal/journal_service.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::annual_report {
namespace {

using testing::C;
using testing::D;
using testing::kCompany;

class ReclassifyTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // The capitals do not stand in the way of the keyword huur pointing here, and suggestions
    // return the label as stored.
    housing_ = section("HUISVESTINGSKOSTEN");
    general_ = section("Algemene kosten");
    section("Financiele baten");
    section("Financiele lasten");
    section("Vervoerskosten");
    // The descriptions drive the matching: auto is found inside Automatiseringskosten, and
    // Bankkosten auto holds two keywords, of which bankkosten wins in the expected items. 4700
    // shows that a balance account is considered too.
    for (auto [id, description, type] :
         std::vector<std::array<std::string, 3>>{{"4310", "Huur kantoor", "ProfitLoss"},
                                                 {"4320", "Huur opslag", "ProfitLoss"},
                                                 {"4400", "Rentebaten", "ProfitLoss"},
                                                 {"4500", "Automatiseringskosten", "ProfitLoss"},
                                                 {"4600", "Bankkosten auto", "ProfitLoss"},
                                                 {"4700", "Auto", "Balance"}}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
          "('default', ?1, ?2, ?3)",
          {id, description, type});
    }
    // 4310 already sits in the section its description points to and so yields no item; 4320 sits
    // elsewhere and gets one.
    place("4310", housing_);
    place("4320", general_);
    book("BANK", "2024-04-01", {{"1100", "120.00", D}, {"4400", "120.00", C}});
    book("BANK", "2024-04-02", {{"4500", "30.00", D}, {"1100", "30.00", C}});
    book("BANK", "2024-04-03", {{"4600", "5.00", D}, {"1100", "5.00", C}});
    const std::int64_t held =
        book("MEM", "2024-04-04", {{"4500", "1000.00", D}, {"1100", "1000.00", C}});
    // Counted, this booking would bring 4500 to 1030.00 and put it above 4400.
    exec("UPDATE transactions SET is_posted = 0 WHERE id = ?1", {held});
  }

  std::int64_t section(std::string_view label) {
    exec(
        "INSERT INTO annual_report_sections (company_id, parent, label) VALUES ('default', "
        "'pl_expenses', ?1)",
        {std::string(label)});
    return db().last_insert_rowid();
  }
  void place(std::string_view account, std::int64_t section) {
    exec(
        "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) VALUES "
        "(?1, 'default', ?2)",
        {section, std::string(account)});
  }
  std::int64_t book(std::string_view journal, std::string_view day,
                    std::initializer_list<testing::LineSpec> lines) {
    auto id = journal::create_transaction(db(), testing::booking(journal, day, "boeking", lines));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(0);
  }

  // "account:net:current:suggested:keyword" per item, in answer order.
  std::vector<std::string> items(std::int32_t year) {
    // An error marks the test as failed besides giving an empty list, so the test that expects no
    // items cannot pass on an error.
    auto found = suggest_reclassifications(db(), kCompany, year);
    EXPECT_TRUE(found) << found.error().display();
    std::vector<std::string> out;
    if (!found) return out;
    for (const ReclassifySuggestion& s : *found) {
      // A dash marks an account that sits in no section yet.
      out.push_back(s.account_id + ":" + s.net_balance.to_string() + ":" +
                    s.current_section_label.value_or("-") + ":" + s.suggested_section_label + ":" +
                    s.matched_keyword);
    }
    return out;
  }

  // Filled by SetUp, so the tests can compare section ids without knowing the numbers.
  std::int64_t housing_ = 0, general_ = 0;
};

TEST_F(ReclassifyTest, PostedNetAmountsLargestFirst) {
  // The order goes by size without the sign: -120.00 comes before 30.00 and 5.00. The two accounts
  // at 0 follow in account order.
  EXPECT_EQ(items(2024), (std::vector<std::string>{
                             "4400:-120.00:-:Financiele baten:rentebaten",
                             "4500:30.00:-:Vervoerskosten:auto",
                             "4600:5.00:-:Financiele lasten:bankkosten",
                             "4320:0:Algemene kosten:HUISVESTINGSKOSTEN:huur",
                             "4700:0:-:Vervoerskosten:auto",
                         }));
  auto found = suggest_reclassifications(db(), kCompany, 2024);
  ASSERT_TRUE(found);
  const ReclassifySuggestion& first = found->front();
  EXPECT_EQ(first.net_balance.abs().to_string(), "120.00");
  EXPECT_EQ(first.suggested_section_parent, "pl_expenses");
  EXPECT_FALSE(first.current_section_id.has_value());
  // Positions follow the list above: index 3 is 4320, which has a current section, and index 4 is
  // 4700.
  EXPECT_EQ((*found)[3].current_section_id, general_);
  EXPECT_EQ((*found)[3].suggested_section_id, housing_);
  EXPECT_EQ((*found)[4].account_type, "Balance");
}

TEST_F(ReclassifyTest, AYearWithoutLinesKeepsAccountOrder) {
  // Suggestions rest on descriptions and mappings, not on amounts, so the same five accounts
  // remain; with every net at 0 the account id settles the order.
  EXPECT_EQ(items(2025), (std::vector<std::string>{
                             "4320:0:Algemene kosten:HUISVESTINGSKOSTEN:huur",
                             "4400:0:-:Financiele baten:rentebaten",
                             "4500:0:-:Vervoerskosten:auto",
                             "4600:0:-:Financiele lasten:bankkosten",
                             "4700:0:-:Vervoerskosten:auto",
                         }));
}

TEST_F(ReclassifyTest, NoSectionsNoItems) {
  // Without sections there is no target to suggest, whatever the descriptions say.
  exec("DELETE FROM annual_report_sections");
  EXPECT_TRUE(items(2024).empty());
}

}  // namespace
}  // namespace tallvane::annual_report
