// Placing unplaced accounts automatically: RGS code before description
// keyword before account class, a label whose section is missing or of the
// other side passes to the next rule, the built-in charts' categories,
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

// Pure rule test without a database: each row gives an account's id, description and RGS code, and
// the label the three rules together must give. Whether a section with that label exists plays no
// part here; the fixture tests below cover that.
TEST(AutoAssignLabel, RgsBeforeKeywordBeforeClass) {
  struct Case {
    std::string id, description;
    // No code at all and a blank code must act alike: the rows with two spaces and with an empty
    // string both fall through to the keyword or the class.
    std::optional<std::string> rgs;
    std::optional<std::string> label;
  };
  // Codes match by prefix and without regard to case: bmvamva01 gives Prive-mutaties although
  // account 7000 has a class of its own. WAkpAk fits no known prefix, so Huur decides as a
  // keyword. When two keywords could fit, one has to win: "Bankkosten auto" goes to Financiele
  // lasten and not to Vervoerskosten, whereas plain "Bank" is no keyword hit and 1100 gets its
  // label from the class.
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
    // The view points into the case's own string, which outlives the call, so no copy is needed.
    // An absent code stays an empty optional and does not become an empty string.
    if (c.rgs) rgs = *c.rgs;
    auto label = auto_assign_label(c.id, c.description, rgs);
    // Both sides are brought to an optional string, so that "no label" is compared as strictly as
    // a wrong one: A100 fails if some rule does give it a label.
    EXPECT_EQ(label ? std::optional<std::string>(*label) : std::nullopt, c.label)
        << c.id << " " << c.description;
  }
  // Keywords match inside a longer word, and the match reports the keyword that was found, not the
  // word it was found in.
  auto match = match_section_keyword("accountantskosten");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->keyword, "accountant");
}

// Fixture that writes accounts with plain SQL and reads the placings back the same way, so the
// checks do not lean on the code under test.
class AutoAssignTest : public testing::LedgerDbTest {
 protected:
  // The defaults describe a profit-and-loss account without code or category, which leaves only
  // the description and the id to place it. Tests on balance accounts or chart categories must
  // pass the later arguments themselves.
  void account(std::string_view company, std::string_view id, std::string_view description,
               std::optional<std::string> rgs = std::nullopt, std::string_view type = "ProfitLoss",
               std::optional<std::string> category = std::nullopt) {
    // Starts as NULL so that a missing code or category is stored as NULL and not as an empty
    // text.
    storage::Value code = storage::Null{};
    if (rgs) code = *rgs;
    storage::Value group = storage::Null{};
    if (category) group = *category;
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type, rgs_code, "
        "category) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {std::string(company), std::string(id), std::string(description), std::string(type), code,
         group});
  }
  // account id -> label of its sections, ';'-joined.
  std::map<std::string, std::string> placements(std::string_view company) {
    // The query starts from the stored placings and not from the ledger accounts, so a placing
    // whose account does not exist still shows up. An account placed in two sections would read
    // "A;B" and break the comparison, which is how a double placing is caught.
    auto rows = db().query(
        "SELECT sa.account_id, group_concat(s.label, ';') FROM annual_report_section_accounts sa "
        "JOIN annual_report_sections s ON s.id = sa.section_id WHERE sa.company_id = ?1 "
        "GROUP BY sa.account_id",
        {std::string(company)});
    // EXPECT and not ASSERT, because ASSERT can only return from a void function. A failed query
    // therefore marks the test as failed and gives an empty map.
    EXPECT_TRUE(rows);
    std::map<std::string, std::string> out;
    if (rows) {
      for (const storage::Row& r : *rows) out[r.str(0)] = r.str(1);
    }
    return out;
  }
  std::int64_t section_id(std::string_view label) {
    // Takes the lowest id with this label and does not look at the company, so it suits only tests
    // in which a single company has sections.
    return count("SELECT MIN(id) FROM annual_report_sections WHERE label = ?1",
                 {std::string(label)});
  }
};

// Mixes accounts for each of the three rules with placings that exist beforehand, and checks both
// the counts and the complete result.
TEST_F(AutoAssignTest, PlacesUnplacedAccountsInTheTemplatesSections) {
  ASSERT_TRUE(apply_annual_report_template(db(), kCompany, "bv"));
  // An equal label in other letters, with a higher id: the lower id receives.
  exec(
      "INSERT INTO annual_report_sections (company_id, parent, label) VALUES ('default', "
      "'pl_revenue', 'NETTO-OMZET')");
  account(kCompany, "1000", "Kas", "BLimKas01", "Balance");
  account(kCompany, "1100", "Bank", std::nullopt, "Balance");
  account(kCompany, "4500", "Afschrijving auto");
  // The code and the description disagree on purpose: Huur alone would give Huisvestingskosten,
  // but the code comes first and puts the account in Afschrijvingen.
  account(kCompany, "4600", "Huur", "WAfs");
  account(kCompany, "4700", "Telefoon");
  account(kCompany, "8000", "Omzet");
  account(kCompany, "A100", "Diversen");
  // One placing goes against what the class would suggest for 4700, and one belongs to an account,
  // 'gone', that is not in the ledger. Neither may be moved or removed.
  exec(
      "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) VALUES "
      "(?1, 'default', '4700'), (?1, 'default', 'gone')",
      {section_id("Algemene kosten")});

  auto result = auto_assign_section_mappings(db(), kCompany);
  ASSERT_TRUE(result) << result.error().display();
  // The four are 1000, 4500, 4600 and 8000. The two already mapped are 4700 and 'gone', so that
  // number counts stored placings and not ledger accounts: the three counts add up to eight for
  // seven accounts.
  EXPECT_EQ(result->added, 4);
  EXPECT_EQ(result->skipped_already_mapped, 2);
  // Two different outcomes share this count: a rule gives 1100 a label but no section receives it,
  // while no rule fits A100 at all.
  EXPECT_EQ(result->skipped_no_match, 2);  // 1100 (Vlottende activa), A100
  // Comparing the whole map also proves that 1100 and A100 were left out.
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
  // The four placed by the first run plus the two that were there before it.
  EXPECT_EQ(again->skipped_already_mapped, 6);
  EXPECT_EQ(again->skipped_no_match, 2);
}

TEST_F(AutoAssignTest, AMissingSectionPassesToTheNextRuleAndNoSectionsIsRefused) {
  // Code, keyword and class each point to a different label for this account, so the section it
  // ends up in tells which rule placed it.
  account(kCompany, "4950", "Auto", "WHui01");
  auto none = auto_assign_section_mappings(db(), kCompany);
  ASSERT_FALSE(none);
  // The message is a key followed by its parameters: a bar after the key, an ampersand between
  // name=value pairs. The exact text is compared, so a changed route or parameter name shows here.
  EXPECT_EQ(none.error().message,
            "error.annual_report.no_sections|apply_template=POST /api/v1/annual-report/"
            "apply-template&assign_accounts=POST /api/v1/annual-report/auto-assign-mappings");

  // The keyword's and the class's sections exist; the RGS code's does not,
  // so the keyword places the account.
  for (std::string_view label : {"Vervoerskosten", "Overige bedrijfskosten"})
    exec(
        "INSERT INTO annual_report_sections (company_id, parent, label) VALUES ('default', "
        "'pl_expenses', ?1)",
        {std::string(label)});
  auto result = auto_assign_section_mappings(db(), kCompany);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->added, 1);
  EXPECT_EQ(result->skipped_no_match, 0);
  EXPECT_EQ(placements(kCompany), (std::map<std::string, std::string>{{"4950", "Vervoerskosten"}}));
}

// Accounts as the built-in charts give them: each lands under its own side
// by its category, a description keyword refining only a general category
// within its parent; an accumulated depreciation stays with the assets and
// rent received with the revenue.
TEST_F(AutoAssignTest, ChartCategoriesPlaceEveryAccountOnItsOwnSide) {
  ASSERT_TRUE(apply_annual_report_template(db(), kCompany, "bv"));
  struct Case {
    const char* id;
    const char* description;
    const char* type;
    std::optional<std::string> category;
    std::optional<std::string> label;  // none: skipped
  };
  // The type and the category hold the keywords back. "Afschrijving inventaris" is a balance
  // account and stays with the fixed assets. "Bankkosten" under Kosten — Algemeen stays in
  // Algemene kosten, since Financiele lasten has another parent, while "Accountantskosten" in the
  // same category does move to the finer section. The BTW category is split by description:
  // voorbelasting is a claim, af te dragen a debt.
  const std::vector<Case> cases = {
      {"02000", "Inventaris", "Balance", "Vaste activa", "Materiele vaste activa"},
      {"02100", "Afschrijving inventaris", "Balance", "Vaste activa", "Materiele vaste activa"},
      {"05100", "Afschrijving gebouwen", "Balance", std::nullopt, "Materiele vaste activa"},
      {"11000", "Bank", "Balance", "Liquide middelen", "Liquide middelen"},
      {"13000", "Debiteuren", "Balance", "Vorderingen", "Handelsdebiteuren"},
      {"13500", "Borgsommen", "Balance", "Vorderingen", "Overlopende activa"},
      {"14000", "Voorraad goederen", "Balance", "Voorraad", "Voorraden"},
      {"15000", "BTW af te dragen hoog", "Balance", "BTW",
       "Belastingen en premies sociale verzekeringen"},
      {"15200", "BTW voorbelasting hoog", "Balance", "BTW", "Te vorderen Omzetbelasting"},
      {"16000", "Crediteuren", "Balance", "Schulden kort", "Handelscrediteuren"},
      {"17000", "Nog te betalen kosten", "Balance", "Schulden kort",
       "Overige schulden en overlopende passiva"},
      {"20000", "Eigen vermogen", "Balance", "Eigen vermogen", "Eigen vermogen"},
      {"25000", "Lening", "Balance", "Schulden lang", "Langlopende schulden"},
      {"40000", "Inkoop goederen", "ProfitLoss", "Inkoop", "Kostprijs van de omzet"},
      {"43000", "Huur bedrijfsruimte", "ProfitLoss", "Kosten — Huisvesting", "Huisvestingskosten"},
      {"44000", "Leasing / huur voertuig", "ProfitLoss", "Kosten — Voertuig", "Vervoerskosten"},
      {"46000", "Lonen en salarissen", "ProfitLoss", "Kosten — Personeel", "Algemene kosten"},
      {"47000", "Accountantskosten", "ProfitLoss", "Kosten — Algemeen",
       "Administratie- en advieskosten"},
      {"47100", "Bankkosten", "ProfitLoss", "Kosten — Algemeen", "Algemene kosten"},
      {"48000", "Afschrijvingskosten", "ProfitLoss", "Kosten — Afschrijvingen", "Afschrijvingen"},
      {"49000", "Rentelasten", "ProfitLoss", "Kosten — Financieel", "Financiele lasten"},
      {"80000", "Omzet binnenland", "ProfitLoss", "Omzet", "Netto-omzet"},
      {"80100", "Huuropbrengst bedrijfsruimte", "ProfitLoss", "Omzet", "Netto-omzet"},
      {"84000", "Rente-inkomsten", "ProfitLoss", "Opbrengsten financieel", "Financiele baten"},
      {"91000", "Huur ontvangen", "Balance", std::nullopt, "Eigen vermogen"},
      {"49900", "Diversen", "ProfitLoss", std::nullopt, std::nullopt},
  };
  std::map<std::string, std::string> expected;
  for (const Case& c : cases) {
    // No RGS code is given, so the results come from the category, the keyword and the class
    // alone.
    account(kCompany, c.id, c.description, std::nullopt, c.type, c.category);
    // Cases without a label stay out of the expected map; 49900 is the only one and accounts for
    // the single skipped account below.
    if (c.label) expected[c.id] = *c.label;
  }
  auto result = auto_assign_section_mappings(db(), kCompany);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->skipped_no_match, 1);
  EXPECT_EQ(placements(kCompany), expected);
}

// A placing commits while auto-assign waits for the write lock: auto-assign
// sees it and leaves the account where it was placed.
TEST_F(AutoAssignTest, APlacingCommittedMeanwhileIsSeen) {
  ASSERT_TRUE(apply_annual_report_template(db(), kCompany, "bv"));
  account(kCompany, "4300", "Huur kantoor");
  account(kCompany, "4310", "Energie");
  // Two connections are needed: the write lock held by one has to keep the other waiting.
  auto writer = pool()->acquire();
  auto assigner = pool()->acquire();
  ASSERT_TRUE(writer && assigner);
  // Immediate mode takes the write lock at the start of the transaction and not at its first
  // write, so the lock is held before auto-assign begins.
  auto tx = storage::Tx::begin(**writer, storage::Tx::Mode::Immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*writer)->execute(
      "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) VALUES "
      "(?1, 'default', '4300')",
      {section_id("Algemene kosten")}));

  storage::Result<AutoAssignResult> result;
  // Auto-assign runs on the second connection while the lock is held; the commit is what lets it
  // go on.
  testing::run_behind_write_lock(
      **assigner,
      [&](storage::Connection& conn) { result = auto_assign_section_mappings(conn, kCompany); },
      [&] { ASSERT_TRUE(tx->commit()); }, "auto-assign");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->added, 1);
  // The count proves that the placings are read after the lock is obtained. Read earlier, 4300
  // would look unplaced, and its description, Huur kantoor, would send it to Huisvestingskosten.
  EXPECT_EQ(result->skipped_already_mapped, 1);
  EXPECT_EQ(placements(kCompany), (std::map<std::string, std::string>{
                                      {"4300", "Algemene kosten"},
                                      {"4310", "Huisvestingskosten"},
                                  }));
}

}  // namespace
}  // namespace tallvane::annual_report
