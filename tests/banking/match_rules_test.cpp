/*
 * Runs bank rules through validate_bank_match_rule and compares the error key that comes back, or
 * expects acceptance. Each case starts from one acceptable rule and changes only the fields it is
 * about. Cases with two faults at once pin the order of the checks: name, account, direction,
 * match mode, regex, and last whether the rule has a condition at all. Moving a check in the
 * validator therefore changes which key such a case gets.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "banking/match_rules.hpp"

namespace tallvane::banking {
namespace {

// The checks in their order: the first that fails decides.
TEST(BankRuleValidation, ChecksInOrder) {
  // Builds a new rule on each call, so a change made for one case cannot reach another. The
  // starting values pass every check, and a refusal therefore stems from the change alone.
  auto payload = [](auto change) {
    BankRuleInput p;
    p.name = "Huur";
    p.target_account_id = "4300";
    p.description_pattern = "%huur%";
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    BankRuleInput payload;
    const char* key;  // "" for accepted
  } cases[] = {
      {"name blank", payload([](BankRuleInput& p) { p.name = "   "; }),
       "error.bank_rule.name_required"},
      {"name blank with no-break space", payload([](BankRuleInput& p) { p.name = "\u00a0\t"; }),
       "error.bank_rule.name_required"},
      {"name and account empty: the name first", payload([](BankRuleInput& p) {
         // Both fields are at fault; checking the account first would give account_required
         // instead.
         p.name = "";
         p.target_account_id = "";
       }),
       "error.bank_rule.name_required"},
      {"account blank", payload([](BankRuleInput& p) { p.target_account_id = " \n"; }),
       "error.bank_rule.account_required"},
      {"direction 'Credit'", payload([](BankRuleInput& p) { p.direction = "Credit"; }),
       "error.bank_rule.invalid_direction"},
      {"direction ' any'", payload([](BankRuleInput& p) { p.direction = " any"; }),
       "error.bank_rule.invalid_direction"},
      {"bad direction before bad mode", payload([](BankRuleInput& p) {
         p.direction = "both";
         p.match_mode = "glob";
       }),
       "error.bank_rule.invalid_direction"},
      {"match mode 'LIKE'", payload([](BankRuleInput& p) { p.match_mode = "LIKE"; }),
       "error.bank_rule.invalid_match_mode"},
      {"regex that does not compile", payload([](BankRuleInput& p) {
         p.match_mode = "regex";
         p.description_pattern = "(";
       }),
       "error.bank_rule.invalid_regex"},
      {"the same pattern in like mode",
       payload([](BankRuleInput& p) { p.description_pattern = "("; }), ""},
      {"invalid regex and no other condition: the regex first", payload([](BankRuleInput& p) {
         // The bad pattern sits in the counterparty name this time, so the regex check has to look
         // at more than the description.
         p.match_mode = "regex";
         p.description_pattern = std::nullopt;
         p.counterparty_name_pattern = "[";
       }),
       "error.bank_rule.invalid_regex"},
      {"regex over the matcher's length cap", payload([](BankRuleInput& p) {
         // A run of plain letters compiles as a regex, so the length alone causes the refusal. The
         // next case, one character shorter, is accepted: the cap itself is still allowed.
         p.match_mode = "regex";
         p.counterparty_iban_pattern =
             std::string(import_export::bank::kMaxRulePatternLength + 1, 'a');
       }),
       "error.bank_rule.invalid_regex"},
      {"regex at the length cap", payload([](BankRuleInput& p) {
         p.match_mode = "regex";
         p.counterparty_iban_pattern = std::string(import_export::bank::kMaxRulePatternLength, 'a');
       }),
       ""},
      {"regex over the matcher's memory budget", payload([](BankRuleInput& p) {
         // Only eight characters, far from a long pattern, but the class of all letters repeated
         // 200 times compiles into a large program. The length cap cannot catch this; the memory
         // budget has to.
         p.match_mode = "regex";
         p.description_pattern = "\\pL{200}";
       }),
       "error.bank_rule.invalid_regex"},
      {"regex that the matcher's case folding makes too large", payload([](BankRuleInput& p) {
         p.match_mode = "regex";
         // Lower-case letters of twelve scripts; "(?i)" doubles the class.
         p.counterparty_name_pattern =
             "[\\x{3B1}-\\x{3C9}\\x{430}-\\x{45F}\\x{561}-\\x{586}\\x{2C30}-\\x{2C5E}"
             "\\x{10428}-\\x{1044F}\\x{24D0}-\\x{24E9}\\x{FF41}-\\x{FF5A}"
             "\\x{1E922}-\\x{1E943}\\x{118C0}-\\x{118DF}\\x{16E60}-\\x{16E7F}"
             "\\x{104D8}-\\x{104FB}\\x{10CC0}-\\x{10CF2}]{900}";
       }),
       "error.bank_rule.invalid_regex"},
      {"regex compiled as written: an inline flag is fine", payload([](BankRuleInput& p) {
         p.match_mode = "regex";
         p.counterparty_iban_pattern = "(?i)^NL\\d{2}RABO";
       }),
       ""},
      {"no condition", payload([](BankRuleInput& p) { p.description_pattern = std::nullopt; }),
       "error.bank_rule.no_condition"},
      {"empty patterns are no condition", payload([](BankRuleInput& p) {
         // A field that is present but empty counts the same as an absent one.
         p.description_pattern = "";
         p.counterparty_iban_pattern = "";
         p.counterparty_name_pattern = "";
         p.amount_min = "";
         p.amount_max = "";
       }),
       "error.bank_rule.no_condition"},
      {"direction only", payload([](BankRuleInput& p) {
         // A chosen direction is a condition in itself, whereas the default direction in the cases
         // above is not.
         p.description_pattern = std::nullopt;
         p.direction = "debit";
       }),
       ""},
      {"a single space counts", payload([](BankRuleInput& p) { p.description_pattern = " "; }), ""},
      {"an amount that is no number counts", payload([](BankRuleInput& p) {
         // Validation does not parse amounts: any non-empty text satisfies the condition check.
         p.description_pattern = std::nullopt;
         p.amount_min = "abc";
       }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_bank_match_rule(c.payload);
    // Goes through std::string to test the contents; comparing the pointer with "" would compare
    // addresses.
    if (std::string(c.key).empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      // error() may only be read on a failed result. The assertion leaves the whole test, so the
      // cases after a wrongly accepted rule do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, storage::DomainError::Kind::Validation);
      EXPECT_EQ(r.error().message, c.key);
    }
  }
}

}  // namespace
}  // namespace tallvane::banking
