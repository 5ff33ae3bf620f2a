// The account rules kept without a server: a change or deletion reaches only
// the rules its company and its allow-global flag name, and an import is
// checked whole before it writes, replaces a company's own rules and skips
// global rules already held, as the restore of the built-in rules does.
#include <gtest/gtest.h>

#include <string>

#include "booking_templates/account_rules.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::booking_templates {
namespace {

using testing::LedgerDbTest;

AccountExclusionRule exclusion_rule(std::string scope, std::optional<std::string> company,
                                    std::string pattern) {
  AccountExclusionRule rule;
  rule.scope = std::move(scope);
  rule.company_id = std::move(company);
  rule.match_type = "keyword";
  rule.pattern = std::move(pattern);
  return rule;
}

class AccountRulesStoreTest : public LedgerDbTest {};

TEST_F(AccountRulesStoreTest, ChangesReachOnlyTheRulesTheirTermsName) {
  auto own = create_exclusion_rule(db(), exclusion_rule("company", "acme", "eigen"));
  auto global = create_exclusion_rule(db(), exclusion_rule("global", std::nullopt, "overal"));
  ASSERT_TRUE(own && global);
  const AccountExclusionRule changed = exclusion_rule("company", "acme", "nieuw");
  struct Case {
    std::int64_t id;
    const char* company;
    bool allow_global;
    bool reached;
  } cases[] = {
      {*own, "beta", true, false},      // another company's rule
      {*global, "acme", false, false},  // a global rule without the flag
      {*own, "acme", false, true},
      {*global, "acme", true, true},
  };
  for (const Case& c : cases) {
    auto updated = update_exclusion_rule(db(), c.id, changed, c.company, c.allow_global);
    auto deleted =
        delete_account_rule(db(), AccountRuleKind::Exclusion, c.id, c.company, c.allow_global);
    for (const auto& result : {updated, deleted}) {
      EXPECT_EQ(result.has_value(), c.reached) << c.id << " " << c.company;
      if (!c.reached && !result) {
        EXPECT_EQ(result.error().kind, storage::DomainError::Kind::NotFound);
      }
    }
  }
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM account_exclusion_rules WHERE id IN (?1, ?2)", {*own, *global}),
      0);
}

TEST_F(AccountRulesStoreTest, ImportsCheckedWholeReplacingTheCompanysOwnRules) {
  ASSERT_TRUE(create_exclusion_rule(db(), exclusion_rule("company", "acme", "oud")));

  // One bad element refuses the lot before anything is written.
  std::optional<std::string> company = "acme";
  AccountRuleSet bad;
  bad.exclusions = {exclusion_rule("company", std::nullopt, "goed"),
                    exclusion_rule("company", std::nullopt, "   ")};
  auto refused = prepare_account_rule_import(company, true, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "error.account_rules.pattern_required");
  std::optional<std::string> blank = "  ";
  AccountRuleSet none;
  auto no_company = prepare_account_rule_import(blank, true, none);
  ASSERT_FALSE(no_company);
  EXPECT_EQ(no_company.error().message, "error.account_rules.replace_needs_company");

  AccountRuleSet in;
  in.exclusions = {exclusion_rule("company", "beta", "  nieuw "),
                   exclusion_rule("global", "acme", "uitzoeken"),  // held by the seed
                   exclusion_rule("global", std::nullopt, "extra")};
  ASSERT_TRUE(prepare_account_rule_import(company, true, in));
  EXPECT_TRUE(holds_global_rule(in));
  EXPECT_EQ(in.exclusions[0].company_id, "acme");
  EXPECT_EQ(in.exclusions[0].pattern, "nieuw");
  EXPECT_FALSE(in.exclusions[1].company_id);
  auto imported = import_account_rules(db(), company, in);
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(imported->exclusions, 2);
  EXPECT_EQ(text("SELECT group_concat(pattern) FROM account_exclusion_rules "
                 "WHERE scope = 'company' AND company_id = 'acme'"),
            "nieuw");

  // The built-in rules come back once each, the ones still held skipped.
  ASSERT_TRUE(delete_account_rule(db(), AccountRuleKind::Exclusion,
                                  count("SELECT id FROM account_exclusion_rules "
                                        "WHERE scope = 'global' AND pattern = 'uitzoeken'"),
                                  "acme", true));
  auto restored = restore_default_account_rules(db());
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(restored->suggestions, 0);
  EXPECT_EQ(restored->exclusions, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_exclusion_rules WHERE scope = 'global'"),
            static_cast<std::int64_t>(kDefaultExclusionRules.size()) + 1);
}

}  // namespace
}  // namespace tallvane::booking_templates
