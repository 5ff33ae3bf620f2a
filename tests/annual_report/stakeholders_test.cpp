// The stakeholder register and the profit shares per year, each against a
// fresh database: defaults, the refusals in their order, the list orders,
// update merging and its races, the company a row belongs to, and the
// cascade of a stakeholder's delete into its profit shares.
#include "annual_report/stakeholders.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "annual_report/profit_shares.hpp"
#include "support/ledger_fixture.hpp"
#include "support/write_lock_race.hpp"

namespace tallvane::annual_report {
namespace {

using storage::DomainError;
using testing::kCompany;

// Tests stakeholders and their yearly profit shares together, since a share row belongs to a
// stakeholder and goes when it goes. The fixture adds a second company before each test, so tests
// can try ids and rows across that border. Rows are made through make and upsert, and results are
// read through the list functions or by direct counts. Refusal tests also look at what is left
// behind, such as stored rows or a transaction still open. The race test takes two further
// connections from the pool.
constexpr std::string_view kAllRoles =
    "owner, partner, limited_partner, managing_partner, shareholder, board_member, member";

class StakeholdersTest : public testing::LedgerDbTest {
 protected:
  // gtest calls just the overriding SetUp, so the base one must be called here, and before
  // add_company, which works on what it prepared.
  void SetUp() override {
    LedgerDbTest::SetUp();
    add_company("other", "Andere BV");
  }

  // Without a sort_order the field stays empty and create fills in 0. A refused create is
  // reported, and the test goes on with an empty id.
  std::string make(std::string name, std::optional<std::int64_t> sort_order = std::nullopt,
                   std::string_view company = kCompany) {
    NewStakeholder s;
    s.name = std::move(name);
    s.sort_order = sort_order;
    auto id = create_stakeholder(db(), company, s);
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id.value_or("");
  }

  // Searches the list of kCompany, so a row of the other company counts as missing. A failed list
  // is taken as empty and ends in the same ADD_FAILURE; the caller then gets a default
  // Stakeholder, so its own comparisons still run.
  Stakeholder stored(const std::string& id) {
    auto list = list_stakeholders(db(), kCompany);
    EXPECT_TRUE(list);
    for (const Stakeholder& s : list.value_or(std::vector<Stakeholder>{}))
      if (s.id == id) return s;
    ADD_FAILURE() << "no stakeholder " << id;
    return {};
  }

  // Does not filter on company, so a share row left behind is counted whichever company it was
  // stored under.
  std::int64_t profit_shares_of(const std::string& stakeholder) {
    return count("SELECT COUNT(*) FROM partner_profit_shares WHERE stakeholder_id = ?1",
                 {stakeholder});
  }

  // Sends neither amount nor notes. For a stakeholder and year that already have a row, this
  // resets both instead of keeping them.
  std::int64_t upsert(const std::string& stakeholder, std::int32_t year, std::string share,
                      std::string_view company = kCompany) {
    auto id = upsert_profit_share(
        db(), company,
        {.stakeholder_id = stakeholder, .fiscal_year = year, .share_pct = std::move(share)});
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id.value_or(0);
  }
};

TEST(StakeholderRoleTest, OnlyTheSevenKeysExactly) {
  for (std::string_view key : STAKEHOLDER_ROLES) EXPECT_TRUE(validate_stakeholder_role(key)) << key;
  // Near misses in case, blanks and plural, plus the Dutch word "vennoot": keys are matched
  // exactly and not translated.
  for (std::string_view wrong : {"Partner", "partner ", " owner", "", "partners", "vennoot"}) {
    auto refused = validate_stakeholder_role(wrong);
    ASSERT_FALSE(refused) << wrong;
    EXPECT_EQ(refused.error().kind, DomainError::Kind::Validation);
    EXPECT_EQ(refused.error().message,
              fmt::format("Invalid stakeholder role '{}' (must be one of: {})", wrong, kAllRoles));
  }
}

TEST_F(StakeholdersTest, CreateWithOnlyANameStoresTheDefaultsAndTheNameUntrimmed) {
  const std::string id = make(" Jan de Vries ");
  // The text form of a UUID is 8-4-4-4-12 hex digits with four hyphens, 36 characters. Index 14 (8
  // + 1 + 4 + 1) opens the third group and holds the version, here 4 for a random one.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  const Stakeholder s = stored(id);
  EXPECT_EQ(s.company_id, kCompany);
  EXPECT_EQ(s.name, " Jan de Vries ");
  EXPECT_EQ(s.role, "partner");
  // Percentages are kept as text, so the comparison is exact: "100" or "100.0" would fail although
  // the number is the same.
  EXPECT_EQ(s.share_pct, "100.00");
  EXPECT_EQ(s.interest_rate_pct, std::optional<std::string>("0"));
  EXPECT_EQ(s.capital_account_id, std::nullopt);
  EXPECT_EQ(s.current_account_id, std::nullopt);
  EXPECT_EQ(s.sort_order, 0);
  // C++ does not fix which of the two calls runs first, which does not matter here because the ids
  // are just compared for being different.
  EXPECT_NE(make("Jan de Vries"), make("Jan de Vries"));  // names need not be unique
}

TEST_F(StakeholdersTest, CreateRefusesInOrderNameRoleShareInterestAndStoresNothing) {
  struct Case {
    NewStakeholder in;
    std::string message;
  };
  // The first three inputs also carry a mistake that a later check would report, so the message
  // shows which check ran first: name, then role, then share, then interest. A decimal comma is
  // refused, and so is an empty interest text, although leaving the interest out is accepted.
  const Case cases[] = {
      {{.name = " \t\u00a0", .role = "nobody", .share_pct = "x"},
       "error.annual_report.name_required"},
      {{.name = "A", .role = "Partner", .share_pct = "x"},
       fmt::format("Invalid stakeholder role 'Partner' (must be one of: {})", kAllRoles)},
      {{.name = "A", .share_pct = "vijftig", .interest_rate_pct = "x"},
       "Invalid decimal for 'share_pct': vijftig"},
      {{.name = "A", .share_pct = "50,5"}, "Invalid decimal for 'share_pct': 50,5"},
      {{.name = "A", .interest_rate_pct = ""}, "Invalid decimal for 'interest_rate_pct': "},
  };
  for (const Case& c : cases) {
    auto refused = create_stakeholder(db(), kCompany, c.in);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().kind, DomainError::Kind::Validation);
    EXPECT_EQ(refused.error().message, c.message);
  }
  // Has to be counted before the valid create below, while the table should still be empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stakeholders"), 0);
  // No range applies, and texts stay as sent.
  auto id = create_stakeholder(db(), kCompany,
                               {.name = "B", .share_pct = "-10", .interest_rate_pct = "150.0"});
  // Stops here on failure, because the lines below dereference id.
  ASSERT_TRUE(id);
  EXPECT_EQ(stored(*id).share_pct, "-10");
  EXPECT_EQ(stored(*id).interest_rate_pct, std::optional<std::string>("150.0"));
  // A company that does not exist is refused by the table.
  EXPECT_FALSE(create_stakeholder(db(), "nowhere", {.name = "C"}));
}

TEST_F(StakeholdersTest, ListOrdersBySortOrderThenNameBytewiseAndKeepsCompaniesApart) {
  // Made in a different order than expected, so insertion order cannot pass. "Z" comes first
  // through its sort_order 0; the three rows at 1 then follow by byte value: A is 65, a is 97, b
  // is 98.
  make("b", 1);
  make("A", 1);
  make("Z", 0);
  make("a", 1);
  make("Elders", 0, "other");
  auto list = list_stakeholders(db(), kCompany);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const Stakeholder& s : *list) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "A", "a", "b"}));
  // Listing for an unknown company succeeds with an empty list, whereas creating for one is
  // refused.
  auto none = list_stakeholders(db(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StakeholdersTest, UpdateKeepsWhatTheChangesLeaveOutAndChecksOnlyWhatIsGiven) {
  // Sets values that differ from the create defaults, so a field reset to its default by the empty
  // update would show up. The account id's leading zero must survive as well.
  auto id = create_stakeholder(db(), kCompany,
                               {.name = "Jan",
                                .role = "shareholder",
                                .share_pct = "60",
                                .capital_account_id = "0600",
                                .sort_order = 3});
  ASSERT_TRUE(id);
  // Nothing given: the row is written back as it was.
  ASSERT_TRUE(update_stakeholder(db(), kCompany, *id, {}));
  Stakeholder s = stored(*id);
  EXPECT_EQ(s.name, "Jan");
  EXPECT_EQ(s.role, "shareholder");
  EXPECT_EQ(s.share_pct, "60");
  EXPECT_EQ(s.capital_account_id, std::optional<std::string>("0600"));
  EXPECT_EQ(s.sort_order, 3);

  // An empty current_account_id counts as given: it is stored as an empty text, not turned into an
  // absent value. The capital account is left out and has to stay "0600".
  ASSERT_TRUE(update_stakeholder(
      db(), kCompany, *id,
      {.share_pct = "40.0", .current_account_id = "", .interest_rate_pct = "5", .sort_order = -1}));
  s = stored(*id);
  EXPECT_EQ(s.share_pct, "40.0");
  EXPECT_EQ(s.current_account_id, std::optional<std::string>(""));
  EXPECT_EQ(s.interest_rate_pct, std::optional<std::string>("5"));
  EXPECT_EQ(s.sort_order, -1);
  EXPECT_EQ(s.capital_account_id, std::optional<std::string>("0600"));

  struct Case {
    StakeholderChanges changes;
    std::string message;
  };
  // Each case gives a single field, which is enough to refuse the whole update. "1e" is an
  // exponent without digits and does not pass as a decimal.
  const Case refusals[] = {
      {{.name = "  "}, "error.annual_report.name_required"},
      {{.role = "owner "},
       fmt::format("Invalid stakeholder role 'owner ' (must be one of: {})", kAllRoles)},
      {{.share_pct = "1e"}, "Invalid decimal for 'share_pct': 1e"},
      {{.interest_rate_pct = "abc"}, "Invalid decimal for 'interest_rate_pct': abc"},
  };
  for (const Case& c : refusals) {
    auto refused = update_stakeholder(db(), kCompany, *id, c.changes);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
    // The same connection serves the next case, so a transaction left open by a refusal would
    // carry over into it.
    EXPECT_FALSE(db().in_transaction());
  }
  // Still the value of the last accepted update, so none of the refused ones reached this column.
  EXPECT_EQ(stored(*id).share_pct, "40.0");
}

TEST_F(StakeholdersTest, UpdateAndDeleteOfAnIdTheCompanyDoesNotHaveAreNotFound) {
  const std::string theirs = make("Elders", 0, "other");
  // An id that exists under another company and one that exists nowhere must give the same answer,
  // so the caller cannot tell them apart.
  for (const std::string& id : {theirs, std::string("no-such-id")}) {
    // The role is invalid too, yet NotFound is expected: the row is looked up before the given
    // fields are checked.
    auto updated = update_stakeholder(db(), kCompany, id, {.role = "nobody"});
    ASSERT_FALSE(updated) << id;
    EXPECT_EQ(updated.error().kind, DomainError::Kind::NotFound);
    EXPECT_EQ(updated.error().entity, "Stakeholder");
    EXPECT_EQ(updated.error().id, id);
    auto deleted = delete_stakeholder(db(), kCompany, id);
    ASSERT_FALSE(deleted) << id;
    EXPECT_EQ(deleted.error().kind, DomainError::Kind::NotFound);
  }
  // The name is part of the condition, so the count of 1 shows that the other company's row was
  // neither deleted nor renamed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stakeholders WHERE id = ?1 AND name = 'Elders'", {theirs}),
            1);
  const std::string mine = make("Jan");
  EXPECT_TRUE(delete_stakeholder(db(), kCompany, mine));
  EXPECT_FALSE(delete_stakeholder(db(), kCompany, mine));
}

// Another connection changes or deletes the stakeholder while the update
// waits for the write lock: the update works on what that change left.
TEST_F(StakeholdersTest, UpdateReadsAndWritesInOneTransaction) {
  struct Case {
    std::string name;
    std::string concurrent;  // run on the other connection, ?1 the id
    bool found;
  };
  const Case cases[] = {
      {"renamed", "UPDATE stakeholders SET name = 'Jan Jr' WHERE id = ?1", true},
      {"deleted", "DELETE FROM stakeholders WHERE id = ?1", false},
  };
  for (const Case& c : cases) {
    const std::string id = make("Jan");
    // Two separate connections are needed: one holds the write lock while the other waits for it.
    auto writer = pool()->acquire();
    auto updater = pool()->acquire();
    ASSERT_TRUE(writer && updater);
    // Immediate takes the write lock at the start instead of at the first write, so the lock is
    // held before the updater starts.
    auto tx = storage::Tx::begin(**writer, storage::Tx::Mode::Immediate);
    ASSERT_TRUE(tx);
    // Not committed yet, so the updater can see this change after the commit in the second
    // callback below.
    ASSERT_TRUE((*writer)->execute(c.concurrent, {id}));
    // Declared outside the callback, which assigns it by reference, so the outcome can be checked
    // once both sides are done.
    storage::Result<void> result;
    testing::run_behind_write_lock(
        **updater,
        [&](storage::Connection& conn) {
          // Gives the share alone, so the name must come from the stored row. An update that read
          // the row before getting the lock would write "Jan" back over "Jan Jr".
          result = update_stakeholder(conn, kCompany, id, {.share_pct = "25"});
        },
        [&] { ASSERT_TRUE(tx->commit()); }, c.name);
    if (c.found) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(stored(id).name, "Jan Jr");
      EXPECT_EQ(stored(id).share_pct, "25");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, DomainError::Kind::NotFound);
      // The update must not bring the deleted row back by writing out what it had read earlier.
      EXPECT_EQ(count("SELECT COUNT(*) FROM stakeholders WHERE id = ?1", {id}), 0);
    }
  }
}

TEST_F(StakeholdersTest, ProfitShareUpsertKeepsOneRowPerYearAndItsId) {
  const std::string jan = make("Jan");
  const std::int64_t first = upsert(jan, 2025, "60");
  auto again = upsert_profit_share(db(), kCompany,
                                   {.stakeholder_id = jan,
                                    .fiscal_year = 2025,
                                    .share_pct = "55.50",
                                    .fixed_interest_amount = "-100",
                                    .notes = "herzien"});
  ASSERT_TRUE(again);
  // The second call must change the existing row in place: deleting and inserting again would give
  // it another id.
  EXPECT_EQ(*again, first);
  auto year = list_profit_shares(db(), kCompany, 2025);
  ASSERT_TRUE(year);
  ASSERT_EQ(year->size(), 1u);
  EXPECT_EQ((*year)[0].share_pct, "55.50");
  EXPECT_EQ((*year)[0].fixed_interest_amount, "-100");
  EXPECT_EQ((*year)[0].notes, std::optional<std::string>("herzien"));
  EXPECT_EQ((*year)[0].company_id, kCompany);
  // Leaving the amount and notes out replaces them with "0" and NULL.
  EXPECT_EQ(upsert(jan, 2025, "50"), first);
  // Lists again because year still holds the rows read before the last upsert.
  year = list_profit_shares(db(), kCompany, 2025);
  ASSERT_TRUE(year && year->size() == 1u);
  EXPECT_EQ((*year)[0].fixed_interest_amount, "0");
  EXPECT_EQ((*year)[0].notes, std::nullopt);
  // The year is part of the key, so 2026 gets a row of its own beside the one for 2025.
  EXPECT_NE(upsert(jan, 2026, "50"), first);
}

TEST_F(StakeholdersTest, ProfitShareListOrdersNewestYearFirstThenStakeholderId) {
  // Inserted with SQL because create_stakeholder generates ids, and the expected order needs known
  // ones. "b2" is inserted ahead of "a1" so that insertion order differs from id order.
  exec(
      "INSERT INTO stakeholders (id, company_id, name) VALUES ('b2', 'default', 'B'), "
      "('a1', 'default', 'A'), ('c3', 'other', 'C')");
  upsert("b2", 2023, "50");
  upsert("a1", 2023, "50");
  upsert("b2", 2024, "40");
  upsert("a1", 2024, "60");
  // Would appear as "2024/c3" after "2024/b2" if the list did not keep to one company.
  upsert("c3", 2024, "100", "other");
  // Leaving the year out lists every year; a year without rows, as 2022 below, gives an empty list
  // and no error.
  auto all = list_profit_shares(db(), kCompany);
  ASSERT_TRUE(all);
  std::vector<std::string> order;
  for (const ProfitShareRow& r : *all)
    order.push_back(fmt::format("{}/{}", r.fiscal_year, r.stakeholder_id));
  EXPECT_EQ(order, (std::vector<std::string>{"2024/a1", "2024/b2", "2023/a1", "2023/b2"}));
  auto y2023 = list_profit_shares(db(), kCompany, 2023);
  ASSERT_TRUE(y2023);
  EXPECT_EQ(y2023->size(), 2u);
  auto none = list_profit_shares(db(), kCompany, 2022);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StakeholdersTest, ProfitShareRefusalsComeInOrderAndStoreNothing) {
  const std::string jan = make("Jan");
  const std::string theirs = make("Elders", 0, "other");
  struct Case {
    ProfitShareInput in;
    DomainError::Kind kind;
    std::string message;
  };
  // Fixes the order: blank id, share, amount, then whether the stakeholder exists. The fourth case
  // has an unknown stakeholder and a bad amount and expects the amount's message, so the lookup
  // comes after the number checks. The last two show that an unknown stakeholder and another
  // company's are refused alike.
  const Case cases[] = {
      {{.stakeholder_id = "  ", .fiscal_year = 2025, .share_pct = "x"},
       DomainError::Kind::Validation,
       "stakeholder_id is verplicht"},
      {{.stakeholder_id = jan, .fiscal_year = 2025, .share_pct = "50,5"},
       DomainError::Kind::Validation,
       "share_pct '50,5' is geen geldig getal"},
      {{.stakeholder_id = jan, .fiscal_year = 2025, .share_pct = ""},
       DomainError::Kind::Validation,
       "share_pct '' is geen geldig getal"},
      {{.stakeholder_id = "nobody",
        .fiscal_year = 2025,
        .share_pct = "50",
        .fixed_interest_amount = "tien"},
       DomainError::Kind::Validation,
       "fixed_interest_amount 'tien' is geen geldig getal"},
      {{.stakeholder_id = "nobody", .fiscal_year = 2025, .share_pct = "50"},
       DomainError::Kind::NotFound,
       ""},
      {{.stakeholder_id = theirs, .fiscal_year = 2025, .share_pct = "50"},
       DomainError::Kind::NotFound,
       ""},
  };
  for (const Case& c : cases) {
    auto refused = upsert_profit_share(db(), kCompany, c.in);
    ASSERT_FALSE(refused) << c.in.stakeholder_id;
    EXPECT_EQ(refused.error().kind, c.kind) << c.in.stakeholder_id;
    // The two kinds carry different details: Validation a message, NotFound the entity and the id
    // exactly as sent.
    if (c.kind == DomainError::Kind::Validation) {
      EXPECT_EQ(refused.error().message, c.message);
    } else {
      EXPECT_EQ(refused.error().entity, "Stakeholder");
      EXPECT_EQ(refused.error().id, c.in.stakeholder_id);
    }
    EXPECT_FALSE(db().in_transaction());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM partner_profit_shares"), 0);
}

TEST_F(StakeholdersTest, DeletingAStakeholderDropsItsProfitSharesOfEveryYearOnly) {
  const std::string jan = make("Jan");
  const std::string piet = make("Piet");
  const std::string theirs = make("Elders", 0, "other");
  // Jan has two years and shares 2025 with Piet, so a delete that missed a year, or that went by
  // year instead of by stakeholder, would change one of the counts below.
  upsert(jan, 2024, "50");
  upsert(jan, 2025, "60");
  upsert(piet, 2025, "40");
  upsert(theirs, 2025, "100", "other");

  // Another company can reach neither the stakeholder nor, through it, the rows.
  EXPECT_FALSE(delete_stakeholder(db(), "other", jan));
  EXPECT_EQ(profit_shares_of(jan), 2);
  ASSERT_TRUE(delete_stakeholder(db(), "other", theirs));
  EXPECT_EQ(profit_shares_of(theirs), 0);
  // Jan's two rows and Piet's one: deleting the other company's stakeholder took none of them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM partner_profit_shares WHERE company_id = 'default'"), 3);

  ASSERT_TRUE(delete_stakeholder(db(), kCompany, jan));
  EXPECT_EQ(profit_shares_of(jan), 0);
  EXPECT_EQ(profit_shares_of(piet), 1);
}

TEST_F(StakeholdersTest, ProfitShareDeleteTakesOnlyTheCompanysOwnRowOnce) {
  const std::string jan = make("Jan");
  const std::string theirs = make("Elders", 0, "other");
  const std::int64_t mine = upsert(jan, 2025, "50");
  const std::int64_t other = upsert(theirs, 2025, "100", "other");
  // The id is real but belongs to the other company. It is answered as NotFound, with the number
  // given back as text, and the count below shows that the row is still there.
  auto refused = delete_profit_share(db(), kCompany, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DomainError::Kind::NotFound);
  EXPECT_EQ(refused.error().entity, "ProfitShare");
  EXPECT_EQ(refused.error().id, std::to_string(other));
  EXPECT_EQ(profit_shares_of(theirs), 1);
  EXPECT_TRUE(delete_profit_share(db(), kCompany, mine));
  // The second delete finds no row and is refused, so repeating a delete does not count as
  // success.
  EXPECT_FALSE(delete_profit_share(db(), kCompany, mine));
  // A new row of the same key gets a new, higher id.
  EXPECT_GT(upsert(jan, 2025, "50"), mine);
}

}  // namespace
}  // namespace tallvane::annual_report
