// The companies' dashboard figures that need no database.
#include <gtest/gtest.h>

#include "companies/company_store.hpp"
#include "core/date.hpp"

namespace tallvane::companies {
namespace {

// From 1 January the count runs to 30 April: 119 days, or 120 in a leap year. On that day it is 0;
// from 1 May it runs to 31 July, 91 days.
TEST(VatDeadline, DaysToTheNextReturn) {
  struct Case {
    const char* today;
    std::int64_t days;
  } cases[] = {{"2025-01-01", 119}, {"2024-01-01", 120}, {"2025-01-31", 89}, {"2025-04-30", 0},
               {"2025-05-01", 91},  {"2025-11-01", 91},  {"2025-12-31", 31}};
  for (const Case& c : cases) {
    EXPECT_EQ(days_until_vat_deadline(*core::Date::parse(c.today)), c.days) << c.today;
  }
}

}  // namespace
}  // namespace tallvane::companies
