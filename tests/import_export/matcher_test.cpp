// The bank matcher: the pattern test, the five matching steps and the
// open-item step, as tables of small cases.
#include "import_export/bank/matcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bank_test_support.hpp"

namespace tallvane::import_export::bank {
namespace {

using testing::bank_dec;

// An empty pattern fits any text in either mode. In LIKE mode a percent sign stands for any run,
// also an empty one, and without one the whole text must be equal. An underscore is a plain
// character, not SQL's one-character wildcard: a_c fits A_C but not abc. Head and tail may not
// share characters, so ab%ba needs four of them and misses aba. A regex is searched for anywhere
// in the text unless it is anchored. Both modes ignore case beyond ASCII too, and a malformed
// regex gives false.
TEST(RulePatternMatches, LikeAndRegex) {
  struct Case {
    const char* mode;
    const char* pattern;
    const char* text;
    bool expected;
  } cases[] = {
      {"like", "", "anything", true},
      {"regex", "", "anything", true},
      {"like", "%", "", true},
      {"like", "NL%", "", false},
      {"like", "%ÉÉN%", "twee één drie", true},
      {"like", "a_c", "abc", false},
      {"like", "a_c", "A_C", true},
      {"like", "ab%ba", "aba", false},
      {"like", "ab%ba", "abba", true},
      {"like", "abc", "ABC", true},
      {"like", "abc", "abcd", false},
      {"like", "abc%", "abcd", true},
      {"like", "%abc", "xabc", true},
      {"like", "%abc%", "xabcx", true},
      {"like", "%a%b%", "xaxbx", true},
      {"like", "%a%b%", "xbxax", false},
      {"like", "NL%RABO%", "nl91rabo0123456789", true},
      {"like", "%abonnement%", "Maandelijks ABONNEMENT sport", true},
      {"like", "RABO%", "NL91RABO0123", false},
      {"like", " ", " ", true},
      {"like", " ", "  ", false},
      {"LIKE", "abc", "ABC", true},  // any mode but "regex" is LIKE
      {"regex", "^NL\\d{2}RABO", "nl91rabo0123456789", true},
      {"regex", "^NL\\d{2}RABO", "NL91RABO0123456789", true},
      {"regex", "RABO", "NL91RABO0123456789", true},
      {"regex", "^RABO", "NL91RABO0123456789", false},
      {"regex", "[", "[", false},
      {"regex", "(", "(", false},
      {"Regex", "^a.c$", "a.c", false},  // not "regex": LIKE, equality
      {"regex", "één", "ÉÉN", true},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the trace spells out mode, pattern and text; a failure would
    // otherwise show only two booleans.
    SCOPED_TRACE(std::string(c.mode) + " " + c.pattern + " / " + c.text);
    EXPECT_EQ(rule_pattern_matches(c.mode, c.pattern, c.text), c.expected);
  }
}

// A regex over one of the limits gives the same plain false as one that does not fit, so a caller
// cannot tell the two apart from this function; rule_regex_compiles is the one that tells.
TEST(RulePatternMatches, RegexOverTheLimitsMatchesNothing) {
  // One character over the limit is refused, while the check below with exactly
  // kMaxRulePatternLength characters fits, so the limit itself is still allowed.
  const std::string long_pattern(kMaxRulePatternLength + 1, 'a');
  EXPECT_FALSE(rule_pattern_matches("regex", long_pattern, std::string(2000, 'a')));
  EXPECT_TRUE(rule_pattern_matches("regex", std::string(kMaxRulePatternLength, 'a'),
                                   std::string(kMaxRulePatternLength, 'a')));
  // Short, but its program (every letter of every script, 200 times) is
  // beyond the memory budget; the same pattern for ASCII letters is not.
  const std::string letters(200, 'a');
  EXPECT_FALSE(rule_pattern_matches("regex", "\\pL{200}", letters));
  // Same text and same count as the line above; only the size of the letter class differs, so it
  // is the compiled size that decides and not the repeat count.
  EXPECT_TRUE(rule_pattern_matches("regex", "[a-z]{200}", letters));
  // Nested counts multiply: 100 times 100 times 100 asks for a million letters from a very short
  // pattern, so the limit on the pattern's length alone does not bound its program.
  EXPECT_FALSE(rule_pattern_matches("regex", "((a{100}){100}){100}", "a"));
  // A pattern that would backtrack badly elsewhere runs in linear time here.
  EXPECT_FALSE(rule_pattern_matches("regex", "^(a+)+$", std::string(50, 'a') + "!"));
}

// Lower-case letters of twelve scripts: case folding doubles the class, so
// 900 of them fit the memory budget as written but not with "(?i)" in front.
const std::string kFoldingGrowsPattern =
    "[\\x{3B1}-\\x{3C9}\\x{430}-\\x{45F}\\x{561}-\\x{586}\\x{2C30}-\\x{2C5E}"
    "\\x{10428}-\\x{1044F}\\x{24D0}-\\x{24E9}\\x{FF41}-\\x{FF5A}\\x{1E922}-\\x{1E943}"
    "\\x{118C0}-\\x{118DF}\\x{16E60}-\\x{16E7F}\\x{104D8}-\\x{104FB}\\x{10CC0}-\\x{10CF2}]"
    "{900}";

// A pattern must compile as written and also with case ignored, the way the matcher uses it. The
// last two rows share one character class: substr drops the five characters of the count {900} and
// the row puts {800} in their place, which fits the budget in both forms. Change the count in
// kFoldingGrowsPattern to another width and the 5 must change with it.
TEST(RuleRegexCompiles, AsWrittenAndAsTheMatcherCompilesIt) {
  struct Case {
    std::string pattern;
    bool expected;
  } cases[] = {
      {"^NL\\d{2}RABO", true},
      {"(?i)huur", true},
      {"", true},
      {"(", false},
      {"[", false},
      {"(?<=a)b", false},  // no look-around
      {"(a)\\1", false},   // no back-references
      {std::string(kMaxRulePatternLength, 'a'), true},
      {std::string(kMaxRulePatternLength + 1, 'a'), false},
      {"\\pL{200}", false},  // over the memory budget
      {"[a-z]{200}", true},
      {kFoldingGrowsPattern, false},  // too large only once case is ignored
      {kFoldingGrowsPattern.substr(0, kFoldingGrowsPattern.size() - 5) + "{800}", true},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters because some rows are as long as the pattern limit or longer and would
    // flood the failure message.
    SCOPED_TRACE(c.pattern.substr(0, 40));
    EXPECT_EQ(rule_regex_compiles(c.pattern), c.expected);
    // Whatever is refused here can never fit in the matcher either.
    if (!c.expected) {
      // The pattern serves as its own text. The overlong run of a's would fit itself letter for
      // letter, so a false on that row comes from the refusal and not from a text that happens to
      // differ.
      EXPECT_FALSE(rule_pattern_matches("regex", c.pattern, c.pattern));
    }
  }
}

BankEntry matcher_entry(const char* amount, CreditDebit direction, const char* iban = nullptr,
                        const char* name = nullptr, const char* description = "") {
  BankEntry e;
  // Dereferenced unchecked, which holds because 1 March 2024 is a real date; no expectation in
  // these tables depends on it.
  e.date = *core::Date::from_ymd(2024, 3, 1);
  e.amount = bank_dec(amount);
  e.credit_debit = direction;
  if (iban != nullptr) e.counterparty_iban = iban;
  if (name != nullptr) e.counterparty_name = name;
  e.description = description;
  return e;
}

// A rule with a target and no conditions, which fits any entry as it stands; the tests add the one
// condition they are about. The confidence is left at its default, which the tables see as 0.95.
BankMatchRule matcher_rule_to(const char* account) {
  BankMatchRule r;
  r.target_account_id = account;
  return r;
}

// What a row compares, flattened to plain values: an unset optional becomes "-", so that no match
// can be written in the table like any other result.
struct MatcherOutcome {
  std::string account;
  std::string relation;  // "-" for none
  float confidence;
};

// Runs one entry through match_bank_entries, which writes its results into the entries it is
// given; the helper therefore takes its own copy and leaves the table's row as it was.
MatcherOutcome match_one_entry(BankEntry e, const std::vector<RelationCandidate>& relations,
                               const std::vector<TemplateCandidate>& templates,
                               const std::vector<BankMatchRule>& rules) {
  std::vector<BankEntry> entries{std::move(e)};
  // 47990 is the fallback for money paid and 80002 the one for money received, so the account
  // alone shows which side an unmatched entry fell to. No bank costs account is passed here.
  match_bank_entries(entries, relations, templates, rules, "47990", "80002");
  const BankEntry& out = entries[0];
  return {out.matched_account_id.value_or("-"), out.matched_relation_id.value_or("-"),
          out.match_confidence};
}

// The confidence tells which steps had a say: 0.95 for a rule without its own value, 0.9 for a
// relation found by IBAN, 0.7 for a template, 0.6 for a relation found by name and 0.1 for the
// fallback. Steps combine: a template after a rule replaces the account but leaves 0.95, whereas
// the name step lowers a rule's 0.95 to 0.6 and keeps its account.
TEST(MatchBankEntries, Steps) {
  // R1's number is stored with spaces on purpose: the same number without them must not find it.
  // R2 and R3 share a number, so the row that looks it up shows that the earlier relation wins.
  const std::vector<RelationCandidate> relations = {
      {"R1", "Jansen Installatietechniek B.V.", {"NL91 ABNA 0417 1643 00"}},
      {"R2", "Bakkerij Noord", {"NL00BANK0123456789", "NL11BANK0000000001"}},
      {"R3", "Tweede Bakker", {"NL00BANK0123456789"}},
  };
  // A missing IBAN is tested as empty text, which a lone percent sign fits. That makes this rule a
  // catch-all, used below to show that the rule before it was passed over.
  BankMatchRule iban_like = matcher_rule_to("4000");
  iban_like.counterparty_iban_pattern = "%";
  BankMatchRule nl_only = matcher_rule_to("4100");
  nl_only.counterparty_iban_pattern = "NL%";
  BankMatchRule regex = matcher_rule_to("4200");
  regex.match_mode = "regex";
  regex.counterparty_iban_pattern = "^NL\\d{2}RABO";
  // Its row has the description "[", equal to the pattern. Read as LIKE the rule would fit, so the
  // miss shows that a regex that does not compile is not retried as plain text.
  BankMatchRule broken = matcher_rule_to("4300");
  broken.match_mode = "regex";
  broken.description_pattern = "[";
  // Lower and upper bound are the same, so only an absolute amount of exactly 100 passes: 100.00
  // and -100.00 do, 100.01 does not.
  BankMatchRule hundred = matcher_rule_to("4400");
  hundred.amount_min = bank_dec("100");
  hundred.amount_max = bank_dec("100");
  // The direction is compared with its case. This spelling leaves even a credit entry to the
  // fallback, while the lower-case rule below takes it.
  BankMatchRule capital = matcher_rule_to("4500");
  capital.direction = "Credit";
  BankMatchRule credit = matcher_rule_to("4600");
  credit.direction = "credit";
  // Carries a relation of its own. It stands when the entry's IBAN finds none, and then the name
  // step is skipped, so Jansen does not become R1; with the IBAN of R2 on the entry, R2 takes its
  // place and the account 4700 stays.
  BankMatchRule to_a = matcher_rule_to("4700");
  to_a.target_relation_id = "A";
  to_a.description_pattern = "%huur%";
  BankMatchRule cheap = matcher_rule_to("4800");
  cheap.confidence = 0.5F;
  cheap.description_pattern = "%koffie%";
  // One template is found by IBAN and brings the relation T1; the other is found by name and has
  // no relation, so its row ends with "-". The name is looked for inside the counterparty's:
  // ÉNERGIE fits "Vattenfall énergie".
  const std::vector<TemplateCandidate> templates = {
      {"4500", std::string("NL22TMPL0000000001"), std::nullopt, std::string("T1")},
      {"4510", std::nullopt, std::string("ÉNERGIE"), std::nullopt},
  };

  // Each row carries its own rules, in the order they are tried, while relations and templates are
  // shared by all rows. A new relation or template can therefore change the outcome of rows that
  // do not mention it.
  struct Case {
    const char* name;
    BankEntry entry;
    std::vector<BankMatchRule> rules;
    MatcherOutcome expected;
  } cases[] = {
      {"'%' fits a missing IBAN",
       matcher_entry("5", CreditDebit::Debit),
       {iban_like},
       {"4000", "-", 0.95F}},
      {"'NL%' needs an IBAN",
       matcher_entry("5", CreditDebit::Debit),
       {nl_only, iban_like},
       {"4000", "-", 0.95F}},
      {"regex ignores case",
       matcher_entry("5", CreditDebit::Debit, "nl91rabo0123456789"),
       {regex},
       {"4200", "-", 0.95F}},
      {"a broken regex misses, the next rule is tried",
       matcher_entry("5", CreditDebit::Debit, nullptr, nullptr, "["),
       {broken, iban_like},
       {"4000", "-", 0.95F}},
      {"bounds are inclusive on the absolute amount",
       matcher_entry("100.00", CreditDebit::Credit),
       {hundred},
       {"4400", "-", 0.95F}},
      {"bounds, a debit of -100.00",
       matcher_entry("-100.00", CreditDebit::Debit),
       {hundred},
       {"4400", "-", 0.95F}},
      {"outside the bounds",
       matcher_entry("100.01", CreditDebit::Debit),
       {hundred},
       {"47990", "-", 0.1F}},
      {"'Credit' fits no entry",
       matcher_entry("5", CreditDebit::Credit),
       {capital},
       {"80002", "-", 0.1F}},
      {"direction credit", matcher_entry("5", CreditDebit::Credit), {credit}, {"4600", "-", 0.95F}},
      {"direction credit, a debit",
       matcher_entry("5", CreditDebit::Debit),
       {credit},
       {"47990", "-", 0.1F}},
      {"the first fitting rule only",
       matcher_entry("5", CreditDebit::Credit),
       {credit, iban_like},
       {"4600", "-", 0.95F}},
      {"a rule's own confidence",
       matcher_entry("5", CreditDebit::Debit, nullptr, nullptr, "Koffie"),
       {cheap},
       {"4800", "-", 0.5F}},
      {"the IBAN's relation beats the rule's",
       matcher_entry("5", CreditDebit::Debit, "NL11BANK0000000001", nullptr, "huur maart"),
       {to_a},
       {"4700", "R2", 0.95F}},
      {"the first relation holding the IBAN",
       matcher_entry("5", CreditDebit::Debit, "NL00BANK0123456789"),
       {},
       {"47990", "R2", 0.9F}},
      {"account numbers compare byte for byte",
       matcher_entry("5", CreditDebit::Debit, "NL91ABNA0417164300"),
       {},
       {"47990", "-", 0.1F}},
      {"a part of the relation's name",
       matcher_entry("5", CreditDebit::Credit, nullptr, "Jansen"),
       {},
       {"80002", "R1", 0.6F}},
      {"the relation's name within the counterparty's",
       matcher_entry("5", CreditDebit::Credit, nullptr, "Jansen Installatietechniek B.V. Utrecht"),
       {},
       {"80002", "R1", 0.6F}},
      {"the name step sets 0.6 after a rule",
       matcher_entry("5", CreditDebit::Credit, nullptr, "JANSEN", "huur"),
       {matcher_rule_to("4900")},
       {"4900", "R1", 0.6F}},
      {"a rule's relation skips the name step",
       matcher_entry("5", CreditDebit::Credit, nullptr, "Jansen", "huur"),
       {to_a},
       {"4700", "A", 0.95F}},
      {"a blank counterparty name fits no relation",
       matcher_entry("5", CreditDebit::Credit, nullptr, ""),
       {},
       {"80002", "-", 0.1F}},
      {"only spaces fit no relation either",
       matcher_entry("5", CreditDebit::Credit, nullptr, "   "),
       {},
       {"80002", "-", 0.1F}},
      {"a template replaces the rule's account",
       matcher_entry("5", CreditDebit::Debit, "NL22TMPL0000000001"),
       {matcher_rule_to("4000")},
       {"4500", "T1", 0.95F}},
      {"a template on its own",
       matcher_entry("5", CreditDebit::Debit, "NL22TMPL0000000001"),
       {},
       {"4500", "T1", 0.7F}},
      {"a template by name ignores case",
       matcher_entry("5", CreditDebit::Debit, nullptr, "Vattenfall énergie"),
       {},
       {"4510", "-", 0.7F}},
      {"nothing fits: the debit fallback",
       matcher_entry("5", CreditDebit::Debit),
       {},
       {"47990", "-", 0.1F}},
      {"nothing fits: the credit fallback",
       matcher_entry("5", CreditDebit::Credit),
       {},
       {"80002", "-", 0.1F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MatcherOutcome r = match_one_entry(c.entry, relations, templates, c.rules);
    EXPECT_EQ(r.account, c.expected.account);
    EXPECT_EQ(r.relation, c.expected.relation);
    // Compared without a tolerance: both sides must be the very same float, so a step that worked
    // its confidence out by arithmetic could fail here on rounding.
    EXPECT_EQ(r.confidence, c.expected.confidence);
  }
}

// An empty string is contained in any text, so a bare containment test would hand the entry to
// EMPTY. Both blank names stand before R1 in the list, where the first fit would pick them.
TEST(MatchBankEntries, BlankRelationNamesNeverFit) {
  const std::vector<RelationCandidate> relations = {
      {"EMPTY", "", {}}, {"SPACES", "  ", {}}, {"R1", "Bakkerij Noord", {}}};
  EXPECT_EQ(match_one_entry(matcher_entry("5", CreditDebit::Credit, nullptr, "Bakkerij Noord BV"),
                            relations, {}, {})
                .relation,
            "R1");
  // With a name that fits nobody, the blank relations must not serve as a catch-all either.
  EXPECT_EQ(match_one_entry(matcher_entry("5", CreditDebit::Credit, nullptr, "Onbekend"), relations,
                            {}, {})
                .relation,
            "-");
}

// Both bounds are included and the sign is dropped: -100.00 counts as 100 and fits. The two misses
// lie one cent outside, 9.99 below and 100.01 above, and fall to the account of their own side.
// The bounds are written without cents, so 10.00 against 10 also shows that the value counts and
// not the notation.
TEST(MatchBankEntries, AmountBoundsOfTenToAHundred) {
  BankMatchRule rule = matcher_rule_to("4000");
  rule.amount_min = bank_dec("10");
  rule.amount_max = bank_dec("100");
  const std::vector<BankMatchRule> rules{rule};
  struct Case {
    const char* amount;
    CreditDebit side;
    const char* account;
  } cases[] = {
      {"10.00", CreditDebit::Credit, "4000"},
      {"-100.00", CreditDebit::Debit, "4000"},
      {"9.99", CreditDebit::Credit, "80002"},
      {"100.01", CreditDebit::Debit, "47990"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(match_one_entry(matcher_entry(c.amount, c.side), {}, {}, rules).account, c.account);
  }
}

TEST(MatchBankEntries, ManyEntriesFindTheFirstHolderOfTheirIban) {
  // Account numbers repeated across relations and within one relation: each
  // entry gets the first relation in list order that holds its IBAN.
  const std::vector<RelationCandidate> relations = {
      {"A", "Alfa", {"NL01", "NL02"}},
      {"B", "Beta", {"NL02", "NL03", "NL03"}},
      {"C", "Gamma", {"NL03", "NL04"}},
      {"D", "Delta", {}},
  };
  // NL02 is held by A and B and goes to A; NL03 stands twice in B and once in C and goes to B. The
  // lower-case nl04 finds nothing, as case counts for account numbers. The last two rows repeat
  // earlier numbers after the misses, so a lookup must give the same answer a second time.
  struct Case {
    const char* iban;
    const char* relation;
  } cases[] = {{"NL01", "A"}, {"NL02", "A"}, {"NL03", "B"}, {"NL04", "C"},
               {"nl04", "-"}, {"NL05", "-"}, {"NL03", "B"}, {"NL01", "A"}};
  std::vector<BankEntry> entries;
  for (const Case& c : cases) entries.push_back(matcher_entry("5", CreditDebit::Debit, c.iban));
  // One call for the whole batch, with neither rules nor templates, so a relation can come only
  // from the IBAN.
  match_bank_entries(entries, relations, {}, {}, "47990", "80002");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(cases[i].iban);
    // Entry i is checked against row i, which relies on the matcher leaving the entries in their
    // order.
    EXPECT_EQ(entries[i].matched_relation_id.value_or("-"), cases[i].relation);
    // The std::string is needed: comparing the const char* with "-" directly would compare
    // addresses instead of text.
    EXPECT_EQ(entries[i].match_confidence, std::string(cases[i].relation) == "-" ? 0.1F : 0.9F);
  }
}

// One regex rule against a batch in which even entries fit and odd ones do not, so a result
// carried over from the previous entry would show at once. The pattern is in lower case and the
// text in capitals, so case must be ignored for each entry.
TEST(MatchBankEntries, RegexRuleOverManyEntries) {
  BankMatchRule rule = matcher_rule_to("4000");
  rule.match_mode = "regex";
  rule.description_pattern = "factuur\\s+\\d+";
  std::vector<BankEntry> entries;
  for (int i = 0; i < 200; ++i) {
    entries.push_back(matcher_entry("1", CreditDebit::Debit, nullptr, nullptr,
                                    i % 2 == 0 ? "FACTUUR 12" : "iets anders"));
  }
  const std::vector<BankMatchRule> rules{rule};
  match_bank_entries(entries, {}, {}, rules, "47990", "80002");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Compares the optional itself with the text, so an entry left without any account fails as
    // well.
    EXPECT_EQ(entries[i].matched_account_id, i % 2 == 0 ? "4000" : "47990");
  }
}

// A reference found in the text goes first, with 0.95 and no look at the amount: 5 settles
// F2024-20 of 250.00. "F2024-10" also contains F2024-1, which makes two hits, so the amount
// decides with 0.85: 100.00 and 99.995 differ by 0.005, less than a cent. A difference of exactly
// 0.01, 100.00 against 100.01, is too much. Two items of 250.00 give a reason but no invoice, and
// the confidence stays.
TEST(MatchOpenItems, ReferenceThenAmount) {
  const std::vector<OpenItemCandidate> items = {
      {"R1", "F2024-1", bank_dec("250.00")},  {"R1", "F2024-10", bank_dec("99.995")},
      {"R1", "F2024-20", bank_dec("250.00")}, {"R2", "G-7", bank_dec("100.01")},
      {"R2", "", bank_dec("12.00")},          {"R3", "H-1", bank_dec("100.00")},
  };
  struct Case {
    const char* name;
    const char* relation;  // "-" for none
    const char* amount;
    const char* description;
    const char* invoice;  // "-" for none
    const char* reason;   // "-" for none
    float confidence;     // starting at 0.6
  } cases[] = {
      {"one reference", "R1", "5", "Betaling f2024-20 dank", "F2024-20",
       "Factuur F2024-20 in omschrijving", 0.95F},
      {"two references: the amount decides", "R1", "100.00", "Betaling F2024-10", "F2024-10",
       "Exacte bedrag-match op factuur F2024-10", 0.85F},
      {"an empty reference is no hit", "R2", "50.00", "iets", "-", "-", 0.6F},
      {"a difference of 0.01 is no match", "R2", "100.00", "", "-", "-", 0.6F},
      {"two of the same amount", "R1", "-250.00", "", "-",
       "Meerdere openstaande posten met bedrag 250.00 — handmatig kiezen", 0.6F},
      {"no relation, no invoice", "-", "100.00", "H-1", "-", "-", 0.6F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BankEntry e = matcher_entry(c.amount, CreditDebit::Credit, nullptr, nullptr, c.description);
    if (std::string(c.relation) != "-") e.matched_relation_id = c.relation;
    // A start value that neither kind of match produces, so a row that expects 0.6 proves that the
    // step left the confidence alone.
    e.match_confidence = 0.6F;
    std::vector<BankEntry> entries{e};
    match_open_items(entries, items);
    EXPECT_EQ(entries[0].matched_invoice_ref.value_or("-"), c.invoice);
    EXPECT_EQ(entries[0].match_open_item_reason.value_or("-"), c.reason);
    EXPECT_EQ(entries[0].match_confidence, c.confidence);
  }
}

// A reference or an amount counts only within the entry's own relation. R2 with 20.00 finds
// nothing although R1 has two such items, and R1 naming b-1 passes over R2's invoice and gets A-1
// by its amount of 10.00. Naming a-3 settles the tie between A-2 and A-3 that 20.00 alone leaves
// open.
TEST(MatchOpenItems, ManyEntriesSeeOnlyTheirRelationsItemsInListOrder) {
  // The relations' items interleaved in the list; two entries of one relation,
  // entries of a relation without items, and one without a relation.
  const std::vector<OpenItemCandidate> items = {
      {"R1", "A-1", bank_dec("10.00")}, {"R2", "B-1", bank_dec("10.00")},
      {"R1", "A-2", bank_dec("20.00")}, {"R2", "B-2", bank_dec("30.00")},
      {"R1", "A-3", bank_dec("20.00")},
  };
  struct Case {
    const char* relation;  // "-" for none
    const char* amount;
    const char* description;
    const char* invoice;  // "-" for none
  } cases[] = {
      {"R1", "10.00", "", "A-1"},    {"R2", "10.00", "", "B-1"},    {"R2", "20.00", "", "-"},
      {"R1", "20.00", "a-3", "A-3"}, {"R3", "10.00", "A-1", "-"},   {"-", "10.00", "A-1", "-"},
      {"R2", "99.00", "b-2", "B-2"}, {"R1", "10.00", "b-1", "A-1"},
  };
  std::vector<BankEntry> entries;
  for (const Case& c : cases) {
    BankEntry e = matcher_entry(c.amount, CreditDebit::Credit, nullptr, nullptr, c.description);
    if (std::string(c.relation) != "-") e.matched_relation_id = c.relation;
    entries.push_back(std::move(e));
  }
  match_open_items(entries, items);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].matched_invoice_ref.value_or("-"), cases[i].invoice);
  }
  // Two items of R1 share 20.00: no choice is made for a bare amount.
  std::vector<BankEntry> same{matcher_entry("20.00", CreditDebit::Credit)};
  same[0].matched_relation_id = "R1";
  match_open_items(same, items);
  // The invoice stays unset while a reason is written, so a reason on an entry does not by itself
  // mean that an invoice was found.
  EXPECT_FALSE(same[0].matched_invoice_ref);
  EXPECT_EQ(same[0].match_open_item_reason.value_or("-"),
            "Meerdere openstaande posten met bedrag 20.00 — handmatig kiezen");
}

TEST(MatchOpenItems, AMatchedLineIsProposedOnTheItemsAccountFromTheSideThatSettlesIt) {
  // R1 owes us 121.00 on 13000 and we owe R1 121.00 on 16000 (invoice I006).
  const std::vector<OpenItemCandidate> items = {
      {"R1", "S001", bank_dec("121.00"), "13000", CreditDebit::Debit},
      {"R1", "I006", bank_dec("121.00"), "16000", CreditDebit::Credit},
      {"R2", "I007", bank_dec("50.00"), "16000", CreditDebit::Credit},
  };
  struct Case {
    const char* name;
    const char* relation;
    CreditDebit side;
    const char* amount;
    const char* description;
    const char* invoice;  // "-" for none
    const char* account;  // the proposal after the step
  } cases[] = {
      {"a payment settles the payable by amount", "R1", CreditDebit::Debit, "121.00", "", "I006",
       "16000"},
      {"a receipt settles the receivable by amount", "R1", CreditDebit::Credit, "121.00", "",
       "S001", "13000"},
      {"a payment naming the receivable does not settle it", "R1", CreditDebit::Debit, "121.00",
       "terugbetaling S001", "I006", "16000"},
      {"a receipt from a supplier settles nothing", "R2", CreditDebit::Credit, "50.00", "I007", "-",
       "47990"},
      {"a payment naming its invoice", "R2", CreditDebit::Debit, "20.00", "deel i007", "I007",
       "16000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BankEntry> entries{
        matcher_entry(c.amount, c.side, nullptr, nullptr, c.description)};
    entries[0].matched_relation_id = c.relation;
    // Set without account_from_fallback. A settled invoice replaces the account all the same; that
    // flag matters only where nothing is settled, as the next test shows.
    entries[0].matched_account_id = "47990";  // what the fallback step proposed
    match_open_items(entries, items);
    EXPECT_EQ(entries[0].matched_invoice_ref.value_or("-"), c.invoice);
    EXPECT_EQ(entries[0].matched_account_id.value_or("-"), c.account);
  }
}

// Several named invoices are settled together only if all of them add up to the amount and stand
// on one account. 3630.00 twice makes 7260.00; naming a third of 100.00 makes 7360.00, and no
// smaller set is tried. 3630.00 and 5.00 do make 3635.00, but on 16000 and 16100. If nothing is
// settled, the fallback account gives way to that of the open items on the side the money could
// settle, and the confidence stays 0.9.
TEST(MatchOpenItems, ALineNamingSeveralInvoicesThatAddUpSettlesEachElseGoesWhereTheyStand) {
  // Supplier P has four invoices open on 16000 and one on 16100, and a
  // credit note of ours; customer K owes two invoices on 13000.
  const std::vector<OpenItemCandidate> items = {
      {"P", "201403110", bank_dec("3630.00"), "16000", CreditDebit::Credit},
      {"P", "201403113", bank_dec("3630.00"), "16000", CreditDebit::Credit},
      {"P", "201403120", bank_dec("100.00"), "16000", CreditDebit::Credit},
      {"P", "F-1", bank_dec("10.00"), "16000", CreditDebit::Credit},
      {"P", "F-1/2", bank_dec("20.00"), "16000", CreditDebit::Credit},
      {"P", "X-9", bank_dec("5.00"), "16100", CreditDebit::Credit},
      {"P", "CN-1", bank_dec("3630.00"), "13000", CreditDebit::Debit},
      {"K", "S-1", bank_dec("0.10"), "13000", CreditDebit::Debit},
      {"K", "S-2", bank_dec("0.20"), "13000", CreditDebit::Debit},
  };
  struct Case {
    const char* name;
    const char* relation;
    CreditDebit side;
    const char* amount;
    const char* description;
    // In the order of the items list, not of the text: a description naming 201403113 first still
    // gives 201403110 first.
    const char* settled;  // the invoices, joined by ","; "-" for none
    const char* invoice;  // matched_invoice_ref, "-" for none
    const char* account;  // the proposal after the step (the fallback's 47990 before)
    float confidence;     // starting at 0.9
  } cases[] = {
      {"two named invoices that add up", "P", CreditDebit::Debit, "7260.00",
       "FACTUUR 201403110, 201403113", "201403110,201403113", "-", "16000", 0.95F},
      {"the amount written without cents", "P", CreditDebit::Debit, "7260",
       "201403113 en 201403110", "201403110,201403113", "-", "16000", 0.95F},
      {"a cent short: none, on the payables", "P", CreditDebit::Debit, "7259.99",
       "FACTUUR 201403110, 201403113", "-", "-", "16000", 0.9F},
      {"three named, two add up: none", "P", CreditDebit::Debit, "7260.00",
       "201403110 201403113 201403120", "-", "-", "16000", 0.9F},
      {"one named: that one, as before", "P", CreditDebit::Debit, "7260.00", "factuur 201403113",
       "-", "201403113", "16000", 0.95F},
      {"a reference inside a longer one is not named", "P", CreditDebit::Debit, "30.00",
       "F-1/2 en F-1", "F-1,F-1/2", "-", "16000", 0.95F},
      {"only inside the longer one", "P", CreditDebit::Debit, "30.00", "betaling F-1/2", "-", "-",
       "16000", 0.9F},
      {"named on two accounts: none", "P", CreditDebit::Debit, "3635.00", "201403110 X-9", "-", "-",
       "16000", 0.9F},
      {"no invoice named or of the amount: on the payables", "P", CreditDebit::Debit, "999.00",
       "termijn", "-", "-", "16000", 0.9F},
      {"a receipt from the supplier: the credit note's side", "P", CreditDebit::Credit, "50.00",
       "retour", "-", "-", "13000", 0.9F},
      {"a customer paying two invoices", "K", CreditDebit::Credit, "0.30", "s-1 s-2", "S-1,S-2",
       "-", "13000", 0.95F},
      {"a customer paying less: on the receivables", "K", CreditDebit::Credit, "0.25", "s-1 s-2",
       "-", "-", "13000", 0.9F},
      {"money paid to a customer settles no receivable", "K", CreditDebit::Debit, "0.30", "s-1 s-2",
       "-", "-", "47990", 0.9F},
      {"a relation without open items", "Z", CreditDebit::Debit, "10.00", "F-1", "-", "-", "47990",
       0.9F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BankEntry> entries{
        matcher_entry(c.amount, c.side, nullptr, nullptr, c.description)};
    entries[0].matched_relation_id = c.relation;
    entries[0].matched_account_id = "47990";
    // Marks 47990 as a mere fallback, which allows the step to replace it even when no invoice is
    // settled. Without the mark the rows that settle nothing would keep 47990.
    entries[0].account_from_fallback = true;
    entries[0].match_confidence = 0.9F;
    match_open_items(entries, items);
    std::string settled;
    core::Decimal sum;
    for (const SettledItem& item : entries[0].matched_open_items) {
      settled += (settled.empty() ? "" : ",") + item.invoice_ref;
      // The exact decimal matters for the customer's row: 0.10 and 0.20 must make 0.30, which
      // binary floating point would miss.
      sum = *sum.checked_add(item.amount);
    }
    EXPECT_EQ(settled.empty() ? "-" : settled, c.settled);
    // Skipped when nothing was settled, since the sum then is not meant to equal the amount.
    if (!settled.empty()) EXPECT_EQ(sum, bank_dec(c.amount));
    EXPECT_EQ(entries[0].matched_invoice_ref.value_or("-"), c.invoice);
    EXPECT_EQ(entries[0].matched_account_id.value_or("-"), c.account);
    EXPECT_EQ(entries[0].match_confidence, c.confidence);
  }
  // A text naming 64 invoices that add up settles each; one naming 65 none.
  for (const int n : {64, 65}) {
    // Every invoice is 1.00 and the amount equals n, so the sum is right for 64 and for 65 alike
    // and the count alone makes the difference. Q-1 is also the start of Q-10 to Q-19, so each
    // reference has to be found as a whole.
    SCOPED_TRACE(n);
    std::vector<OpenItemCandidate> many;
    std::string text;
    for (int i = 1; i <= n; ++i) {
      many.push_back({"Q", "Q-" + std::to_string(i), bank_dec("1.00"), "16000",
                      CreditDebit::Credit});
      text += " Q-" + std::to_string(i);
    }
    // The temporary string behind c_str() lives until the end of this declaration, long enough for
    // matcher_entry to read the amount from it.
    std::vector<BankEntry> batch{matcher_entry(std::to_string(n).c_str(), CreditDebit::Debit,
                                               nullptr, nullptr, text.c_str())};
    batch[0].matched_relation_id = "Q";
    match_open_items(batch, many);
    EXPECT_EQ(batch[0].matched_open_items.size(), n == 64 ? 64u : 0u);
    // The account was unset before the call, and the step fills it for both counts: for 65
    // invoices too the line goes to the account they stand on.
    EXPECT_EQ(batch[0].matched_account_id.value_or("-"), "16000");
  }
  // An account a rule chose stands where no invoice is settled.
  std::vector<BankEntry> ruled{matcher_entry("999.00", CreditDebit::Debit)};
  // The fallback mark is not set, so 45000 counts as chosen. The same 999.00 with the mark moved
  // to 16000 in the table above.
  ruled[0].matched_relation_id = "P";
  ruled[0].matched_account_id = "45000";
  match_open_items(ruled, items);
  EXPECT_EQ(ruled[0].matched_account_id.value_or("-"), "45000");
  // Written out, a payment of several names each with its amount; one of a
  // single invoice has no such key.
  std::vector<BankEntry> two{matcher_entry("7260.00", CreditDebit::Debit, nullptr, nullptr,
                                           "FACTUUR 201403110, 201403113")};
  two[0].matched_relation_id = "P";
  match_open_items(two, items);
  const auto json = bank_entry_to_json(two[0]);
  // Compares the dumped text, so the order of the keys, the order of the invoices and the amounts
  // as strings with two decimals are all fixed here.
  EXPECT_EQ(json.at("matched_open_items").dump(),
            R"([{"invoice_ref":"201403110","amount":"3630.00"},)"
            R"({"invoice_ref":"201403113","amount":"3630.00"}])");
  // The two keys exclude each other: several invoices are written as matched_open_items and a
  // single one without that list, so a reader has to look for both forms.
  EXPECT_FALSE(json.contains("matched_invoice_ref"));
  EXPECT_EQ(json.at("match_open_item_reason"),
            "Facturen 201403110, 201403113 in omschrijving, samen 7260.00");
  std::vector<BankEntry> one{
      matcher_entry("3630.00", CreditDebit::Debit, nullptr, nullptr, "FACTUUR 201403110")};
  one[0].matched_relation_id = "P";
  match_open_items(one, items);
  EXPECT_FALSE(bank_entry_to_json(one[0]).contains("matched_open_items"));
  // Pins the number of keys, so a field added to the JSON of such an entry makes this line fail
  // and has to be counted here.
  EXPECT_EQ(bank_entry_to_json(one[0]).size(), 17u);
}

// An empty relation id marks an item of no relation. Such an item is settled only if its number is
// in the text; the amount alone is not enough, although 477.33 is exactly what the first item is
// for. When two share a number, the party's name decides, ignoring case and with either name
// allowed to contain the other: KANTOORHUIS OOST lies within "Kantoorhuis Oost B.V.", and
// "Drukkerij Nieuw BV" holds the shorter party name.
TEST(MatchOpenItems, AnItemOfNoRelationIsSettledByItsNumberAndOfSeveralByTheName) {
  // Two suppliers that are no relation, one number; a third item of no
  // relation, and a relation's item of the same number.
  OpenItemCandidate drukkerij{"", "12115118", bank_dec("477.33"), "16000", CreditDebit::Credit};
  drukkerij.party = "Drukkerij Nieuw";
  OpenItemCandidate kantoor{"", "12115118", bank_dec("121.00"), "16000", CreditDebit::Credit};
  kantoor.party = "Kantoorhuis Oost B.V.";
  OpenItemCandidate glazen{"", "GL-900", bank_dec("60.00"), "16000", CreditDebit::Credit};
  const std::vector<OpenItemCandidate> items = {
      drukkerij, kantoor, glazen, {"R1", "12115118", bank_dec("10.00"), "16000", CreditDebit::Credit}};
  struct Case {
    const char* name;
    CreditDebit side;
    const char* counterparty;  // nullptr: none
    const char* description;
    const char* invoice;  // "-" for none
    const char* account;
  } cases[] = {
      {"one item of the number", CreditDebit::Debit, nullptr, "Factuur GL-900", "GL-900", "16000"},
      {"of two, the one the name names", CreditDebit::Debit, "KANTOORHUIS OOST", "Nota 12115118",
       "12115118", "16000"},
      {"of two, the other", CreditDebit::Debit, "Drukkerij Nieuw BV", "12115118", "12115118",
       "16000"},
      {"of two without a name: none", CreditDebit::Debit, nullptr, "12115118", "-", "12000"},
      {"money received settles no payable", CreditDebit::Credit, nullptr, "GL-900", "-", "12000"},
      {"the amount alone settles nothing", CreditDebit::Debit, nullptr, "Betaling", "-", "12000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BankEntry> entries{
        matcher_entry("477.33", c.side, nullptr, c.counterparty, c.description)};
    entries[0].matched_account_id = "12000";
    match_open_items(entries, items);
    EXPECT_EQ(entries[0].matched_invoice_ref.value_or("-"), c.invoice);
    EXPECT_EQ(entries[0].matched_account_id.value_or("-"), c.account);
    // Settling an item of no relation must not give the entry a relation, not even R1, which has
    // an item of the same number.
    EXPECT_FALSE(entries[0].matched_relation_id);
    // Picks out the row with a counterparty name. The std::string made from it below must not be
    // built from the nullptr that other rows hold.
    if (std::string(c.description) == "Nota 12115118") {
      std::vector<const OpenItemCandidate*> two{&items[0], &items[1]};
      // The result is one of the pointers passed in, so it is compared by address: both items have
      // the same number, and only the address tells them apart. It stays usable only as long as
      // the items vector does.
      EXPECT_EQ(item_of_party(two, std::string(c.counterparty)), &items[1]);
    }
  }
}

// A charge is recognised by its text, and only on money paid with no other party in sight. Another
// IBAN as counterparty or inside the text rules it out, as with the day-care and the landlord; an
// account in the bank's own name does not. The word for costs in the middle of a card payment is
// not enough, nor is a bank's name at a cash machine or on a loan. An empty IBAN counts as none.
TEST(MatchBankEntries, TheBanksOwnChargeGoesToTheBankCostsAccount) {
  struct Case {
    const char* name;
    BankEntry entry;
    const char* account;  // with "47800" as the bank costs account
  } cases[] = {
      {"ING's package", matcher_entry("1.25", CreditDebit::Debit, nullptr, "Kosten OranjePakket"),
       "47800"},
      {"ASN's account costs",
       matcher_entry("2.20", CreditDebit::Debit, nullptr, nullptr,
                     "Kosten gebruik betaalrekening inclusief 1 betaalpas"),
       "47800"},
      {"bank costs", matcher_entry("3.30", CreditDebit::Debit, "", nullptr, "Bankkosten"), "47800"},
      {"ING's business charge",
       matcher_entry("7.95", CreditDebit::Debit, "", "Kosten zakelijk betalingsverkeer",
                     "Periode 01-03-2026 t/m 31-03-2026 ING BANK N.V. Valutadatum: 01-04-2026"),
       "47800"},
      {"Rabobank's package",
       matcher_entry("3.90", CreditDebit::Debit, nullptr, nullptr, "Kosten Rabo BasisPakket"),
       "47800"},
      {"Rabobank's charge of a quarter",
       matcher_entry("30.25", CreditDebit::Debit, nullptr, "Kosten",
                     "Periode 01-07-2012 t/m 30-09-2012"),
       "47800"},
      {"Rabobank's charge of a quarter as its older statements read",
       matcher_entry("30.25", CreditDebit::Debit, nullptr, nullptr,
                     "Periode 01-07-2012 t/m 30-09-2012"),
       "47800"},
      {"Rabobank's charge in the structured form",
       matcher_entry("130.29", CreditDebit::Debit, nullptr, nullptr,
                     "KostenPeriode 01-01-2013 t/m 31-03-2013"),
       "47800"},
      {"ABN AMRO's products",
       matcher_entry("7.00", CreditDebit::Debit, nullptr, nullptr,
                     "ABN AMRO Bank N.V.               CreditCard                  1,70"
                     "Cr.CardExtra                1,00 Basic Package               2,90"
                     "Debit card                  1,40"),
       "47800"},
      {"bunq's subscription from its own account",
       matcher_entry("13.99", CreditDebit::Debit, "NL51BUNQ2042000001", "bunq",
                     "Business subscription April 2026"),
       "47800"},
      {"Knab's charge", matcher_entry("8.50", CreditDebit::Debit, "", "Knab",
                                      "Kosten Knab Zakelijk Basis april 2026"),
       "47800"},
      {"a withdrawal at another bank's cash machine",
       matcher_entry("20.00", CreditDebit::Debit, nullptr, nullptr,
                     "ABN AMRO BANK>AMSTERDAM 22-07-2010 09:57 002 5595781"),
       "47990"},
      {"a card payment abroad with the bank's surcharge",
       matcher_entry("11.71", CreditDebit::Debit, nullptr, nullptr,
                     "BEA, Betaalpas                   SumUp  *European Fooba,PAS456 "
                     "GBP 10,00 KOSTEN EUR0,15 ACHTERAF BEREKEND"),
       "47990"},
      {"a bank's loan repaid to it", matcher_entry("250.00", CreditDebit::Debit,
                                                   "NL02RABO0123456789", "Rabobank",
                                                   "Aflossing lening 123456"),
       "47990"},
      {"a card payment with a charge in its text",
       matcher_entry("11.71", CreditDebit::Debit, nullptr, nullptr,
                     "BEA, Google Pay SumUp KOSTEN EUR0,15 ACHTERAF BEREKEND"),
       "47990"},
      {"costs paid to another account",
       matcher_entry("20.00", CreditDebit::Debit, "NL99ASNB9999999999", nullptr, "Kosten rekening"),
       "47990"},
      {"costs refunded", matcher_entry("1.25", CreditDebit::Credit, nullptr, "Kosten OranjePakket"),
       "12000"},
      {"ING's settlement of its charges",
       matcher_entry("25.03", CreditDebit::Debit, nullptr, nullptr,
                     "RC AFREKENING BETALINGSVERKEER BETREFT REKENING 4715589 PERIODE: "
                     "01-10-2010 / 31-12-2010 ING Bank N.V. tarifering ING"),
       "47800"},
      {"Triodos' quarterly charge",
       matcher_entry("15.70", CreditDebit::Debit, nullptr, nullptr,
                     "ALGEMENE TUSSENREKENING KOSTEN VAN 01-10-2010 TOT EN MET 31-12-2010"),
       "47800"},
      {"a day-care's direct debit with its IBAN in the text",
       matcher_entry("412.00", CreditDebit::Debit, nullptr, nullptr,
                     "SEPA Incasso algemeen doorlopend Incassant: NL12ZZZ123456780000  "
                     "Naam: KINDEROPVANG DE BOOMHUT  Omschrijving: Kosten kinderopvang periode "
                     "april 2026  IBAN: NL69INGB0123456789  Kenmerk: 2026-04-0017"),
       "47990"},
      {"a landlord's service charge in ABN AMRO's slash form",
       matcher_entry("50.00", CreditDebit::Debit, nullptr, nullptr,
                     "/TRTP/SEPA Incasso algemeen doorlopend/CSID/NL98ZZZ999999990000/NAME/"
                     "Vastgoed De Linde B.V./REMI/Servicekosten april 2026/IBAN/"
                     "NL20RABO0300065264/BIC/RABONL2U/EREF/DL-2026-04"),
       "47990"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BankEntry> entries{c.entry};
    // Here 12000 is the fallback for money received, which is where the refund ends up, and 47800
    // is the optional bank costs account.
    match_bank_entries(entries, {}, {}, {}, "47990", "12000", "47800");
    EXPECT_EQ(entries[0].matched_account_id.value_or("-"), c.account);
    // A chart without a bank costs account: the fallback of money paid.
    std::vector<BankEntry> plain{c.entry};
    // The same entry without the last argument: even a text that reads as a charge then gets the
    // fallback of its side, so the charge step needs an account to propose.
    match_bank_entries(plain, {}, {}, {}, "47990", "12000");
    EXPECT_EQ(plain[0].matched_account_id.value_or("-"),
              c.entry.credit_debit == CreditDebit::Debit ? "47990" : "12000");
  }

  // The statement's own account, in the text or as the counterparty, is no
  // other party; any other account is.
  const BankEntry own_named =
      matcher_entry("7.95", CreditDebit::Debit, nullptr, nullptr,
                    "Kosten zakelijk betalingsverkeer rekening NL12INGB0001234567");
  // Here the account is the counterparty and a bare number instead of an IBAN, while the statement
  // gives it with a prefix and a slash in front; the two must still count as the same account.
  const BankEntry own_as_party =
      matcher_entry("15.70", CreditDebit::Debit, "0390123456", nullptr,
                    "ALGEMENE TUSSENREKENING KOSTEN VAN 01-10-2010 TOT EN MET 31-12-2010");
  for (const BankEntry& entry : {own_named, own_as_party}) {
    SCOPED_TRACE(entry.description);
    // Unequal booleans mean that exactly one is true: each entry reads as a charge under its own
    // account and not under the other's. The first form also has spaces, which are ignored. The
    // two checks after the loop fix which account belongs to which entry.
    EXPECT_TRUE(reads_as_bank_charge(entry, "NL12 INGB 0001 2345 67") !=
                reads_as_bank_charge(entry, "TRIODOSBANK/0390123456"));
    // Without the statement's account the number in the entry counts as another party's, so the
    // same text is no longer taken for a charge.
    EXPECT_FALSE(reads_as_bank_charge(entry));
    EXPECT_FALSE(reads_as_bank_charge(entry, "NL99ASNB9999999999"));
  }
  // Lower case in the statement's account makes no difference here, unlike in the lookup of a
  // relation by IBAN.
  EXPECT_TRUE(reads_as_bank_charge(own_named, "nl12ingb0001234567"));
  EXPECT_TRUE(reads_as_bank_charge(own_as_party, "TRIODOSBANK/0390123456"));
  std::vector<BankEntry> entries{own_as_party};
  // The statement's account is the last argument and has to reach the charge test from here; if it
  // were dropped on the way, the counterparty number would count as another party and the entry
  // would miss 47800.
  match_bank_entries(entries, {}, {}, {}, "47990", "12000", "47800", "TRIODOSBANK/0390123456");
  EXPECT_EQ(entries[0].matched_account_id, "47800");
}

}  // namespace
}  // namespace tallvane::import_export::bank
