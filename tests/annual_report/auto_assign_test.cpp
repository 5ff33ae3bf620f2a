// Placing unplaced accounts automatically: RGS code before description
// keyword before account class, a label whose section is missing is final,
// placed accounts stay, and a placing committed while auto-assign waits for
// the write lock is seen.
#include "annual_report/auto_assign.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "annual_report/template.hpp"
#include "support/ledger_fixture.hpp"
#include "support/write_lock_race.hpp"

namespace tallvane::annual_report {
namespace {

using testing::kCompany;

TEST(AutoAssignLabel, RgsBeforeKeywordBeforeClass) {
  struct Case {
    std::string id, description;
    std::optional<std::string> rgs;
    std::optional<std::string> label;
  };
  const std::vector<Case> cases = {
      {"1000", "Kas", "BLimKas01", "Liquide middelen"},
      {"0100", "Huur auto", "WAkpAko01", "Algemene kosten"},
      {"0101", "Huur auto", "WAko", "Algemene kosten"},
      {"0102", "Huur", "WAkpAk", "Huisvestingskosten"},  // no prefix fits: keyword
      {"4500", "Afschrijving auto", std::nullopt, "Vervoerskosten"},
      {"4600", "Brandverzekering pand", std::nullopt, "Huisvestingskosten"},
      {"4610", "Gastcollege", std::nullopt, "Huisvestingskosten"},
      {"4620", "HUUR kantoor", std::nullopt, "Huisvestingskosten"},
      {"4630", "Accountantskosten", "  ", "Administratie- en advieskosten"},
      {"4640", "Bankkosten auto", std::nullopt, "Financiele lasten"},
      {"7000", "Diversen", "bmvamva01", "Prive-mutaties"},
      {"8000", "", "", "Netto-omzet"},
      {"1100", "Bank", std::nullopt, "Vlottende activa"},
      {"A100", "Diversen", std::nullopt, std::nullopt},
      {"", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> rgs;
    if (c.rgs) rgs = *c.rgs;
    auto label = auto_assign_label(c.id, c.description, rgs);
    EXPECT_EQ(label ? std::optional<std::string>(*label) : std::nullopt, c.label)
        << c.id << " " << c.description;
  }
  auto match = match_section_keyword("accountantskosten");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->keyword, "accountant");
}

class AutoAssignTest : public testing::LedgerDbTest {
 protected:
  void account(std::string_view company, std::string_view id, std::string_view description,
               std::optional<std::string> rgs = std::nullopt) {
    storage::Value code = storage::Null{};
    if (rgs) code = *rgs;
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type, rgs_code) "
        "VALUES (?1, ?2, ?3, 'ProfitLoss', ?4)",
        {std::string(company), std::string(id), std::string(description), code});
  }
  // account id -> label of its sections, ';'-joined.
  std::map<std::string, std::string> placements(std::string_view company) {
    auto rows = db().query(
        "SELECT sa.account_id, group_concat(s.label, ';') FROM annual_report_section_accounts sa "
        "JOIN annual_report_sections s ON s.id = sa.section_id WHERE sa.company_id = ?1 "
        "GROUP BY sa.account_id",
        {std::string(company)});
    EXPECT_TRUE(rows);
    std::map<std::string, std::string> out;
    if (rows) {
      for (const storage::Row& r : *rows) out[r.str(0)] = r.str(1);
    }
    return out;
  }
  std::int64_t section_id(std::string_view label) {
    return count("SELECT MIN(id) FROM annual_report_sections WHERE label = ?1",
                 {std::string(label)});
  }
};

TEST_F(AutoAssignTest, PlacesUnplacedAccountsInTheTemplatesSections) {
  ASSERT_TRUE(apply_annual_report_template(db(), kCompany, "bv"));
  // An equal label in other letters, with a higher id: the lower id receives.
  exec(
      "INSERT INTO annual_report_sections (company_id, parent, label) VALUES ('default', "
      "'pl_revenue', 'NETTO-OMZET')");
  account(kCompany, "1000", "Kas", "BLimKas01");
  account(kCompany, "1100", "Bank");
  account(kCompany, "4500", "Afschrijving auto");
  account(kCompany, "4600", "Huur", "WAfs");
  account(kCompany, "4700", "Telefoon");
  account(kCompany, "8000", "Omzet");
  account(kCompany, "A100", "Diversen");
  exec(
      "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) VALUES "
      "(?1, 'default', '4700'), (?1, 'default', 'gone')",
      {section_id("Algemene kosten")});

  auto result = auto_assign_section_mappings(db(), kCompany);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->added, 4);
  EXPECT_EQ(result->skipped_already_mapped, 2);
  EXPECT_EQ(result->skipped_no_match, 2);  // 1100 (Vlottende activa), A100
  EXPECT_EQ(placements(kCompany), (std::map<std::string, std::string>{
                                      {"1000", "Liquide middelen"},
                                      {"4500", "Vervoerskosten"},
                                      {"4600", "Afschrijvingen"},
                                      {"4700", "Algemene kosten"},
                                      {"8000", "Netto-omzet"},
                                      {"gone", "Algemene kosten"},
                                  }));

  // A second run adds nothing and moves nothing.
  auto again = auto_assign_section_mappings(db(), kCompany);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->added, 0);
  EXPECT_EQ(again->skipped_already_mapped, 6);
  EXPECT_EQ(again->skipped_no_match, 2);
}

TEST_F(AutoAssignTest, AMissingSectionEndsTheRulesAndNoSectionsIsRefused) {
  account(kCompany, "4950", "Auto", "WHui01");
  auto none = auto_assign_section_mappings(db(), kCompany);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "error.annual_report.no_sections");

  // The keyword's and the class's sections exist; the RGS code's does not.
  for (std::string_view label : {"Vervoerskosten", "Overige bedrijfskosten"})
    exec(
        "INSERT INTO annual_report_sections (company_id, parent, label) VALUES ('default', "
        "'pl_expenses', ?1)",
        {std::string(label)});
  auto result = auto_assign_section_mappings(db(), kCompany);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->added, 0);
  EXPECT_EQ(result->skipped_no_match, 1);
  EXPECT_TRUE(placements(kCompany).empty());
}

// A placing commits while auto-assign waits for the write lock: auto-assign
// sees it and leaves the account where it was placed.
TEST_F(AutoAssignTest, APlacingCommittedMeanwhileIsSeen) {
  ASSERT_TRUE(apply_annual_report_template(db(), kCompany, "bv"));
  account(kCompany, "4300", "Huur kantoor");
  account(kCompany, "4310", "Energie");
  auto writer = pool()->acquire();
  auto assigner = pool()->acquire();
  ASSERT_TRUE(writer && assigner);
  auto tx = storage::Tx::begin(**writer, storage::Tx::Mode::Immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*writer)->execute(
      "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) VALUES "
      "(?1, 'default', '4300')",
      {section_id("Algemene kosten")}));

  storage::Result<AutoAssignResult> result;
  testing::run_behind_write_lock(
      **assigner,
      [&](storage::Connection& conn) { result = auto_assign_section_mappings(conn, kCompany); },
      [&] { ASSERT_TRUE(tx->commit()); }, "auto-assign");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->added, 1);
  EXPECT_EQ(result->skipped_already_mapped, 1);
  EXPECT_EQ(placements(kCompany), (std::map<std::string, std::string>{
                                      {"4300", "Algemene kosten"},
                                      {"4310", "Huisvestingskosten"},
                                  }));
}

}  // namespace
}  // namespace tallvane::annual_report
