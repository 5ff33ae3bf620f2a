// validate_transaction and validate_relation: the first fault, with its exact text.
#include <gtest/gtest.h>

#include "storage/validation.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::storage {
namespace {

using testing::booking;
using testing::LineSpec;
constexpr auto D = DebitCredit::Debit;
constexpr auto C = DebitCredit::Credit;

TEST(ValidateTransaction, FirstFaultWithItsText) {
  struct Case {
    const char* name;
    Transaction t;
    std::string display;  // empty: valid
  };
  Transaction numbered =
      booking("MEM", "2024-01-10", "x", {{"1100", "10", D}, {"8000", "-5", C}, {" ", "5", C}});
  numbered.lines[1].line_nr = 20;  // messages name the stored number, not the position
  Transaction blank_second =
      booking("MEM", "2024-01-10", "x", {{"1100", "1", D}, {"8000", "1", C}});
  blank_second.lines[1].account_id = "\u00a0\t ";  // Unicode white space only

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
  EXPECT_EQ(r.error().debit.to_string(), "100.00");
  EXPECT_EQ(r.error().credit.to_string(), "99.99");
}

TEST(ValidateTransaction, TotalsThatWouldNeedRoundingAreRefused) {
  // 10^22 plus 10^-8 needs more than 96 bits: the type could only compare it rounded.
  auto r = validate_transaction(booking("MEM", "2024-01-10", "x",
                                        {{"1100", "10000000000000000000000", D},
                                         {"1100", "0.00000001", D},
                                         {"8000", "10000000000000000000000", C}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Validation error: Transaction totals exceed the supported range");
}

TEST(ValidateRelation, NameThenId) {
  struct Case {
    std::string id;
    std::string name;
    std::string display;
  };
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

TEST(DomainErrorText, PeriodClosedNamesPeriodFirst) {
  EXPECT_EQ(DomainError::period_closed(2024, 3).display(),
            "Period 3 of year 2024 is closed - no mutations allowed");
}

}  // namespace
}  // namespace tallvane::storage
