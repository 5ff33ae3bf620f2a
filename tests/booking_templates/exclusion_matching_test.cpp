/*
 * Checks the exclusion rules on in-memory values, with no database involved. One test puts single
 * accounts to account_is_excluded; the other runs a whole report group through
 * strip_result_accounts, which edits the group in place and rebuilds its totals. In both, a rule's
 * target scope first decides whether the account is looked at, and only then do kind and pattern
 * count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "booking_templates/exclusion_matching.hpp"

namespace tallvane::booking_templates {
namespace {

namespace rules = tallvane::booking_templates;

// Dereferences the parse result unchecked, so pass only literals known to be valid decimals.
core::Decimal dec(const char* text) { return *core::Decimal::parse(text); }

TEST(AccountExclusionMatching, MatchesByTargetScopeThenKind) {
  // The last two rules must stay without effect: an unknown kind or target scope matches nothing.
  // Were ".*" applied as a regex, all the rows expecting false would fail.
  const std::vector<rules::ExclusionRule> seed = {
      {"prefix", "999", "all"},
      {"keyword", "resultaat huidig", "pl_all"},
      {"keyword", "Privé", "balance_all"},
      {"prefix", "AB", "pl_all"},
      {"regex", ".*", "all"},
      {"keyword", "x", "everything"},
  };
  // The rows pin the matching itself: a prefix counts only at the start of the id and is
  // case-sensitive (AB12 but not ab12), while a keyword ignores case in the description, accented
  // letters included.
  struct Case {
    const char* id;
    const char* description;
    bool pl;
    bool excluded;
  } cases[] = {
      {"9990", "Tussenrekening", true, true},
      {"99900", "", false, true},
      {"0999", "", true, false},
      {"99", "", true, false},
      {"8000", "Resultaat Huidig Boekjaar 2024", true, true},
      {"8000", "Resultaat Huidig Boekjaar 2024", false, false},
      {"1800", "PRIVÉ opnamen", false, true},
      {"1800", "PRIVÉ opnamen", true, false},
      {"AB12", "", true, true},
      {"ab12", "", true, false},
      {"4000", "x", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules::account_is_excluded(seed, c.id, c.description, c.pl), c.excluded)
        << c.id << " " << c.description << " " << c.pl;
  }
  // An empty pattern covers every account of its target scope.
  EXPECT_TRUE(rules::account_is_excluded({{"keyword", "", "pl_all"}}, "4000", "Huur", true));
  // Even an empty pattern stays within its scope: a pl_all rule leaves a balance account alone.
  EXPECT_FALSE(rules::account_is_excluded({{"prefix", "", "pl_all"}}, "1000", "Kas", false));
  EXPECT_FALSE(rules::account_is_excluded({}, "9990", "uitzoeken", true));
}

TEST(AccountExclusionMatching, StripsExcludedLinesAndRecomputesTotals) {
  // The "kas" rule targets balance accounts, so the line "Kas verschillen" must survive: lines
  // here are judged as profit and loss.
  const std::vector<rules::ExclusionRule> rules_set = {{"prefix", "999", "all"},
                                                       {"keyword", "uitzoeken", "pl_all"},
                                                       {"keyword", "kas", "balance_all"}};
  rules::ReportGroup group;
  // The totals of 9999 do not match the lines, so a total left stale would show.
  rules::ReportSection costs{"Algemene kosten", false, {}, dec("9999"), dec("9999")};
  costs.lines = {{"4000", "Huur", dec("100.50"), dec("90")},
                 {"9990", "Afsluitrekening", dec("7"), dec("8")},
                 {std::nullopt, "Nog uitzoeken", dec("1"), dec("2")},
                 {"4100", std::nullopt, dec("0.25"), dec("-1")},
                 {"4200", "Kas verschillen", dec("3"), dec("4")}};
  rules::ReportSection all_out{"Tussen", false, {}, dec("5"), dec("5")};
  all_out.lines = {{"99901", "X", dec("5"), dec("5")}};
  rules::ReportSection calculated{"Subtotaal", true, {}, dec("12"), dec("13")};
  calculated.lines = {{"9999", "blijft", dec("1"), dec("1")}};
  group.sections = {costs, all_out, calculated};

  ASSERT_TRUE(rules::strip_result_accounts(group, rules_set));
  std::vector<std::string> kept;
  // A line without an id would appear as "-"; the one here is dropped on its description alone.
  for (const auto& line : group.sections[0].lines) kept.push_back(line.account_id.value_or("-"));
  EXPECT_EQ(kept, (std::vector<std::string>{"4000", "4100", "4200"}));
  // 100.50 + 0.25 + 3 = 103.75, and for the previous year 90 - 1 + 4 = 93.
  EXPECT_EQ(group.sections[0].total_current.to_string(), "103.75");
  EXPECT_EQ(group.sections[0].total_previous.to_string(), "93");
  EXPECT_TRUE(group.sections[1].lines.empty());
  EXPECT_EQ(group.sections[1].total_current, dec("0"));
  EXPECT_EQ(group.sections[2].lines.size(), 1u);  // calculated: untouched
  EXPECT_EQ(group.sections[2].total_current, dec("12"));
  // The group adds up its sections, the calculated one included: 103.75 + 0 + 12 = 115.75 and 93 +
  // 0 + 13 = 106.
  EXPECT_EQ(group.total_current.to_string(), "115.75");
  EXPECT_EQ(group.total_previous.to_string(), "106");
}

}  // namespace
}  // namespace tallvane::booking_templates
