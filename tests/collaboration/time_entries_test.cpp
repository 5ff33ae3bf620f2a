// Time entries against a fresh database: what a creation refuses and what it
// stores (a date must be a real "%Y-%m-%d" date, none means today), the list
// with its filters, order, limit and who recorded it, the summary per action
// and the deletion within the company only.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collaboration/time_entries.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::collaboration {
namespace {

using tallvane::testing::date;

// Creates, lists, sums up and deletes entries for bakkerij, while fietsen holds entries that would
// show in the results if a company condition were dropped. The current date is an argument, fixed
// at 2026-12-18, so the default date can be predicted. Most tests write through add(), which uses
// create_time_entry, so what they list and sum has passed the creation checks. The test of the
// list's limit inserts its rows with SQL instead.
class TimeEntriesTest : public tallvane::testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("bakkerij", "Bakkerij De Korenschoof BV");
    add_company("fietsen", "Fietsenmakerij Van Dam");
  }
  // Always passes a day, so the fixed current date has no effect on these entries. A refusal marks
  // the test as failed and gives 0 as the id.
  std::int64_t add(std::string company, std::string action, std::int64_t minutes, std::string day,
                   std::optional<std::string> user = std::nullopt) {
    auto made = create_time_entry(db(), company, user, {action, minutes, std::nullopt, day},
                                  date("2026-12-18"));
    EXPECT_TRUE(made) << (made ? "" : made.error().display());
    return made ? made->id : 0;
  }
};

TEST_F(TimeEntriesTest, CreationRefusesInStepOrderAndStoresTheTrimmedActionAndTheDate) {
  // The action is checked before the minutes: a blank action with -1 minutes reports the action. 0
  // and 1440 minutes are both accepted, 1441 is not. Only an absent date becomes today; an empty
  // one is refused, as are 2026-2-3 without its zeros, 30 February and a date with text after it.
  const struct {
    std::string action;
    std::int64_t minutes;
    std::optional<std::string> entry_date;
    std::string error;   // empty: stored
    std::string stored;  // action|minutes|entry_date
  } cases[] = {
      {"   ", 10, std::nullopt, "Validation error: error.time_entry.action_required", ""},
      {" ", -1, std::nullopt, "Validation error: error.time_entry.action_required", ""},
      {"intake", -1, std::nullopt, "Validation error: error.time_entry.negative_minutes", ""},
      {"intake", 1441, std::nullopt, "Validation error: error.time_entry.over_24h", ""},
      {"intake", 30, "", "Validation error: error.time_entry.invalid_date|entry_date=", ""},
      {"intake", 30, "2026-2-3",
       "Validation error: error.time_entry.invalid_date|entry_date=2026-2-3", ""},
      {"intake", 30, "2026-02-30",
       "Validation error: error.time_entry.invalid_date|entry_date=2026-02-30", ""},
      {"intake", 30, "18-12-2026",
       "Validation error: error.time_entry.invalid_date|entry_date=18-12-2026", ""},
      {"intake", 30, "2026-12-01x",
       "Validation error: error.time_entry.invalid_date|entry_date=2026-12-01x", ""},
      {"\t intake \n", 0, "2026-11-30", "", "intake|0|2026-11-30"},
      {"klantgesprek", 1440, std::nullopt, "", "klantgesprek|1440|2026-12-18"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so entries stored by other cases do not disturb the check that a
    // refusal adds nothing.
    const std::int64_t before = count("SELECT COUNT(*) FROM time_entries");
    auto made =
        create_time_entry(db(), "bakkerij", std::nullopt,
                          {c.action, c.minutes, "notitie", c.entry_date}, date("2026-12-18"));
    if (!c.error.empty()) {
      ASSERT_FALSE(made) << c.action;
      EXPECT_EQ(made.error().display(), c.error);
      EXPECT_EQ(count("SELECT COUNT(*) FROM time_entries"), before);
      continue;
    }
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->action + "|" + std::to_string(made->minutes) + "|" + made->entry_date,
              c.stored);
    // Reads the row back, because the returned entry alone would not show that the trimmed action
    // and the filled-in date reached the table.
    EXPECT_EQ(text("SELECT action || '|' || minutes || '|' || entry_date || '|' || note || '|' || "
                   "company_id FROM time_entries WHERE id = ?1",
                   {made->id}),
              c.stored + "|notitie|bakkerij");
  }
}

TEST_F(TimeEntriesTest, AnUnknownCompanyIsRefusedByTheTableAndNothingIsStored) {
  auto made =
      create_time_entry(db(), "nergens", std::nullopt, {"intake", 5, {}, {}}, date("2026-12-18"));
  ASSERT_FALSE(made);
  // Only part of the message is compared, so the wording around it may change.
  EXPECT_NE(made.error().display().find("does not reference an existing company"),
            std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM time_entries"), 0);
}

TEST_F(TimeEntriesTest, TheListFiltersOrdersLimitsAndNamesWhoRecordedEachEntry) {
  // Bert has an empty display name, and "weg" below is given no row here at all; together with an
  // entry without a user these are the ways a name can turn out.
  exec(
      "INSERT INTO users (id, username, display_name, password_hash, role) VALUES "
      "('u1', 'anna', 'Anna de Vries', 'x', 'Boekhouder'), ('u2', 'bert', '', 'x', 'Boekhouder')");
  const std::int64_t a = add("bakkerij", "intake", 60, "2026-11-02", "u1");
  const std::int64_t b = add("bakkerij", "boekingen", 45, "2026-11-20", "u2");
  const std::int64_t c = add("bakkerij", "boekingen", 15, "2026-11-20", "weg");
  const std::int64_t d = add("bakkerij", "controle", 30, "2026-12-01");
  add("fietsen", "intake", 999, "2026-11-10");

  // Checks on each call that total_minutes is the sum of the entries returned, so it follows the
  // filter and the limit.
  auto ids = [&](const TimeEntryFilter& f) {
    auto list = list_time_entries(db(), "bakkerij", f);
    EXPECT_TRUE(list);
    std::vector<std::int64_t> out;
    std::int64_t sum = 0;
    for (const auto& e : list->items) {
      out.push_back(e.id);
      sum += e.minutes;
    }
    EXPECT_EQ(list->total_minutes, sum);
    return out;
  };
  // Both date bounds include their own day, and on the same day the later id comes first, so c
  // precedes b. An empty lower bound leaves out nothing, but an empty action matches no entry.
  // Limits of 0 and -5 are raised to 1, and 5000 simply gives all four.
  const struct {
    TimeEntryFilter filter;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {{}, {d, c, b, a}},
      {{"2026-11-20", std::nullopt, std::nullopt, std::nullopt}, {d, c, b}},
      {{"", "2026-11-20", std::nullopt, std::nullopt}, {c, b, a}},
      {{std::nullopt, std::nullopt, "boekingen", std::nullopt}, {c, b}},
      {{std::nullopt, std::nullopt, "", std::nullopt}, {}},
      {{std::nullopt, std::nullopt, std::nullopt, 0}, {d}},
      {{std::nullopt, std::nullopt, std::nullopt, -5}, {d}},
      {{std::nullopt, std::nullopt, std::nullopt, 2}, {d, c}},
      {{std::nullopt, std::nullopt, std::nullopt, 5000}, {d, c, b, a}},
  };
  for (const auto& k : cases) EXPECT_EQ(ids(k.filter), k.ids);

  auto list = list_time_entries(db(), "bakkerij", {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), 4U);
  EXPECT_EQ(list->total_minutes, 150);
  // The display name (an empty one shown empty), else the removed user's id,
  // else none.
  EXPECT_EQ(list->items[3].user_name, "Anna de Vries");
  EXPECT_EQ(list->items[2].user_name, "");
  EXPECT_EQ(list->items[1].user_name, "weg");
  EXPECT_EQ(list->items[0].user_id, std::nullopt);
  EXPECT_EQ(list->items[0].user_name, std::nullopt);
}

TEST_F(TimeEntriesTest, TheListAnswersAtMostAThousandAndByDefaultAHundred) {
  // One more entry than the cap, each of one minute, so the number of entries and the sum of
  // minutes both show where the list was cut.
  for (int i = 0; i < 1001; ++i) {
    exec(
        "INSERT INTO time_entries (company_id, action, minutes, entry_date) "
        "VALUES ('bakkerij', 'overig', 1, '2026-10-01')");
  }
  auto all = list_time_entries(db(), "bakkerij", {std::nullopt, std::nullopt, std::nullopt, 5000});
  auto some = list_time_entries(db(), "bakkerij", {});
  ASSERT_TRUE(all && some);
  EXPECT_EQ(all->items.size(), 1000U);
  // The sum covers the 1000 entries returned, not the 1001 stored.
  EXPECT_EQ(all->total_minutes, 1000);
  EXPECT_EQ(some->items.size(), 100U);
}

TEST_F(TimeEntriesTest, TheSummaryAddsMinutesPerActionWithinTheBounds) {
  add("bakkerij", "boekingen", 45, "2026-11-20");
  add("bakkerij", "boekingen", 15, "2026-11-21");
  add("bakkerij", "intake", 50, "2026-11-02");
  add("bakkerij", "controle", 5, "2026-12-01");
  add("fietsen", "intake", 999, "2026-11-10");
  auto all = summarize_time_entries(db(), "bakkerij", std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total_minutes, 115);
  ASSERT_EQ(all->by_action.size(), 3U);
  // The actions come by descending minutes, 45 + 15 = 60, then 50, then 5; by name, controle would
  // come before intake.
  EXPECT_EQ(all->by_action[0].action, "boekingen");
  EXPECT_EQ(all->by_action[0].minutes, 60);
  EXPECT_EQ(all->by_action[0].entries, 2);
  EXPECT_EQ(all->by_action[1].action, "intake");
  EXPECT_EQ(all->by_action[2].action, "controle");
  // Starting on the 3rd leaves out the intake of 2 November, and ending on the 30th leaves out the
  // entry of 1 December.
  auto november = summarize_time_entries(db(), "bakkerij", "2026-11-03", "2026-11-30");
  ASSERT_TRUE(november);
  EXPECT_EQ(november->total_minutes, 60);
  ASSERT_EQ(november->by_action.size(), 1U);
  // An unknown company gives an empty summary, whereas creating an entry for it is an error.
  auto none = summarize_time_entries(db(), "nergens", std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->by_action.empty());
  EXPECT_EQ(none->total_minutes, 0);
}

TEST_F(TimeEntriesTest, DeletionWorksOnceAndOnlyWithinTheCompany) {
  const std::int64_t own = add("bakkerij", "intake", 10, "2026-11-02");
  const std::int64_t other = add("fietsen", "intake", 20, "2026-11-02");
  EXPECT_TRUE(delete_time_entry(db(), "bakkerij", own));
  // A second deletion is not taken as success: the row is gone, so it answers not found.
  auto again = delete_time_entry(db(), "bakkerij", own);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Not found: TimeEntry with id '" + std::to_string(own) + "'");
  auto foreign = delete_time_entry(db(), "bakkerij", other);
  ASSERT_FALSE(foreign);
  // The refusal alone would not prove that the other company's entry was left in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM time_entries WHERE id = ?1", {other}), 1);
}

}  // namespace
}  // namespace tallvane::collaboration
