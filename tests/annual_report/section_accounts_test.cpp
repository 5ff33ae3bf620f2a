// Placing accounts in sections: one section per account of a company, the
// list order, the refusals, bulk placing all or nothing, and removal.
#include "annual_report/section_accounts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ledger_fixture.hpp"

namespace tallvane::annual_report {
namespace {

using storage::DomainError;
using testing::kCompany;

// Two sections belong to the same company and the third to another one. The third shares its label
// with the first, so a mix-up between companies cannot hide behind different names. The base class
// has to be set up first, because the inserts need its database.
class SectionAccountsTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    add_company("other", "Other BV");
    first_ = section(kCompany, "Kosten");
    second_ = section(kCompany, "Huisvestingskosten");
    elsewhere_ = section("other", "Kosten");
  }

  // Writes the row with plain SQL, so these tests do not depend on the code that manages sections.
  // The id must be read right after the insert, before another insert on the same connection
  // replaces it.
  std::int64_t section(std::string_view company, std::string_view label) {
    exec(
        "INSERT INTO annual_report_sections (company_id, parent, label) VALUES (?1, "
        "'pl_expenses', ?2)",
        {std::string(company), std::string(label)});
    return db().last_insert_rowid();
  }

  // "section:sub_label:sort_order" of every row of the account in the company.
  std::vector<std::string> placed(std::string_view company, std::string_view account) {
    // In SQL, joining text with NULL gives NULL, so without the COALESCE a row lacking a caption
    // would lose its whole text. The marker also keeps a missing caption apart from an empty one.
    auto rows = db().query(
        "SELECT section_id || ':' || COALESCE(sub_label, '<null>') || ':' || sort_order FROM "
        "annual_report_section_accounts WHERE company_id = ?1 AND account_id = ?2 ORDER BY rowid",
        {std::string(company), std::string(account)});
    // An ASSERT cannot be used in a function that returns a value, so a failed query is recorded
    // here and an empty list is returned.
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows) {
      for (const storage::Row& r : *rows) out.push_back(r.str(0));
    }
    return out;
  }

  // Builds the expected text in the same form as the query: section 7 with "Pand:5" gives
  // "7:Pand:5".
  std::string at(std::int64_t section, std::string_view rest) {
    return std::to_string(section) + ":" + std::string(rest);
  }

  std::int64_t first_ = 0, second_ = 0, elsewhere_ = 0;
};

TEST_F(SectionAccountsTest, PlacingMovesTheAccountOutOfTheCompanysOtherSections) {
  ASSERT_TRUE(add_section_account(db(), {first_, std::string(kCompany), "4000", "Huur", 3}));
  ASSERT_TRUE(add_section_account(db(), {elsewhere_, "other", "4000"}));

  // The comparison with a list of exactly one row shows that the old placement is gone and not
  // merely joined by a new one. The same account number in the other company must stay where it
  // is.
  ASSERT_TRUE(add_section_account(db(), {second_, std::string(kCompany), "4000", "Pand", 5}));
  EXPECT_EQ(placed(kCompany, "4000"), std::vector<std::string>{at(second_, "Pand:5")});
  EXPECT_EQ(placed("other", "4000"), std::vector<std::string>{at(elsewhere_, "<null>:0")});
  const std::string rowid_sql =
      "SELECT rowid FROM annual_report_section_accounts WHERE section_id = ?1";
  // The helper returns the number in the first column, which here is the rowid itself and not a
  // count. The section holds a single row at this point, so the result is unambiguous.
  const std::int64_t rowid = count(rowid_sql, {second_});

  // Placed again where it stands without caption or position: both cleared,
  // the row kept.
  ASSERT_TRUE(add_section_account(db(), {second_, std::string(kCompany), "4000"}));
  EXPECT_EQ(placed(kCompany, "4000"), std::vector<std::string>{at(second_, "<null>:0")});
  EXPECT_EQ(count(rowid_sql, {second_}), rowid);
  // An empty caption that is given explicitly is stored as empty, unlike an omitted one, which is
  // stored as NULL.
  ASSERT_TRUE(add_section_account(db(), {first_, std::string(kCompany), "4000", ""}));
  EXPECT_EQ(placed(kCompany, "4000"), std::vector<std::string>{at(first_, ":0")});
}

TEST_F(SectionAccountsTest, RefusalsAndAccountIdsKeptAsSent) {
  struct Case {
    SectionAccountPlacement placement;
    DomainError::Kind kind;
    std::string display;
  };
  // A no-break space counts as blank too. A section of another company gets the same answer as an
  // id that does not exist, so the message does not reveal that it belongs to someone else.
  const std::vector<Case> cases = {
      {{first_, std::string(kCompany), "   "},
       DomainError::Kind::Validation,
       "Validation error: account_id is required"},
      {{first_, std::string(kCompany), "\u00a0\t"},
       DomainError::Kind::Validation,
       "Validation error: account_id is required"},
      {{elsewhere_, std::string(kCompany), "4000"},
       DomainError::Kind::NotFound,
       "Not found: AnnualReportSection with id '" + std::to_string(elsewhere_) + "'"},
      {{elsewhere_ + 100, std::string(kCompany), "4000"},
       DomainError::Kind::NotFound,
       "Not found: AnnualReportSection with id '" + std::to_string(elsewhere_ + 100) + "'"},
  };
  for (const Case& c : cases) {
    auto refused = add_section_account(db(), c.placement);
    ASSERT_FALSE(refused) << c.display;
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_EQ(refused.error().display(), c.display);
    // The bulk call has to refuse with the same wording as the single one, so every case runs
    // through both.
    auto bulk = bulk_map_section_accounts(db(), {c.placement});
    ASSERT_FALSE(bulk) << c.display;
    EXPECT_EQ(bulk.error().display(), c.display);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_section_accounts"), 0);

  // Blanks matter only for the check on emptiness; the id itself is stored untrimmed. " 4000 " and
  // "4000" are therefore two accounts, and placing the second does not move the first.
  ASSERT_TRUE(add_section_account(db(), {first_, std::string(kCompany), " 4000 "}));
  ASSERT_TRUE(add_section_account(db(), {second_, std::string(kCompany), "4000"}));
  EXPECT_EQ(placed(kCompany, " 4000 "), std::vector<std::string>{at(first_, "<null>:0")});
}

TEST_F(SectionAccountsTest, ListBySortOrderThenAccountBytes) {
  ASSERT_TRUE(
      bulk_map_section_accounts(db(), {{first_, std::string(kCompany), "9", "n", 1},
                                       {first_, std::string(kCompany), "10", std::nullopt, 1},
                                       {first_, std::string(kCompany), "Z", std::nullopt, 0},
                                       {elsewhere_, "other", "1"}}));
  auto listed = list_section_accounts(db(), kCompany, first_);
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const SectionAccount& m : *listed) order.push_back(m.account_id);
  // Position 0 puts "Z" first. The other two share position 1 and are compared as text, where "10"
  // comes before "9"; a numeric comparison would turn them round.
  EXPECT_EQ(order, (std::vector<std::string>{"Z", "10", "9"}));
  EXPECT_FALSE((*listed)[1].sub_label.has_value());
  EXPECT_EQ((*listed)[2].sub_label, "n");
  EXPECT_EQ((*listed)[0].company_id, kCompany);
  // Another company's section lists nothing, as does no section.
  EXPECT_TRUE(list_section_accounts(db(), kCompany, elsewhere_)->empty());
  EXPECT_TRUE(list_section_accounts(db(), kCompany, elsewhere_ + 100)->empty());
}

TEST_F(SectionAccountsTest, BulkLaterItemDecidesAndAFailureUndoesEveryItem) {
  auto empty = bulk_map_section_accounts(db(), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);

  auto twice = bulk_map_section_accounts(db(), {{first_, std::string(kCompany), "4000"},
                                                {second_, std::string(kCompany), "4000", "x"}});
  ASSERT_TRUE(twice);
  // Counts the items handled, not the rows left: both items name the same account, and only the
  // later placement remains.
  EXPECT_EQ(*twice, 2);
  EXPECT_EQ(placed(kCompany, "4000"), std::vector<std::string>{at(second_, "x:0")});

  // The third item's section is missing: the first two leave no trace.
  auto failed = bulk_map_section_accounts(db(), {{first_, std::string(kCompany), "4000"},
                                                 {first_, std::string(kCompany), "4100"},
                                                 {elsewhere_, std::string(kCompany), "4200"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DomainError::Kind::NotFound);
  // The first item had asked to move this account to the other section, so finding it unchanged,
  // caption included, shows that the move was undone as well.
  EXPECT_EQ(placed(kCompany, "4000"), std::vector<std::string>{at(second_, "x:0")});
  EXPECT_TRUE(placed(kCompany, "4100").empty());

  // A blank id anywhere is refused before any section is looked up.
  auto blank = bulk_map_section_accounts(db(), {{elsewhere_ + 100, std::string(kCompany), "1"},
                                                {first_, std::string(kCompany), "2"},
                                                {first_, std::string(kCompany), " "}});
  ASSERT_FALSE(blank);
  // The first item names a section that does not exist. Handling the items one by one would have
  // reported that first, with a different message.
  EXPECT_EQ(blank.error().display(), "Validation error: account_id is required");

  // An item's own company: its section is looked up and written there.
  ASSERT_TRUE(bulk_map_section_accounts(db(), {{elsewhere_, "other", "4000"}}));
  EXPECT_EQ(placed("other", "4000"), std::vector<std::string>{at(elsewhere_, "<null>:0")});
  EXPECT_EQ(placed(kCompany, "4000"), std::vector<std::string>{at(second_, "x:0")});
}

TEST_F(SectionAccountsTest, DeleteOnceThenNotFound) {
  ASSERT_TRUE(add_section_account(db(), {first_, std::string(kCompany), "4000"}));
  // The wrong company is refused, and the successful removal after it shows that the row was left
  // in place.
  EXPECT_FALSE(delete_section_account(db(), "other", first_, "4000"));
  ASSERT_TRUE(delete_section_account(db(), kCompany, first_, "4000"));
  auto again = delete_section_account(db(), kCompany, first_, "4000");
  ASSERT_FALSE(again);
  // A placement has no id of its own in the message; it is named by section and account, joined by
  // a slash.
  EXPECT_EQ(again.error().display(),
            "Not found: AnnualReportSectionAccount with id '" + std::to_string(first_) + "/4000'");
}

}  // namespace
}  // namespace tallvane::annual_report
