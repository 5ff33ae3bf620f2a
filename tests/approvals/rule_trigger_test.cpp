// Approval rules without a database: reading and writing triggers, modes,
// the rule check and the matching of bookings.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "approvals/rules.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::approvals {
namespace {

using tallvane::testing::dec;

// Each text is read, written and compared with a fixed form, and that form is read again. The
// written keys follow one order however the input had them, and a key the trigger has no place
// for, such as `note`, is dropped.
TEST(ApprovalTrigger, ReadsAndWritesBackInFixedOrder) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Besides objects the reader takes an array: the type first, then the fields in the order in
  // which they are written. So ["journal_and_amount","INKOOP","1000","debit"] becomes an object
  // with journal_id INKOOP, amount 1000 and side debit. Amounts are normalised too: "1e3" comes
  // back as "1000".
  const std::vector<Case> cases = {
      {R"({"type":"journal","journal_id":"MEMO"})", R"({"type":"journal","journal_id":"MEMO"})"},
      {R"({"side":"credit","amount":"10","type":"amount_over","note":"x"})",
       R"({"type":"amount_over","amount":"10","side":"credit"})"},
      {R"( {"type":"journal_and_amount","side":"debit","journal_id":"INKOOP","amount":"2500.50"} )",
       R"({"type":"journal_and_amount","journal_id":"INKOOP","amount":"2500.50","side":"debit"})"},
      {R"({"type":"entity_change","operation":"any","entity_type":"relation"})",
       R"({"type":"entity_change","entity_type":"relation","operation":"any"})"},
      {R"(["journal_and_amount","INKOOP","1000","debit"])",
       R"({"type":"journal_and_amount","journal_id":"INKOOP","amount":"1000","side":"debit"})"},
      {R"({"type":"amount_over","amount":"1e3","side":"debit"})",
       R"({"type":"amount_over","amount":"1000","side":"debit"})"},
      // The reader checks JSON types only; the rule check refuses these.
      {R"({"type":"amount_over","amount":"-5","side":"Debit"})",
       R"({"type":"amount_over","amount":"-5","side":"Debit"})"},
      {R"({"type":"amount_over","amount":"0","side":"debit"})",
       R"({"type":"amount_over","amount":"0","side":"debit"})"},
      {R"({"type":"journal","journal_id":"a\"b\u00e9"})",
       "{\"type\":\"journal\",\"journal_id\":\"a\\\"b\xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rule_trigger(c.text);
    // ASSERT leaves the whole test at the first unreadable text, which keeps the dereferences
    // below off an empty result; the rows after it are then not run.
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(rule_trigger_to_json(*t), c.written);
    // Reading the written form must give an equal trigger, so storing a trigger and loading it
    // again changes nothing.
    auto again = parse_rule_trigger(c.written);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *t);
  }
  // The amount keeps its own decimals.
  auto t = parse_rule_trigger(R"({"type":"amount_over","amount":"2500.50","side":"debit"})");
  ASSERT_TRUE(t);
  // The scale is checked by itself because a comparison by value need not tell 2500.50 from
  // 2500.5.
  EXPECT_EQ(std::get<RuleTrigger::AmountOver>(t->value).amount.scale(), 2u);
}

TEST(ApprovalTrigger, RefusesWithTheReaderTexts) {
  struct Case {
    std::string text;
    // Start of the message only, since the reader's texts can go on with the position after "at".
    std::string error_start;
  };
  // In the array form the reported length leaves out the type: ["journal","MEMO","extra"] counts 2
  // and ["journal"] counts 0. A repeated key is refused even when both values are equal. Where
  // several fields are absent the first in field order is named: journal_and_amount with just an
  // amount lacks both journal_id and side, and the error says `journal_id`.
  const std::vector<Case> cases = {
      {"{}", "missing field `type`"},
      {R"({"journal_id":"MEMO"})", "missing field `type`"},
      {R"({"type":"journal","type":"journal","journal_id":"A"})", "duplicate field `type`"},
      {R"({"type":"Journal","journal_id":"MEMO"})",
       "unknown variant `Journal`, expected one of `journal`, `amount_over`, "
       "`journal_and_amount`, `entity_change`"},
      {R"({"type":"journal"})", "missing field `journal_id`"},
      {R"({"type":"journal_and_amount","amount":"5"})", "missing field `journal_id`"},
      {R"({"type":"journal","journal_id":"A","journal_id":"B"})", "duplicate field `journal_id`"},
      {"[]", "missing field `type`"},
      {R"(["journal","MEMO","extra"])", "invalid length 2"},
      // The expectation names the variant and how many members it has.
      {R"(["journal"])",
       "invalid length 0, expected struct variant RuleTrigger::Journal with 1 element at"},
      {R"(["amount_over","5"])",
       "invalid length 1, expected struct variant RuleTrigger::AmountOver with 2 elements at"},
      {R"(["journal_and_amount","J","5"])",
       "invalid length 2, expected struct variant RuleTrigger::JournalAndAmount with 3 elements"},
      {R"(["entity_change"])",
       "invalid length 0, expected struct variant RuleTrigger::EntityChange with 2 elements"},
      {R"({"type":"entity_change","entity_type":"relation"})", "missing field `operation`"},
      {R"([5,"MEMO"])", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":5,"journal_id":"MEMO"})",
       "invalid type: integer `5`, expected variant identifier"},
      {"[\"nieuw\",\"x\"]",
       "unknown variant `nieuw`, expected one of `journal`, `amount_over`, "
       "`journal_and_amount`, `entity_change`"},
      {R"({"type":"journal","journal_id":"MEMO"} x)", "trailing characters"},
      {"not json", "expected"},
      {R"("journal")", "invalid type"},
      {"null", "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rule_trigger(c.text);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().starts_with(c.error_start)) << t.error();
  }
  // An amount has to be a JSON string holding a decimal. The bare number 500 is refused in the
  // object form and in the array form alike.
  for (const std::string bad : {R"({"type":"amount_over","amount":500,"side":"debit"})",
                                R"({"type":"amount_over","amount":"abc","side":"debit"})",
                                R"(["amount_over",500,"debit"])"}) {
    SCOPED_TRACE(bad);
    auto t = parse_rule_trigger(bad);
    ASSERT_FALSE(t);
    // Searched for anywhere in the message, as other words may stand before this phrase.
    EXPECT_NE(t.error().find("a Decimal type representing a fixed-point number"), std::string::npos)
        << t.error();
  }
}

// Reading a mode does not fail: text that is not exactly "hard" gives Soft. Case is not folded and
// blanks are not trimmed, so "HARD" and "hard " are both Soft.
TEST(ApprovalTrigger, ModeIsHardOnlyForExactlyHard) {
  EXPECT_EQ(approval_mode_from_text("hard"), ApprovalMode::Hard);
  for (std::string_view soft : {"", "soft", "Hard", "HARD", " hard", "hard ", "x"}) {
    EXPECT_EQ(approval_mode_from_text(soft), ApprovalMode::Soft) << soft;
  }
  EXPECT_EQ(approval_mode_text(ApprovalMode::Hard), "hard");
  EXPECT_EQ(approval_mode_text(ApprovalMode::Soft), "soft");
}

// Where parse_rule_trigger reports an error, stored_rule_trigger yields a journal trigger with an
// empty id. Such a rule stays loadable but does not fire on a booking that names a journal; the
// "{}" row of the matching test relies on this.
TEST(ApprovalTrigger, UndecodableStoredTextsMatchNoJournal) {
  for (std::string_view stored : {"{}", "not json", "", R"({"type":"Journal"})"}) {
    EXPECT_EQ(stored_rule_trigger(stored), RuleTrigger{RuleTrigger::Journal{}}) << stored;
  }
  EXPECT_EQ(stored_rule_trigger(R"({"type":"journal","journal_id":"MEMO"})"),
            RuleTrigger{RuleTrigger::Journal{"MEMO"}});
}

// The default name and group pass the rule check, so a case that gives just a trigger tests the
// trigger alone.
ApprovalRule rule_with(RuleTrigger trigger, std::string name = "Regel", std::string group = "grp") {
  ApprovalRule r;
  r.name = std::move(name);
  r.approver_group_id = std::move(group);
  r.trigger = std::move(trigger);
  return r;
}

// The check stops at its first failure, in the order name, group, then the trigger's own fields.
// No value means the rule is accepted.
TEST(ApprovalRuleCheck, NamesTheFirstFailingKey) {
  using J = RuleTrigger::Journal;
  using A = RuleTrigger::AmountOver;
  using JA = RuleTrigger::JournalAndAmount;
  using E = RuleTrigger::EntityChange;
  struct Case {
    ApprovalRule rule;
    std::optional<std::string_view> key;
  };
  // The rows with several failures pin down the order. JA{"", 0, "x"} is wrong in three places and
  // reports the journal; with INKOOP filled in it reports the amount, and with 5000 as well it
  // reports the side. The amount must be above zero, so 0.01 gets past that step and 0 does not. A
  // side of "Debit" can be read from JSON but is refused here.
  const std::vector<Case> cases = {
      {rule_with({J{"MEMO"}}), std::nullopt},
      {rule_with({J{" MEMO "}}), std::nullopt},
      {rule_with({J{"MEMO"}}, ""), "error.approval.name_required"},
      // Unicode white space (here a no-break space) is as good as nothing.
      {rule_with({J{"MEMO"}}, " \u00a0 "), "error.approval.name_required"},
      {rule_with({J{"MEMO"}}, "R", " \t"), "error.approval.group_required"},
      {rule_with({J{""}}, "", ""), "error.approval.name_required"},
      {rule_with({J{"MEMO"}}, "R", ""), "error.approval.group_required"},
      {rule_with({J{"  "}}), "error.approval.journal_required"},
      {rule_with({A{dec("0"), "debit"}}), "error.approval.amount_positive"},
      {rule_with({A{dec("-1"), "Debit"}}), "error.approval.amount_positive"},
      {rule_with({A{dec("0.01"), "Debit"}}), "error.approval.side_invalid"},
      {rule_with({A{dec("1"), "credit"}}), std::nullopt},
      {rule_with({JA{"", dec("0"), "x"}}), "error.approval.journal_required"},
      {rule_with({JA{"INKOOP", dec("0"), "x"}}), "error.approval.amount_positive"},
      {rule_with({JA{"INKOOP", dec("5000"), "x"}}), "error.approval.side_invalid"},
      {rule_with({JA{"INKOOP", dec("5000"), "debit"}}), std::nullopt},
      {rule_with({E{"relations", "insert"}}), "error.approval.entity_type_invalid"},
      {rule_with({E{"relation", "insert"}}), "error.approval.operation_invalid"},
      {rule_with({E{"ledger_account", "any"}}), std::nullopt},
      {rule_with({E{"company", "delete"}}), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A failure is traced by the row's index, counted from 0.
    SCOPED_TRACE(i);
    EXPECT_EQ(validate_approval_rule(cases[i].rule), cases[i].key);
  }
}

// Builds a booking from amounts given as text, so a case can choose the decimals ("1000.00" beside
// "1000"). Debit and credit need not balance, and fields other than the journal and the lines keep
// their defaults.
storage::Transaction booking(std::string journal,
                             std::vector<std::pair<std::string, storage::DebitCredit>> lines) {
  storage::Transaction t;
  t.journal_id = std::move(journal);
  for (auto& [amount, side] : lines) {
    storage::TransactionLine l;
    l.amount = dec(amount);
    l.debit_credit = side;
    t.lines.push_back(std::move(l));
  }
  return t;
}

// An amount trigger fires when a single line on its side reaches the threshold. In `split` the
// debits add up to 1200, but each is 600 and stays under 1000; its one credit line of 1200 does
// reach it.
TEST(ApprovalMatching, ComparesJournalsAndSingleLinesExactly) {
  constexpr auto D = storage::DebitCredit::Debit;
  constexpr auto C = storage::DebitCredit::Credit;
  const auto big = booking("INKOOP", {{"1000.00", D}, {"1000.00", C}});
  const auto split = booking("INKOOP", {{"600", D}, {"600", D}, {"1200", C}});
  const auto debit_only = booking("INKOOP", {{"1500", D}});
  const auto memo = booking("MEMO", {{"999999", D}, {"999999", C}});
  struct Case {
    std::string trigger;
    // Points at one of the bookings above, which outlive the table.
    const storage::Transaction* t;
    bool matches;
  };
  // A journal_and_amount trigger needs both parts: the 999999 lines of `memo` pass 5000, yet the
  // rule for INKOOP does not fire on a MEMO booking. An entity_change trigger does not fire on a
  // booking, even with entity type `journal`.
  const std::vector<Case> cases = {
      {R"({"type":"journal","journal_id":"INKOOP"})", &big, true},
      {R"({"type":"journal","journal_id":"inkoop"})", &big, false},
      {R"({"type":"amount_over","amount":"1000","side":"debit"})", &big, true},  // 1000 = 1000.00
      {R"({"type":"amount_over","amount":"1000.001","side":"debit"})", &big, false},
      {R"({"type":"amount_over","amount":"1000","side":"debit"})", &split, false},  // never summed
      {R"({"type":"amount_over","amount":"1000","side":"credit"})", &split, true},
      {R"({"type":"amount_over","amount":"0.01","side":"credit"})", &debit_only, false},
      // Any side other than exactly "debit" reads the credit lines.
      {R"({"type":"amount_over","amount":"1000","side":"Debit"})", &debit_only, false},
      {R"({"type":"journal_and_amount","journal_id":"INKOOP","amount":"5000","side":"debit"})",
       &memo, false},
      {R"({"type":"journal_and_amount","journal_id":"MEMO","amount":"5000","side":"debit"})", &memo,
       true},
      {R"({"type":"entity_change","entity_type":"journal","operation":"any"})", &memo, false},
      {"{}", &memo, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    // The trigger goes through the lenient stored reader, so a typing error in a row would not
    // stop the test but turn into a trigger that matches nothing. Check that the text of a new
    // `false` row can be read.
    EXPECT_EQ(trigger_matches_transaction(stored_rule_trigger(c.trigger), *c.t), c.matches);
  }
}

}  // namespace
}  // namespace tallvane::approvals
