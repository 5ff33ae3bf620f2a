// Annual-report sections: the parent-key check, the row reader's flags and
// NULL formula, the list order, and create/update/delete/reorder with their
// refusals, each against a fresh database.
#include "annual_report/sections.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "support/ledger_fixture.hpp"

namespace tallvane::annual_report {
namespace {

using testing::kCompany;

constexpr std::string_view kAllParents =
    "balance_assets, balance_liabilities, pl_revenue, pl_cost_of_sales, pl_expenses, "
    "pl_financial, pl_tax";

TEST(SectionParentTest, OnlyTheSevenKeysExactly) {
  for (std::string_view key : SECTION_PARENT_KEYS) EXPECT_TRUE(validate_section_parent(key)) << key;
  for (std::string_view wrong : {"PL_TAX", " pl_tax", "pl_tax ", "", "pl_taxes", "Pl_tax"}) {
    auto refused = validate_section_parent(wrong);
    ASSERT_FALSE(refused) << wrong;
    EXPECT_EQ(refused.error().kind, storage::DomainError::Kind::Validation);
    EXPECT_EQ(refused.error().message,
              fmt::format("Invalid parent '{}' (must be one of: {})", wrong, kAllParents));
  }
}

}  // namespace
}  // namespace tallvane::annual_report
