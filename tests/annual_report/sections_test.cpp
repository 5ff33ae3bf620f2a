// Annual-report sections: the parent-key check, the row reader's flags and
// NULL formula, the list order, and create/update/delete/reorder with their
// refusals, each against a fresh database.
#include "annual_report/sections.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ledger_fixture.hpp"

namespace tallvane::annual_report {
namespace {

using testing::kCompany;

// Drives the section functions on a database that the fixture supplies and compares both what they
// return and the rows they leave. Tests create rows through make and read them back through
// list_sections. Direct SQL sets up states such as a flag of 5 or a blank label, and reads columns
// where the raw value matters. The key text below is compared inside whole refusal messages, so
// its order and separators count as much as the keys themselves.
constexpr std::string_view kAllParents =
    "balance_assets, balance_liabilities, pl_revenue, pl_cost_of_sales, pl_expenses, "
    "pl_financial, pl_tax";

// The accepted keys come from SECTION_PARENT_KEYS, so the first loop follows that list, while the
// message comparison holds it to the text written out above. The wrong keys differ by letter case,
// a blank on one side or a suffix, so a check that trims, folds case or matches on prefixes fails
// here.
TEST(SectionParentTest, OnlyTheSevenKeysExactly) {
  for (std::string_view key : SECTION_PARENT_KEYS) EXPECT_TRUE(validate_section_parent(key)) << key;
  for (std::string_view wrong : {"PL_TAX", " pl_tax", "pl_tax ", "", "pl_taxes", "Pl_tax"}) {
    auto refused = validate_section_parent(wrong);
    // ASSERT leaves the test at once, so error() is not read from a result that holds a value.
    ASSERT_FALSE(refused) << wrong;
    EXPECT_EQ(refused.error().kind, storage::DomainError::Kind::Validation);
    EXPECT_EQ(refused.error().message,
              fmt::format("Invalid parent '{}' (must be one of: {})", wrong, kAllParents));
  }
}

class SectionsTest : public testing::LedgerDbTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros return void and do not compile in a function with a
  // return value. A refused create is reported with its text and the test goes on with id 0.
  std::int64_t make(std::string parent, std::string label, std::int64_t sort_order = 0,
                    std::string_view company = kCompany) {
    // Fields not set here keep the NewSection defaults, which the create test reads back as
    // show_detail true, calculated false and no formula.
    NewSection s;
    s.parent = std::move(parent);
    s.label = std::move(label);
    s.sort_order = sort_order;
    auto id = create_section(db(), company, s);
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id.value_or(0);
  }
};

TEST_F(SectionsTest, RowReaderFlagsAndNullFormula) {
  // The first pair is what the columns hold, the second what the reader must make of it: nonzero
  // reads as true, so 2, 7 and -1 are true and 0 is false.
  struct Case {
    std::int64_t show_detail, calculated;
    bool show_read, calculated_read;
  };
  for (Case c : {Case{2, 0, true, false}, Case{0, 1, false, true}, Case{-1, 7, true, true}}) {
    // Clears the previous pass's row, so that the size check of 1 and index 0 refer to the row
    // inserted next.
    exec("DELETE FROM annual_report_sections");
    // Plain SQL puts integers such as 2 and -1 in the flag columns. The formula column is left out
    // and has to come back as an empty optional.
    exec(
        "INSERT INTO annual_report_sections (company_id, parent, label, show_detail, calculated) "
        "VALUES ('default', 'pl_tax', 'Belasting', ?1, ?2)",
        {c.show_detail, c.calculated});
    auto listed = list_sections(db(), kCompany);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].show_detail, c.show_read) << c.show_detail;
    EXPECT_EQ((*listed)[0].calculated, c.calculated_read) << c.calculated;
    EXPECT_FALSE((*listed)[0].calculated_formula.has_value());
  }
}

TEST_F(SectionsTest, ListOrdersByParentTextThenSortOrderThenId) {
  add_company("other", "Other BV");
  // The lowest sort_order of this company, yet it must come last: parent text is compared first,
  // and "pl_tax" is the greatest of the four used here.
  std::int64_t tax = make("pl_tax", "Vpb", -5);
  std::int64_t first = make("balance_assets", "B", 10);
  // Ties with the row before at parent and sort_order 10, so the lower id decides. Ordering by
  // label would put this "A" ahead of "B".
  std::int64_t second = make("balance_assets", "A", 10);
  std::int64_t low = make("balance_assets", "C", -3);
  std::int64_t revenue = make("pl_revenue", "Omzet", 0);
  // With 99 against 0 this still precedes the revenue row, since "pl_c" sorts before "pl_r". That
  // also tells text order from the order in kAllParents, where revenue comes first.
  std::int64_t cost = make("pl_cost_of_sales", "Kostprijs", 99);
  // Without the company filter this row's 0 would place it between -3 and 10 in the expected list.
  make("balance_assets", "Elders", 0, "other");

  std::vector<std::int64_t> ids;
  auto listed = list_sections(db(), kCompany);
  ASSERT_TRUE(listed);
  for (const auto& s : *listed) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{low, first, second, cost, revenue, tax}));

  struct Case {
    std::optional<std::string> parent;
    std::size_t count;
  };
  // The filter is compared as text and not validated: an unknown or upper-case key gives an empty
  // list, not the refusal that create gives.
  for (const Case& c : {Case{"balance_assets", 3}, Case{"PL_TAX", 0}, Case{"nonsense", 0}}) {
    EXPECT_EQ(list_sections(db(), kCompany, c.parent).value().size(), c.count) << *c.parent;
  }
}

TEST_F(SectionsTest, CreateChecksParentBeforeLabelAndStoresLabelAsSent) {
  struct Case {
    std::string parent, label, refusal;
  };
  // The last case breaks both rules and expects the parent's message, which fixes the order of the
  // checks. The second shows that a no-break space counts as blank, like a tab.
  for (const Case& c : {
           Case{"pl_tax", "   ", "error.annual_report.label_required"},
           Case{"pl_tax", "\u00a0\t", "error.annual_report.label_required"},
           Case{"PL_TAX", " ",
                "Invalid parent 'PL_TAX' (must be one of: " + std::string(kAllParents) + ")"},
       }) {
    NewSection s{.parent = c.parent, .label = c.label};
    auto refused = create_section(db(), kCompany, s);
    ASSERT_FALSE(refused) << c.label;
    EXPECT_EQ(refused.error().message, c.refusal);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections"), 0);

  // Outer and inner blanks must survive: the blank test decides on acceptance but does not change
  // what is stored.
  std::int64_t id = make("pl_expenses", "  Algemene  kosten ");
  auto stored = list_sections(db(), kCompany).value().at(0);
  EXPECT_EQ(stored.id, id);
  EXPECT_EQ(stored.label, "  Algemene  kosten ");
  EXPECT_EQ(stored.sort_order, 0);
  EXPECT_TRUE(stored.show_detail);
  EXPECT_FALSE(stored.calculated);
  EXPECT_FALSE(stored.calculated_formula);

  // Parent and label are valid, so the company is the sole reason left to refuse. It surfaces as a
  // Storage error, not as Validation or NotFound.
  auto unknown_company = create_section(db(), "nobody", NewSection{"pl_tax", "X"});
  ASSERT_FALSE(unknown_company);
  EXPECT_EQ(unknown_company.error().kind, storage::DomainError::Kind::Storage);
}

TEST_F(SectionsTest, UpdateMergesGivenFieldsAndKeepsTheFormula) {
  add_company("other", "Other BV");
  NewSection s{.parent = "pl_expenses",
               .label = "Marge",
               .sort_order = 4,
               .show_detail = false,
               .calculated = true,
               .calculated_formula = "pl_revenue - pl_cost_of_sales"};
  std::int64_t id = create_section(db(), kCompany, s).value();
  // 5 is a marker. The section was created with false, and a flag read as bool and written back
  // would become 1, so finding 5 after the empty update proves the column was left alone.
  exec("UPDATE annual_report_sections SET show_detail = 5 WHERE id = ?1", {id});

  ASSERT_TRUE(update_section(db(), kCompany, id, {}));  // only the id: unchanged
  EXPECT_EQ(count("SELECT show_detail FROM annual_report_sections WHERE id = ?1", {id}), 5);

  ASSERT_TRUE(update_section(db(), kCompany, id, {.label = "Bruto-marge", .sort_order = -2}));
  auto stored = list_sections(db(), kCompany).value().at(0);
  EXPECT_EQ(stored.label, "Bruto-marge");
  EXPECT_EQ(stored.sort_order, -2);
  EXPECT_EQ(stored.parent, "pl_expenses");
  EXPECT_EQ(stored.calculated_formula, "pl_revenue - pl_cost_of_sales");

  struct Case {
    std::string_view company;
    std::int64_t id;
    SectionChanges changes;
    storage::DomainError::Kind kind;
    std::string message;
  };
  // The first two cases are answered alike: a row of another company and an id with no row. The
  // second gives no changes, so the row must be looked up even when there is nothing to write.
  for (const Case& c : {
           Case{"other", id, {.label = "x"}, storage::DomainError::Kind::NotFound, ""},
           Case{kCompany, id + 100, {}, storage::DomainError::Kind::NotFound, ""},
           Case{kCompany,
                id,
                {.parent = " pl_tax"},
                storage::DomainError::Kind::Validation,
                "Invalid parent ' pl_tax' (must be one of: " + std::string(kAllParents) + ")"},
           Case{kCompany,
                id,
                {.label = " \n "},
                storage::DomainError::Kind::Validation,
                "label is required"},
       }) {
    auto refused = update_section(db(), c.company, c.id, c.changes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind);
    // An empty message marks the NotFound cases, where the kind alone is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(refused.error().message, c.message);
    }
  }
  EXPECT_EQ(text("SELECT label FROM annual_report_sections WHERE id = ?1", {id}), "Bruto-marge");

  // A blank stored label is refused even when the update gives none.
  exec("UPDATE annual_report_sections SET label = '  ' WHERE id = ?1", {id});
  // The update carries just a sort_order, so the label check has to run on the merged row, not on
  // the given fields. The wording differs from create's "error.annual_report.label_required", and
  // each is held to its exact text.
  auto blank = update_section(db(), kCompany, id, {.sort_order = 1});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "label is required");
}

TEST_F(SectionsTest, DeleteDropsMappingsAndAnswersNotFoundTheSecondTime) {
  add_company("other", "Other BV");
  std::int64_t id = make("balance_assets", "Liquide middelen");
  exec(
      "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) "
      "VALUES (?1, 'default', '1100')",
      {id});
  // Has to come before the owner's delete: if the other company could remove the row, the next
  // assertion would fail.
  EXPECT_EQ(delete_section(db(), "other", id).error().kind, storage::DomainError::Kind::NotFound);
  ASSERT_TRUE(delete_section(db(), kCompany, id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_section_accounts"), 0);
  auto again = delete_section(db(), kCompany, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().entity, "AnnualReportSection");
  EXPECT_EQ(again.error().id, std::to_string(id));
  // An id is never handed out again.
  EXPECT_GT(make("balance_assets", "Kas"), id);
}

TEST_F(SectionsTest, ReorderWritesAsSentAndLeavesOtherCompaniesAlone) {
  add_company("other", "Other BV");
  std::int64_t a = make("pl_expenses", "A", 1);
  std::int64_t b = make("pl_expenses", "B", 2);
  std::int64_t theirs = make("pl_expenses", "T", 3, "other");
  // Entries apply in the order given, so b is set to 7 and then to -4. Equal and negative values
  // are stored without renumbering. The other company's id and the unknown a + 999 are passed over
  // without failing the call.
  ASSERT_TRUE(
      reorder_sections(db(), kCompany, {{b, 7}, {a, 7}, {theirs, 0}, {a + 999, 1}, {b, -4}}));
  auto order = [&](std::int64_t id) {
    return count("SELECT sort_order FROM annual_report_sections WHERE id = ?1", {id});
  };
  EXPECT_EQ(order(a), 7);
  EXPECT_EQ(order(b), -4);
  EXPECT_EQ(order(theirs), 3);
  ASSERT_TRUE(reorder_sections(db(), kCompany, {}));
}

}  // namespace
}  // namespace tallvane::annual_report
