// Question threads against a fresh database: the author role per company, the
// body's trimming and byte limit, a thread posted, resolved and reopened by
// post, the refusals that leave both tables as they were, and the thread
// list's filters, booking columns, counts and cap.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "collaboration/threads.hpp"
#include "storage/seed_permissions.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::collaboration {
namespace {

using testing::kCompany;

// Posts, resolves and reads question threads, mostly on the fixture's first booking, and compares
// the answers with the two tables behind them: one row per message, and one row per thread with
// its state. Callers pass a user and never a role; the role follows from the user's groups in the
// company, so SetUp has to seed the groups before it adds users. Each instant is passed in, which
// makes the stored times predictable. For refused calls the tests compare a full text copy of both
// tables taken before and after.
core::Timestamp threads_test_instant(std::string_view text) {
  auto t = core::Timestamp::parse_rfc3339(text);
  // A function that returns a value cannot use ASSERT, so a text that does not parse marks the
  // test as failed and the caller goes on with a default instant.
  EXPECT_TRUE(t) << text;
  return t.value_or(core::Timestamp{});
}

// Company b starts without members. Both standing users belong to default only, so in b even
// boekhouder counts as a client.
class QuestionThreadsTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this check the
    // set-up would go on with a half-prepared database.
    if (HasFatalFailure()) return;
    add_company("b", "Bouwcentrum Noord BV");
    // The built-in groups of every company, as start-up seeds them.
    auto seeded = storage::seed_permissions(db());
    // Without the seeded groups add_user would find no group to link its users to.
    ASSERT_TRUE(seeded) << seeded.error().display();
    add_user("klant", "Karin Klant", {{"default", "Klant"}});
    add_user("boekhouder", "Bram Boekhouder", {{"default", "Boekhouder"}});
  }

  // Gives each user the same role column, 'Boekhouder', klant included. A client role in the tests
  // can therefore come only from the groups, not from that column.
  void add_user(const std::string& id, const std::string& name,
                const std::vector<std::pair<std::string, std::string>>& groups) {
    exec(
        "INSERT INTO users (id, username, password_hash, display_name, role, active) "
        "VALUES (?1, ?1, 'x', ?2, 'Boekhouder', 1)",
        {id, name});
    for (const auto& [company, group] : groups) {
      exec(
          "INSERT INTO user_groups (company_id, user_id, group_id) "
          "SELECT ?1, ?2, id FROM groups WHERE company_id = ?1 AND name = ?3",
          {company, id, group});
      // The INSERT above takes the group's id from a SELECT, so a misspelt group name would insert
      // nothing and raise no error; this count catches it. It expects exactly one group per
      // company, so a call may name each company once.
      EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id = ?1 AND company_id = ?2",
                      {id, company}),
                1)
          << id << " in " << group << " of " << company;
    }
  }

  // Both tables in full, for "nothing changed".
  std::string dump() {
    // Nulls in the thread columns are written as '-', which keeps them distinct from empty text,
    // and the fixed ordering makes two copies of unchanged tables equal as strings.
    std::string out;
    for (const char* sql :
         {"SELECT id, company_id, transaction_id, author_user_id, author_display_name, "
          "author_role, body, created_at FROM transaction_questions ORDER BY id",
          "SELECT company_id, transaction_id, status, last_message_at, "
          "IFNULL(last_message_by_role, '-'), IFNULL(resolved_by, '-'), "
          "IFNULL(resolved_at, '-') FROM transaction_question_threads "
          "ORDER BY company_id, transaction_id"}) {
      auto rows = db().query(sql);
      EXPECT_TRUE(rows);
      if (!rows) continue;
      for (const storage::Row& r : *rows) {
        for (std::size_t i = 0; i < r.size(); ++i) out += r.str(i) + "|";
        out += "\n";
      }
    }
    return out;
  }

  // Posts on first_booking_id in the default company. On a refusal the test is marked as failed
  // and an empty PostedQuestion comes back, so the caller's own checks still run.
  PostedQuestion post(const std::string& user, const std::string& body, std::string_view at) {
    auto posted = post_question_message(db(), kCompany, first_booking_id, user, body,
                                        threads_test_instant(at));
    EXPECT_TRUE(posted) << (posted ? "" : posted.error().display());
    return posted.value_or(PostedQuestion{});
  }
};

TEST_F(QuestionThreadsTest, AuthorRoleIsDecidedByTheGroupsInTheCompanyItself) {
  // The cases build on each other: a user's second row relies on the groups its first row stored,
  // so their order matters. Admin of b is an accountant in b and a client in default, whereas
  // Admin of default is an accountant in b without any group there. Readonly counts as a client.
  struct Case {
    std::string user;
    std::vector<std::pair<std::string, std::string>> groups;
    std::string company;
    AuthorRole expected;
  } cases[] = {
      {"none", {}, "default", AuthorRole::Client},
      {"only_klant", {{"default", "Klant"}}, "default", AuthorRole::Client},
      // An accountant of another company is a client where he is only a client.
      {"elsewhere", {{"b", "Boekhouder"}, {"default", "Klant"}}, "default", AuthorRole::Client},
      {"elsewhere", {}, "b", AuthorRole::Accountant},
      {"bookkeeper", {{"default", "Boekhouder"}}, "default", AuthorRole::Accountant},
      {"machine", {{"default", "Api"}}, "default", AuthorRole::Accountant},
      {"company_admin", {{"b", "Admin"}}, "b", AuthorRole::Accountant},
      {"company_admin", {}, "default", AuthorRole::Client},
      {"reader", {{"default", "Readonly"}}, "default", AuthorRole::Client},
      // The installation's administrator (Admin of `default`) everywhere.
      {"installer", {{"default", "Admin"}}, "b", AuthorRole::Accountant},
  };
  for (const Case& c : cases) {
    // A user without groups is still added once, as "none" is. The second rows of "elsewhere" and
    // "company_admin" are skipped here, since inserting the same id again would clash with the
    // user already stored.
    if (!c.groups.empty() || count("SELECT COUNT(*) FROM users WHERE id = ?1", {c.user}) == 0) {
      add_user(c.user, "", c.groups);
    }
    auto role = question_author_role(db(), c.company, c.user);
    ASSERT_TRUE(role) << role.error().display();
    EXPECT_EQ(*role, c.expected) << c.user << " in " << c.company;
  }
}

TEST_F(QuestionThreadsTest, BodyIsTrimmedAndCountedInBytes) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  // The count is in units, not bytes: 2001 times e_acute makes 4002 bytes.
  auto repeat = [](const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  // The limit of 4000 applies to bytes, after trimming. Two spaces, 4000 letters and a newline are
  // 4003 bytes and pass, while 2001 accented letters are refused although they are far fewer than
  // 4000 characters.
  struct Case {
    std::string body;
    std::string stored;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"  hallo  ", "hallo", ""},
      {" \t\r\n ", "", "error.question.empty_body"},
      {"\xE3\x80\x80vraag\xC2\xA0", "vraag", ""},  // ideographic and no-break space
      {repeat("a", 4000), repeat("a", 4000), ""},
      {repeat("a", 4001), "", "error.question.too_long"},
      {"  " + repeat("a", 4000) + "\n", repeat("a", 4000), ""},
      {repeat(e_acute, 2000), repeat(e_acute, 2000), ""},
      {repeat(e_acute, 2001), "", "error.question.too_long"},
  };
  for (const Case& c : cases) {
    auto checked = checked_question_body(c.body);
    if (c.stored.empty()) {
      ASSERT_FALSE(checked) << c.body.size();
      EXPECT_EQ(checked.error().display(), "Validation error: " + c.error);
    } else {
      ASSERT_TRUE(checked) << checked.error().display();
      EXPECT_EQ(*checked, c.stored);
    }
  }
  // A refused body writes nothing.
  const std::string before = dump();
  // The post is called directly here, without checked_question_body first, to show that it applies
  // the same limit itself.
  EXPECT_FALSE(post_question_message(db(), kCompany, first_booking_id, "klant",
                                     repeat(e_acute, 2001),
                                     threads_test_instant("2025-03-04T09:15:02+00:00")));
  EXPECT_EQ(dump(), before);
}

TEST_F(QuestionThreadsTest, ClientAsksAccountantAnswersAndResolvesAndAPostReopens) {
  PostedQuestion asked =
      post("klant", "  Waar is deze factuur voor?  ", "2025-03-04T09:15:02.123+00:00");
  EXPECT_EQ(asked.role, AuthorRole::Client);
  EXPECT_EQ(asked.created_at, "2025-03-04T09:15:02.123+00:00");
  PostedQuestion answered = post("boekhouder", "Voor het onderhoud.", "2025-03-04T10:00:00+00:00");
  EXPECT_EQ(answered.role, AuthorRole::Accountant);
  // Ids grow with each post; the reading order of a thread rests on that.
  EXPECT_GT(answered.id, asked.id);

  auto view = read_question_thread(db(), kCompany, first_booking_id);
  ASSERT_TRUE(view) << view.error().display();
  ASSERT_EQ(view->messages.size(), 2u);
  EXPECT_EQ(view->messages[0].body, "Waar is deze factuur voor?");
  EXPECT_EQ(view->messages[0].author_display_name, "Karin Klant");
  EXPECT_EQ(view->messages[0].author_role, "client");
  EXPECT_EQ(view->messages[1].author_user_id, "boekhouder");
  ASSERT_TRUE(view->thread);
  EXPECT_EQ(view->thread->status, "open");
  // The thread row follows the latest message, in time as well as in role.
  EXPECT_EQ(view->thread->last_message_at, answered.created_at);
  EXPECT_EQ(view->thread->last_message_by_role, "accountant");
  EXPECT_FALSE(view->thread->resolved_at);

  auto resolved = resolve_question_thread(db(), kCompany, first_booking_id, "boekhouder",
                                          threads_test_instant("2025-03-05T08:00:00.5+00:00"));
  ASSERT_TRUE(resolved) << resolved.error().display();
  // Times are stored with three decimals when there is a fraction, so .5 comes back as .500. The
  // query below expects the table to hold exactly the returned text.
  EXPECT_EQ(*resolved, "2025-03-05T08:00:00.500+00:00");
  EXPECT_EQ(text("SELECT status || '/' || resolved_by || '/' || resolved_at FROM "
                 "transaction_question_threads WHERE transaction_id = ?1",
                 {first_booking_id}),
            "resolved/boekhouder/" + *resolved);

  // Any post opens it again and clears who resolved it.
  post("klant", "Nog een vraag", "2025-03-06T08:00:00+00:00");
  // IFNULL is needed because joining a null with || makes the whole text null. With both columns
  // cleared the result is "open" and two dashes.
  EXPECT_EQ(text("SELECT status || IFNULL(resolved_by, '-') || IFNULL(resolved_at, '-') FROM "
                 "transaction_question_threads WHERE transaction_id = ?1",
                 {first_booking_id}),
            "open--");
  // Three posts, three messages: resolving changed the thread row and added no message.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_questions"), 3);
}

TEST_F(QuestionThreadsTest, ReadingWithoutMessagesGivesNoThreadAndMessagesKeepIdOrder) {
  // Reading does not ask whether the booking exists. The number that a post refuses as not found
  // gives an empty view here.
  auto empty = read_question_thread(db(), kCompany, 987654);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->messages.empty());
  EXPECT_FALSE(empty->thread);

  post("klant", "eerste", "2025-03-04T10:00:00+00:00");
  post("klant", "tweede", "2025-03-04T09:00:00+00:00");  // an earlier clock reading
  auto view = read_question_thread(db(), kCompany, first_booking_id);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->messages.size(), 2u);
  // Sorting by time would put "tweede" first, as 09:00 comes before 10:00.
  EXPECT_EQ(view->messages[0].body, "eerste");
  EXPECT_EQ(view->messages[1].body, "tweede");
}

TEST_F(QuestionThreadsTest, RefusalsLeaveBothTablesAsTheyWere) {
  // A thread has to exist, so that the client's attempts to resolve and reopen it fail on the role
  // and not on a missing thread.
  post("klant", "vraag", "2025-03-04T09:00:00+00:00");
  const std::string before = dump();
  const core::Timestamp now = threads_test_instant("2025-03-07T09:00:00+00:00");
  struct Case {
    std::string what;
    storage::Result<void> result;
    std::string error;
  };
  // Drops the value and keeps the error, so calls with different result types fit in one list.
  auto as_void = [](auto r) -> storage::Result<void> {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  };
  // The calls run while the list is being filled, so by the time the loop starts all the refusals
  // have happened and the final dump covers them together.
  std::vector<Case> cases;
  cases.push_back({"post on no booking",
                   as_void(post_question_message(db(), kCompany, 987654, "klant", "x", now)),
                   "Not found: Transaction with id '987654'"});
  // The booking exists, but in default. The answer is the same as for a number that nobody holds.
  cases.push_back({"post on another company's booking",
                   as_void(post_question_message(db(), "b", first_booking_id, "klant", "x", now)),
                   "Not found: Transaction with id '" + std::to_string(first_booking_id) + "'"});
  cases.push_back({"client resolves",
                   as_void(resolve_question_thread(db(), kCompany, first_booking_id, "klant", now)),
                   "Access denied: error.question.client_cannot_resolve"});
  cases.push_back({"client reopens",
                   reopen_question_thread(db(), kCompany, first_booking_id, "klant"),
                   "Access denied: error.question.client_cannot_resolve"});
  cases.push_back({"resolve without thread",
                   as_void(resolve_question_thread(db(), kCompany, 987654, "boekhouder", now)),
                   "Not found: QuestionThread with id '987654'"});
  cases.push_back({"reopen without thread",
                   reopen_question_thread(db(), kCompany, 987654, "boekhouder"),
                   "Not found: QuestionThread with id '987654'"});
  // Company b has no thread for this booking, yet the answer is a denial: the role is checked
  // before the thread is looked up.
  cases.push_back({"accountant of another company resolves",
                   as_void(resolve_question_thread(db(), "b", first_booking_id, "boekhouder", now)),
                   "Access denied: error.question.client_cannot_resolve"});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().display(), c.error) << c.what;
  }
  EXPECT_EQ(dump(), before);
}

TEST_F(QuestionThreadsTest, ListFiltersByStateAndCarriesTheBooking) {
  // Two posts on one booking make a single thread with a msg_count of 2.
  post("klant", "open vraag", "2025-03-04T09:00:00+00:00");
  post("boekhouder", "antwoord", "2025-03-04T09:30:00+00:00");
  // A resolved thread whose booking is gone, and one of another company.
  exec(
      "INSERT INTO transaction_question_threads (company_id, transaction_id, status, "
      "last_message_at, last_message_by_role, resolved_by, resolved_at) VALUES "
      "('default', 555, 'resolved', '2025-03-05T09:00:00+00:00', 'client', 'boekhouder', "
      "'2025-03-05T10:00:00+00:00'), "
      "('b', 556, 'open', '2025-03-06T09:00:00+00:00', 'client', NULL, NULL)");
  // Only lower-case "resolved" and "all" widen or change the selection; absent, empty or
  // differently written values mean open. Under "all", 555 leads because its last message is a day
  // later, and 556 stays out as it belongs to b.
  struct Case {
    std::optional<std::string_view> status;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {std::nullopt, {first_booking_id}}, {"open", {first_booking_id}}, {"resolved", {555}},
      {"all", {555, first_booking_id}},   {"", {first_booking_id}},     {"ALL", {first_booking_id}},
      {"Resolved", {first_booking_id}},
  };
  for (const Case& c : cases) {
    auto items = list_question_threads(db(), kCompany, thread_filter_of(c.status));
    ASSERT_TRUE(items) << items.error().display();
    std::vector<std::int64_t> ids;
    for (const auto& item : *items) ids.push_back(item.transaction_id);
    EXPECT_EQ(ids, c.ids) << c.status.value_or("<none>");
  }
  auto all = list_question_threads(db(), kCompany, ThreadFilter::All);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The thread stays in the list without its booking: the booking's columns are empty and the
  // count is 0, as no messages were stored for it.
  const QuestionThreadItem& gone = (*all)[0];
  EXPECT_EQ(gone.resolved_at, "2025-03-05T10:00:00+00:00");
  EXPECT_FALSE(gone.tx_date);
  EXPECT_FALSE(gone.tx_description);
  EXPECT_FALSE(gone.journal_id);
  EXPECT_EQ(gone.msg_count, 0);
  const QuestionThreadItem& live = (*all)[1];
  EXPECT_EQ(live.tx_date, "2024-03-15");
  EXPECT_EQ(live.journal_id, "VERK");
  EXPECT_EQ(live.tx_description,
            text("SELECT description FROM transactions WHERE id = ?1", {first_booking_id}));
  EXPECT_EQ(live.last_message_by_role, "accountant");
  EXPECT_EQ(live.msg_count, 2);
}

TEST_F(QuestionThreadsTest, ListHoldsTheHundredLatestLatestFirst) {
  // One thread per minute from 00:00 to 02:29, with numbers rising along with the time.
  for (int i = 0; i < 150; ++i) {
    char at[40];
    std::snprintf(at, sizeof at, "2025-01-01T%02d:%02d:00+00:00", i / 60, i % 60);
    exec(
        "INSERT INTO transaction_question_threads (company_id, transaction_id, status, "
        "last_message_at) VALUES ('default', ?1, 'open', ?2)",
        {std::int64_t{1000 + i}, std::string(at)});
  }
  auto items = list_question_threads(db(), kCompany, ThreadFilter::Open);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), kQuestionThreadListLimit);
  EXPECT_EQ(items->front().transaction_id, 1149);
  // The cap drops the oldest threads: the newest is 1000 + 149 = 1149, and a hundred rows down
  // from there end at 1050.
  EXPECT_EQ(items->back().transaction_id, 1050);
}

}  // namespace
}  // namespace tallvane::collaboration
