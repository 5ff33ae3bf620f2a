// validate_transaction and validate_relation: the first fault, with its exact
// text; the display and debug forms of every DomainError variant.
#include <gtest/gtest.h>

#include "storage/validation.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::storage {
namespace {

using testing::booking;
using testing::LineSpec;
using tallvane::testing::C;
using tallvane::testing::D;

// Each row pairs a transaction with the text of its first fault. Together the rows fix the
// precedence: a negative amount or a blank account on a line is reported before the totals are
// compared, and having no lines is a fault of its own.
TEST(ValidateTransaction, FirstFaultWithItsText) {
  struct Case {
    const char* name;
    Transaction t;
    std::string display;  // empty: valid
  };
  // Holds three faults at once: -5 on the second line, a blank account on the third, and debit 10
  // against credit -5 + 5 = 0. Only the negative amount may be reported.
  Transaction numbered =
      booking("MEM", "2024-01-10", "x", {{"1100", "10", D}, {"8000", "-5", C}, {" ", "5", C}});
  numbered.lines[1].line_nr = 20;  // messages name the stored number, not the position
  // Debit 1 equals credit 1, so the blank account set below is the only fault left to find.
  Transaction blank_second =
      booking("MEM", "2024-01-10", "x", {{"1100", "1", D}, {"8000", "1", C}});
  blank_second.lines[1].account_id = "\u00a0\t ";  // Unicode white space only

  // Balance is judged by value, and a side without lines totals zero: 100.00 matches 100, and a
  // transaction with only zero debit lines passes because its credit total is 0 too. For the same
  // reason the lone credit of 7.5 is reported against debit 0.
  const Case cases[] = {
      {"no lines", booking("MEM", "2024-01-10", "x", {}),
       "Validation error: Transaction must have at least one line"},
      {"one zero debit line", booking("MEM", "2024-01-10", "x", {{"1100", "0", D}}), ""},
      {"equal by value across scales",
       booking("MEM", "2024-01-10", "x", {{"1100", "100.00", D}, {"8000", "100", C}}), ""},
      {"all zero", booking("MEM", "2024-01-10", "x", {{"1100", "0.00", D}, {"8000", "0", D}}), ""},
      {"unbalanced", booking("MEM", "2024-01-10", "x", {{"1100", "100", D}, {"8000", "99.99", C}}),
       "Transaction not balanced: debit 100 != credit 99.99"},
      {"negative before blank, named by line_nr", numbered,
       "Validation error: Line 20 has negative amount -5"},
      {"three spaces", booking("MEM", "2024-01-10", "x", {{"   ", "1", D}, {"8000", "1", C}}),
       "Validation error: Line 1 has empty account_id"},
      {"unicode blanks", blank_second, "Validation error: Line 2 has empty account_id"},
      {"negative beats imbalance",
       booking("MEM", "2024-01-10", "x", {{"1100", "100", D}, {"8000", "-1", C}}),
       "Validation error: Line 2 has negative amount -1"},
      {"credit only", booking("MEM", "2024-01-10", "x", {{"8000", "7.5", C}}),
       "Transaction not balanced: debit 0 != credit 7.5"},
  };
  for (const Case& c : cases) {
    auto r = validate_transaction(c.t);
    if (c.display.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().display();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which a successful result
      // does not hold. A failure here also ends the test, so later rows do not run.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.display) << c.name;
    }
  }
}

TEST(ValidateTransaction, NotBalancedCarriesBothTotals) {
  auto r = validate_transaction(booking(
      "MEM", "2024-01-10", "x", {{"1100", "60", D}, {"1100", "40.00", D}, {"8000", "99.99", C}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DomainError::Kind::NotBalanced);
  // 60 + 40.00 keeps the larger scale of the two, so the total prints as 100.00, not 100. Both
  // debit lines on account 1100 count towards it.
  EXPECT_EQ(r.error().debit.to_string(), "100.00");
  EXPECT_EQ(r.error().credit.to_string(), "99.99");
}

TEST(ValidateTransaction, TotalsThatWouldNeedRoundingAreRefused) {
  // 10^22 plus 10^-8 needs more than 96 bits: the type could only compare it
  // rounded. The amount bound refuses such a line before any total is made.
  auto r = validate_transaction(booking("MEM", "2024-01-10", "x",
                                        {{"1100", "10000000000000000000000", D},
                                         {"1100", "0.00000001", D},
                                         {"8000", "10000000000000000000000", C}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "error.amount.out_of_range|line=1&amount=10000000000000000000000&max_integer_digits="
            "15&max_fraction_digits=8");
}

// The bound counts digits as written, not size alone: at most 15 before the point and 8 after it,
// whatever the sign. So 0.000000010 is refused for its nine fraction digits although it equals the
// accepted 0.00000001.
TEST(ValidateTransaction, AmountsKeepTheBound) {
  struct Case {
    const char* amount;
    bool kept;
  } cases[] = {
      {"999999999999999.99999999", true},
      {"-999999999999999", true},
      {"1000000000000000", false},
      {"-1000000000000000", false},
      {"0.00000001", true},
      {"0.000000010", false},
      {"12345678901234567890123456789", false},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced unchecked, so each amount must be readable as a Decimal.
    // Even the one of 29 digits fits in 96 bits, which leaves its refusal to the bound.
    EXPECT_EQ(check_amount_bound(*core::Decimal::parse(c.amount), 7).has_value(), c.kept)
        << c.amount;
  }
}

TEST(ValidateRelation, NameThenId) {
  struct Case {
    std::string id;
    std::string name;
    std::string display;
  };
  // The first row has both fields blank and expects the message about the name, which pins the
  // order of the checks. A tab counts as empty just as spaces do.
  for (const Case& c : {
           Case{" ", " ", "Validation error: Relation name cannot be empty"},
           Case{"DEB1", "\t", "Validation error: Relation name cannot be empty"},
           Case{"  ", "Jansen", "Validation error: Relation ID cannot be empty"},
           Case{"DEB1", "Jansen", ""},
       }) {
    Relation r;
    r.id = c.id;
    r.name = c.name;
    auto v = validate_relation(r);
    EXPECT_EQ(v ? std::string() : v.error().display(), c.display) << c.id << "/" << c.name;
  }
}

// The factory takes the year first while the text starts with the period; swapped numbers would
// still compile, and 2024 and 3 make a swap show.
TEST(DomainErrorText, PeriodClosedNamesPeriodFirst) {
  EXPECT_EQ(DomainError::period_closed(2024, 3).display(),
            "Period 3 of year 2024 is closed - no mutations allowed");
}

TEST(DomainErrorText, EveryVariantsDisplayAndDebugForms) {
  struct Case {
    DomainError error;
    std::string display;
    std::string debug;
  };
  const auto d = [](std::string_view text) { return *core::Decimal::parse(text); };
  // debug() names the fields of variants that hold several values and puts a lone text in quotes
  // between parentheses. Internal differs: display() shows its message without a prefix and leaves
  // out the cause, which only debug() adds.
  const Case cases[] = {
      {DomainError::not_found("Transaction", "7"), "Not found: Transaction with id '7'",
       R"(NotFound { entity: "Transaction", id: "7" })"},
      {DomainError::already_exists("Journal", "MEM"), "Already exists: Journal with id 'MEM'",
       R"(AlreadyExists { entity: "Journal", id: "MEM" })"},
      {DomainError::validation("Relation name cannot be empty"),
       "Validation error: Relation name cannot be empty",
       R"(Validation("Relation name cannot be empty"))"},
      {DomainError::period_closed(2024, 3),
       "Period 3 of year 2024 is closed - no mutations allowed",
       "PeriodClosed { year: 2024, period: 3 }"},
      {DomainError::not_balanced(d("100"), d("99.99")),
       "Transaction not balanced: debit 100 != credit 99.99",
       "NotBalanced { debit: 100, credit: 99.99 }"},
      {DomainError::auth_failed("bad code"), "Authentication failed: bad code",
       R"(AuthFailed("bad code"))"},
      {DomainError::access_denied("no rights"), "Access denied: no rights",
       R"(AccessDenied("no rights"))"},
      {DomainError::rate_limited("error.export.rate_limited"),
       "Too many requests: error.export.rate_limited",
       R"(RateLimited("error.export.rate_limited"))"},
      {DomainError::storage("UNIQUE constraint failed: journals.company_id, journals.id"),
       "Storage error: UNIQUE constraint failed: journals.company_id, journals.id",
       R"(Storage("UNIQUE constraint failed: journals.company_id, journals.id"))"},
      {DomainError::import("line 3: no amount"), "Import error: line 3: no amount",
       R"(Import("line 3: no amount"))"},
      {DomainError::export_("disk full"), "Export error: disk full", R"(Export("disk full"))"},
      {DomainError::internal("worker stopped", {"channel closed"}), "worker stopped",
       R"(Internal("worker stopped", caused by "channel closed"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace tallvane::storage
