// Proposed sections: the RGS table (longest prefix, trimmed code, case), the
// category, the rule choice (prefix length, then scope, then priority, the
// later of equals), the fall-through between stages, and labels matched in
// any letter case with the lowest section id kept.
#include "annual_report/suggestions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "annual_report/legal_forms.hpp"
#include "annual_report/sections.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::annual_report {
namespace {

using testing::kCompany;

// Checks how an account gets a proposed section: by its RGS code, else by its category, else by
// the best matching prefix rule. Rule choice and RGS lookup are tested as plain functions without
// a database. The fixture tests store sections, accounts and rules, then read the proposals
// through suggest, keyed by account id. Two of them delete the seeded rules first to work with
// their own, while the third depends on those seeded rules. A last test covers the legal-form
// codes and their report texts.
TEST(SuggestionRuleChoiceTest, Table) {
  struct Case {
    const char* what;
    std::vector<SuggestionRule> rules;
    std::string account_id, account_type;
    std::optional<std::size_t> chosen;
  };
  const std::vector<Case> cases = {
      {"longer global prefix beats shorter company prefix",
       {{"global", "40", "ProfitLoss", "G", 100}, {"company", "4", "any", "C", 500}},
       "4000",
       "ProfitLoss",
       0},
      {"company beats global at the same length",
       {{"company", "40", "any", "C", 0}, {"global", "40", "any", "G", 100}},
       "4000",
       "ProfitLoss",
       0},
      {"higher priority at the same prefix and scope",
       {{"global", "40", "any", "A", 5}, {"global", "40", "any", "B", -1}},
       "4000",
       "Balance",
       0},
      {"the later of equal rules",
       {{"global", "40", "any", "A", 5}, {"global", "40", "any", "B", 5}},
       "4000",
       "Balance",
       1},
      {"type Balance never matches a ProfitLoss account",
       {{"global", "4000", "Balance", "A", 9}, {"global", "4", "any", "B", 0}},
       "4000",
       "ProfitLoss",
       1},
      {"a prefix longer than the id never matches",
       {{"global", "40001", "any", "A", 0}},
       "4000",
       "Balance",
       std::nullopt},
      {"an empty prefix matches every account but loses to any longer one",
       {{"company", "", "any", "A", 1000}, {"global", "4", "any", "B", 0}},
       "4000",
       "Balance",
       1},
      {"an empty prefix alone", {{"global", "", "any", "A", 0}}, "X9", "Balance", 0},
      {"prefixes compare byte for byte",
       {{"global", "a", "any", "A", 0}},
       "A100",
       "Balance",
       std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(select_suggestion_rule(c.rules, c.account_id, c.account_type), c.chosen) << c.what;
}

// "BMvaMva" has a label while the shorter "BMva" has none, so a code above a known one is not
// given the label of what lies below it. "blimkas01" differs from a known code in case alone and
// finds nothing.
TEST(RgsSectionLabelTest, LongestPrefixCaseSensitive) {
  struct Case {
    std::string_view code;
    std::optional<std::string_view> label;
  };
  for (const Case& c : {Case{"BLimKas01", "Liquide middelen"}, Case{"WAkpAko12", "Algemene kosten"},
                        Case{"WAko3", "Algemene kosten"}, Case{"BMva", std::nullopt},
                        Case{"BMvaMva", "Materiele vaste activa"}, Case{"blimkas01", std::nullopt},
                        Case{"WKp", std::nullopt}})
    EXPECT_EQ(rgs_section_label(c.code), c.label) << c.code;
}

class SuggestionsTest : public testing::LedgerDbTest {
 protected:
  std::int64_t section(std::string label, std::string parent = "balance_assets") {
    return create_section(db(), kCompany, NewSection{.parent = parent, .label = label}).value();
  }
  // An absent category or code is stored as SQL NULL. The explicit Value on one branch gives both
  // branches of the conditional a common type.
  void account(std::string id, std::string type, std::optional<std::string> category,
               std::optional<std::string> rgs) {
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type, category, "
        "rgs_code) VALUES ('default', ?1, 'Rekening', ?2, ?3, ?4)",
        {id, type, category ? storage::Value(*category) : storage::Null{},
         rgs ? storage::Value(*rgs) : storage::Null{}});
  }
  // The company id is filled in for company rules alone; a global rule gets NULL there.
  void rule(std::string scope, std::string prefix, std::string type, std::string label,
            std::int64_t priority) {
    exec(
        "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, "
        "section_label, priority) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {scope, scope == "company" ? storage::Value(std::string(kCompany)) : storage::Null{},
         prefix, type, label, priority});
  }
  std::map<std::string, SectionSuggestion> suggest() {
    std::map<std::string, SectionSuggestion> by_account;
    auto all = suggest_section_mappings(db(), kCompany);
    EXPECT_TRUE(all);
    // Starts empty because an empty string sorts before any account id with text in it. The strict
    // comparison also rules out a repeated id, which emplace would otherwise drop without a sign.
    std::string previous;
    for (SectionSuggestion& s : all.value()) {
      EXPECT_LT(previous, s.account_id);  // ascending account ids
      previous = s.account_id;
      // The map entry builds its key before its value, so account_id is copied before s is moved
      // from.
      by_account.emplace(s.account_id, std::move(s));
    }
    return by_account;
  }
};

TEST_F(SuggestionsTest, StagesAndTheirFallThrough) {
  // The seeded rules would compete with the ones added below, so they go first.
  exec("DELETE FROM account_suggestion_rules");
  // Stored in unusual case on purpose: matching ignores case, but the proposal has to show the
  // label as stored.
  std::int64_t cash = section("LIQUIDE Middelen");
  std::int64_t general = section("Algemene kosten", "pl_expenses");
  std::int64_t spaced = section(" Spaced ", "pl_expenses");
  std::int64_t equity = section("Eigen vermogen", "balance_liabilities");
  section("eigen vermogen", "balance_liabilities");  // same label lower-cased: the lower id stays
  std::int64_t margin =
      create_section(db(), kCompany,
                     NewSection{.parent = "pl_expenses", .label = "Marge", .calculated = true})
          .value();
  account("1000", "Balance", std::nullopt, "BLimKas01");
  // The blanks around the code are trimmed, in the reason text too. The account is of type Balance
  // and still lands in an expense section, so this stage does not compare types.
  account("1010", "Balance", std::nullopt, "  WAkpAko12 ");
  // The lower-case code finds no label, so the category decides, trimmed and matched without
  // regard to case.
  account("1020", "Balance", " liquide MIDDELEN ", "blimkas01");
  account("1030", "Balance", "Eigen Vermogen", "BVrd01");  // no Voorraden section: category
  account("1040", "Balance", "Spaced", std::nullopt);
  // A blank category and a blank code count as absent, which leaves the account to the rules.
  account("1050", "Balance", "   ", "  ");
  account("4000", "ProfitLoss", std::nullopt, std::nullopt);
  account("4100", "ProfitLoss", std::nullopt, std::nullopt);
  account("7000", "ProfitLoss", std::nullopt, std::nullopt);
  account("9000", "Balance", std::nullopt, std::nullopt);
  // Takes 4000 by its longer prefix, although the company rule for "4" has priority 500 against
  // 100. Account 4100 does not start with "40" and so goes to that company rule.
  rule("global", "40", "ProfitLoss", "algemene KOSTEN", 100);
  rule("company", "4", "any", "Marge", 500);
  rule("global", "7", "any", "Nergens", 100);  // best rule names no section
  rule("global", "", "any", "Marge", 0);       // weaker, names one: not tried for 7000
  // A rule's label is compared with its blanks kept, so it meets the section " Spaced " that the
  // trimmed category of 1040 misses.
  rule("company", "9", "Balance", " Spaced ", 0);

  auto got = suggest();
  struct Expect {
    std::string account;
    std::int64_t section;
    std::string label, confidence, reason;
  };
  // Confidence follows the stage: high for an RGS code, medium for a category or a company rule,
  // low for a global rule.
  const std::vector<Expect> expected = {
      {"1000", cash, "LIQUIDE Middelen", "high", "RGS BLimKas01 → LIQUIDE Middelen"},
      {"1010", general, "Algemene kosten", "high", "RGS WAkpAko12 → Algemene kosten"},
      {"1020", cash, "LIQUIDE Middelen", "medium", "Categorie 'liquide MIDDELEN'"},
      {"1030", equity, "Eigen vermogen", "medium", "Categorie 'Eigen Vermogen'"},
      // A stored label with blanks is not met by a trimmed category: the rules decide.
      {"1040", margin, "Marge", "low", "Prefix '' → Marge (global)"},
      {"1050", margin, "Marge", "low", "Prefix '' → Marge (global)"},
      {"4000", general, "Algemene kosten", "low", "Prefix '40' → Algemene kosten (global)"},
      {"4100", margin, "Marge", "medium", "Prefix '4' → Marge (company)"},
      {"9000", spaced, " Spaced ", "medium", "Prefix '9' →  Spaced  (company)"},
  };
  for (const Expect& e : expected) {
    ASSERT_TRUE(got.contains(e.account)) << e.account;
    const SectionSuggestion& s = got.at(e.account);
    EXPECT_EQ(s.section_id, e.section) << e.account;
    EXPECT_EQ(s.section_label, e.label) << e.account;
    EXPECT_EQ(s.confidence, e.confidence) << e.account;
    EXPECT_EQ(s.reason, e.reason) << e.account;
  }
  EXPECT_FALSE(got.contains("7000"));
  // Ten accounts were stored and nine proposals are expected, so 7000 is the one left out and
  // nothing extra came back.
  EXPECT_EQ(got.size(), expected.size());
}

TEST_F(SuggestionsTest, OtherCompaniesRulesAndSectionsAreNotUsed) {
  add_company("other", "Other BV");
  exec("DELETE FROM account_suggestion_rules");
  create_section(db(), "other", NewSection{.parent = "pl_expenses", .label = "Theirs"}).value();
  section("Ours", "pl_expenses");
  // The category names the other company's section, and the rule below, which is the other
  // company's, names ours. Using either one would produce a proposal and fail the test.
  account("4000", "ProfitLoss", "Theirs", std::nullopt);
  exec(
      "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, "
      "section_label, priority) VALUES ('company', 'other', '4', 'any', 'Ours', 0)");
  EXPECT_TRUE(suggest().empty());
}

TEST_F(SuggestionsTest, SeededGlobalRulesProposeTemplateSections) {
  // Creates every template section so that the labels named by the seeded rules can be found. The
  // account has no code or category, so "low" shows that a global rule decided.
  for (const TemplateSection& t : TEMPLATE_SECTIONS)
    section(std::string(t.label), std::string(t.parent));
  account("8000", "ProfitLoss", std::nullopt, std::nullopt);
  auto got = suggest();
  ASSERT_TRUE(got.contains("8000"));
  EXPECT_EQ(got.at("8000").confidence, "low");
}

TEST(LegalFormTest, KnownFormsAndTheirTexts) {
  for (std::string_view code : LEGAL_FORMS) EXPECT_TRUE(is_known_legal_form(code)) << code;
  // Codes are matched exactly as well: capitals, blanks, dots and the spelling with ö are refused.
  for (std::string_view code : {"BV", " bv", "bv ", "", "coöperatie", "b.v."})
    EXPECT_FALSE(is_known_legal_form(code)) << code;
  EXPECT_EQ(invalid_legal_form_message("BV"),
            "Invalid legal_form 'BV' (must be one of: eenmanszaak, vof, maatschap, cv, bv, nv, "
            "stichting, vereniging, cooperatie)");

  auto bv = legal_form_texts("bv");
  auto nv = legal_form_texts("nv");
  auto coop = legal_form_texts("cooperatie");
  auto unknown = legal_form_texts("BV");
  for (std::size_t i = 0; i < REPORT_TEXT_KEYS.size(); ++i) {
    EXPECT_EQ(bv[i].key, REPORT_TEXT_KEYS[i]);
    // Index 0 is the legal form's own name and the one text in which bv and nv may differ.
    if (i != 0) {
      EXPECT_EQ(bv[i].value, nv[i].value) << REPORT_TEXT_KEYS[i];
    }
  }
  EXPECT_EQ(bv[0].value, "Besloten vennootschap");
  EXPECT_EQ(nv[0].value, "Naamloze vennootschap");
  EXPECT_EQ(coop[6].value, bv[6].value);
  EXPECT_NE(coop[5].value, bv[5].value);
  // The lengths stand in for the long texts, so an edit that makes one longer or shorter needs its
  // number here changed as well.
  EXPECT_EQ(bv[2].value.size(), 857u);  // both all ASCII: characters are bytes
  EXPECT_EQ(bv[3].value.size(), 669u);
  EXPECT_EQ(bv[4].value, "");
  // An unknown code is not an error: the texts at these positions come back empty, while the one
  // at index 2 is the same as for a bv.
  for (std::size_t i : {0u, 1u, 5u, 6u}) EXPECT_EQ(unknown[i].value, "") << i;
  EXPECT_EQ(unknown[2].value, bv[2].value);
}

}  // namespace
}  // namespace tallvane::annual_report
