// The recap through the real server: the first visit, the strictly-later
// rule at one-second resolution, the fixed item order and what each item
// counts, the capped change list against the full count, markers of their own
// per user and company (API-key users included), dismissal, and the refusals.
// Rows get explicit time stamps so that no test depends on the wall clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// The reference instant for nearly every test; the other stamps are set a few seconds around it.
// Stamps are fixed-width text, so comparing them as strings also orders them in time, which the
// greater-than checks on markers and timestamps below rely on.
constexpr const char* kMarker = "2026-03-01 10:00:00";

// Seeds rows straight into the database with chosen stamps, then asks the recap over the server
// and compares the answer's exact text. Because the json type keeps key order, those dumps also
// pin the order of the fields.
class RecapApiTest : public ApiTest {
 protected:
  // Each user stands for one case. boss is in both companies, clerk in acme only, and nobody may
  // enter acme but holds no role there, which separates a missing permission from missing company
  // access. The two robots share a company and a role, so only their user differs.
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("nobody", {}, {"acme"});
    add_user("robot1", {{"acme", "Api"}}, {"acme"});
    add_user("robot2", {{"acme", "Api"}}, {"acme"});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    nobody_ = add_session("nobody");
    key1_ = add_api_key("robot1", "acme");
    key2_ = add_api_key("robot2", "acme");
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "('acme', 'MEM', 'Memoriaal', 'Memorial'), ('acme', 'BNK', 'Bank', 'Bank'), "
        "('default', 'MEM', 'Memoriaal', 'Memorial')");
    // The server starts after the users, keys and journals are in place; the tests add their dated
    // rows while it runs.
    start();
  }

  // Replaces an existing marker, so a test can move one at will, even back from the present time
  // the server stored to a fixed moment in the past.
  void set_marker(const std::string& user, const std::string& company, const std::string& at) {
    exec(
        "INSERT OR REPLACE INTO user_recap_state (user_id, company_id, last_seen_at) "
        "VALUES (?1, ?2, ?3)",
        {user, company, at});
  }
  // Gives nothing when there is no row. A failed query also gives nothing but records a test
  // failure first, so it cannot pass for an absent marker.
  std::optional<std::string> marker(const std::string& user, const std::string& company) {
    auto row = db().query_one(
        "SELECT last_seen_at FROM user_recap_state WHERE user_id = ?1 AND company_id = ?2",
        {user, company});
    EXPECT_TRUE(row) << row.error().display();
    if (!row || !*row) return std::nullopt;
    return (**row).str(0);
  }
  // Leaves the row's user empty; the recap is still expected to count such rows. entity_id matters
  // only where a test must recognise a row in the change list.
  void audit(const std::string& company, const std::string& entity_type, const std::string& at,
             const std::string& entity_id = "x") {
    exec(
        "INSERT INTO audit_log (company_id, timestamp, action, entity_type, entity_id) "
        "VALUES (?1, ?2, 'POST', ?3, ?4)",
        {company, at, entity_type, entity_id});
  }
  // One argument decides both the status and booked_at, so a line cannot be booked without a stamp
  // or carry a stamp while unbooked. Callers give each line a hash of its own.
  void bank_line(const std::string& company, const std::string& hash, const std::string& imported,
                 std::optional<std::string> booked = std::nullopt) {
    exec(
        "INSERT INTO bank_staging_lines (company_id, imported_at, statement_date, amount, "
        "debit_credit, dedup_hash, status, booked_at) "
        "VALUES (?1, ?2, '2026-02-27', '10.00', 'Credit', ?3, ?4, ?5)",
        {company, imported, hash, booked ? "booked" : "unbooked",
         booked ? storage::Value(*booked) : storage::Value(storage::Null{})});
  }
  // Writes the same stamp as received and created, so tests using this say nothing about which of
  // the two the recap reads.
  void mail(const std::string& company, std::int64_t uid, const std::string& at) {
    exec(
        "INSERT INTO mailbox_messages (company_id, imap_uid, received_at, created_at) "
        "VALUES (?1, ?2, ?3, ?3)",
        {company, uid, at});
  }
  // The booking date is fixed at 2026-02-27, before the marker, and only created_at varies. A
  // booking that is counted is therefore counted by when it was entered, not by its date.
  void booking(const std::string& company, std::int64_t id, const std::string& journal,
               const std::string& at) {
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date, created_at) VALUES (?1, ?2, ?3, 'Boeking', 2, 2026, '2026-02-27', ?4)",
        {company, id, journal, at});
  }

  // A status other than the expected one is recorded as a failure, and an answer other than 200
  // yields a null value instead of parsing an error body.
  json get(const http::Headers& headers, const std::string& target, int status = 200) {
    auto r = send("GET", target, headers);
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }

  // Session tokens for the first three and API keys for the last two; they go out through
  // session_headers and key_headers respectively.
  std::string boss_, clerk_, nobody_, key1_, key2_;
};

TEST_F(RecapApiTest, FirstVisitStoresTheMarkerAndShowsNothing) {
  const http::Headers clerk = session_headers(clerk_);
  // The change list never creates the marker.
  EXPECT_EQ(get(clerk, "/api/v1/recap/changes?company_id=acme").dump(), R"({"items":[]})");
  EXPECT_FALSE(marker("clerk", "acme"));

  // Older changes are no news: the recap looks forward from first use.
  audit("acme", "relations", "2020-01-01 00:00:00");
  // The 2020 change is already in the log, yet the first visit lists nothing and has no "since"
  // field.
  EXPECT_EQ(get(clerk, "/api/v1/recap?company_id=acme").dump(),
            R"({"first_visit":true,"items":[]})");
  auto stored = marker("clerk", "acme");
  ASSERT_TRUE(stored);
  // Written by the database clock, to the second.
  EXPECT_EQ(count("SELECT ?1 >= datetime('now', '-60 seconds') AND ?1 <= datetime('now') "
                  "AND ?1 = datetime(?1)",
                  {*stored}),
            1)
      << *stored;

  // The encoded spaces around acme must be trimmed: the answer carries the marker just stored,
  // where an untrimmed name would not have found it.
  const json again = get(clerk, "/api/v1/recap?company_id=%20acme%20");
  EXPECT_EQ(again.dump(), R"({"first_visit":false,"since":")" + *stored + R"(","items":[]})");
  // No row for anyone but the caller, and no shared one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_recap_state"), 1);
}

// boss has a marker in default and none in acme. If default's served as a fallback, the first
// request would answer first_visit false and count the change at 10:00:05.
TEST_F(RecapApiTest, MarkersAreNeverTakenFromCompanyDefault) {
  set_marker("boss", "default", kMarker);
  audit("acme", "relations", "2026-03-01 10:00:05");
  const http::Headers boss = session_headers(boss_);
  EXPECT_EQ(get(boss, "/api/v1/recap?company_id=acme").dump(),
            R"({"first_visit":true,"items":[]})");
  // The second request would show that change if acme's new marker had been copied from default's
  // 10:00:00.
  EXPECT_EQ(get(boss, "/api/v1/recap?company_id=acme")["items"].size(), 0U);
  EXPECT_EQ(marker("boss", "default"), kMarker);
  // Blank or absent means company default, with its own marker.
  EXPECT_EQ(get(boss, "/api/v1/recap?company_id=%20")["since"], kMarker);
  EXPECT_EQ(get(boss, "/api/v1/recap")["since"], kMarker);
}

TEST_F(RecapApiTest, CountsOnlyWhatIsStrictlyLaterThanTheMarker) {
  set_marker("clerk", "acme", kMarker);
  // One second before, equal and one second after: a strict comparison counts 1 of the three, an
  // inclusive one would count 2. The two bank lines below test the same edge for imports.
  audit("acme", "relations", "2026-03-01 09:59:59", "before");
  audit("acme", "relations", kMarker, "same-second");
  audit("acme", "relations", "2026-03-01 10:00:01", "next-second");
  bank_line("acme", "h-same", kMarker);
  bank_line("acme", "h-next", "2026-03-01 10:00:01");

  const http::Headers clerk = session_headers(clerk_);
  // Reading the recap does not move an existing marker, which is why the change list requested
  // next still finds the same row.
  EXPECT_EQ(get(clerk, "/api/v1/recap?company_id=acme").dump(),
            R"({"first_visit":false,"since":"2026-03-01 10:00:00","items":[)"
            R"({"type":"bank_imported","count":1},{"type":"other_changes","count":1}]})");
  EXPECT_EQ(get(clerk, "/api/v1/recap/changes?company_id=acme").dump(),
            R"({"items":[{"action":"POST","entity_type":"relations","entity_id":"next-second",)"
            R"("timestamp":"2026-03-01 10:00:01"}]})");
}

TEST_F(RecapApiTest, ItemsComeInTheirOrderAndCountWhatTheyName) {
  set_marker("clerk", "acme", kMarker);
  const std::string later = "2026-03-01 10:00:05";
  // Counts under both bank items, since import and booking are each compared with the marker. The
  // next line was imported before it and counts only as booked, the third only as imported, which
  // makes 2 and 2.
  bank_line("acme", "imported-and-booked", later, "2026-03-01 10:00:06");
  bank_line("acme", "booked-only", "2026-03-01 09:00:00", "2026-03-01 10:00:07");
  bank_line("acme", "imported-only", "2026-03-01 10:00:10");
  mail("acme", 1, later);
  mail("acme", 2, later);
  mail("acme", 3, later);
  booking("acme", 1, "MEM", later);
  booking("acme", 2, "BNK", later);  // a bank booking is not counted as created
  booking("acme", 3, "MEM", "2026-03-01 09:00:00");
  audit("acme", "relations", later);
  // Changes to these types stay out of other_changes: four have to do with items of their own, and
  // recap rows come from dismissals. Only the relations row is left, so the count is 1 and not 6.
  for (const char* own_item : {"bank", "journals", "transactions", "mailbox", "recap"}) {
    audit("acme", own_item, later);
  }
  // Another company's news is not this company's.
  bank_line("default", "elsewhere", later, later);
  mail("default", 9, later);
  booking("default", 1, "MEM", later);
  audit("default", "relations", later);

  const http::Headers clerk = session_headers(clerk_);
  EXPECT_EQ(get(clerk, "/api/v1/recap?company_id=acme")["items"].dump(),
            R"([{"type":"bank_imported","count":2},{"type":"bank_booked","count":2},)"
            R"({"type":"mailbox_received","count":3},{"type":"bookings_created","count":1},)"
            R"({"type":"other_changes","count":1}])");
  // The change list must leave out the same types as the count, or it would return six rows here.
  const json changes = get(clerk, "/api/v1/recap/changes?company_id=acme");
  ASSERT_EQ(changes["items"].size(), 1U);
  EXPECT_EQ(changes["items"][0]["entity_type"], "relations");

  // Items whose count is zero are left out; the others keep their order.
  set_marker("clerk", "acme", "2026-03-01 10:00:06");
  EXPECT_EQ(get(clerk, "/api/v1/recap?company_id=acme")["items"].dump(),
            R"([{"type":"bank_imported","count":1},{"type":"bank_booked","count":1}])");
}

TEST_F(RecapApiTest, ListsTheNewestHundredAndCountsAll) {
  set_marker("clerk", "acme", kMarker);
  // Makes 120 rows one second apart, from k1 at 10:00:01 to k120 at 10:02:00, so that no two share
  // a stamp and the newest-first order is unambiguous.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
      "INSERT INTO audit_log (company_id, timestamp, action, entity_type, entity_id) "
      "SELECT 'acme', datetime(?1, '+' || i || ' seconds'), 'PUT', 'settings', 'k' || i FROM n",
      {std::string(kMarker)});

  const http::Headers clerk = session_headers(clerk_);
  EXPECT_EQ(get(clerk, "/api/v1/recap?company_id=acme")["items"].dump(),
            R"([{"type":"other_changes","count":120}])");
  const json items = get(clerk, "/api/v1/recap/changes?company_id=acme")["items"];
  ASSERT_EQ(items.size(), 100U);
  EXPECT_EQ(items.front().dump(), R"({"action":"PUT","entity_type":"settings","entity_id":"k120",)"
                                  R"("timestamp":"2026-03-01 10:02:00"})");
  // The hundred newest of 120 run from k120 down to k21; k1 to k20 are cut from the list but
  // remain in the count.
  EXPECT_EQ(items.back()["entity_id"], "k21");
  for (std::size_t i = 1; i < items.size(); ++i) {
    EXPECT_GT(items[i - 1]["timestamp"].get<std::string>(),
              items[i]["timestamp"].get<std::string>());
  }
}

TEST_F(RecapApiTest, EachApiKeyUserKeepsItsOwnMarker) {
  const http::Headers robot1 = key_headers(key1_);
  const http::Headers robot2 = key_headers(key2_);
  EXPECT_TRUE(get(robot1, "/api/v1/recap?company_id=acme")["first_visit"]);
  // Not a marker shared by every caller without a session.
  EXPECT_TRUE(get(robot2, "/api/v1/recap?company_id=acme")["first_visit"]);
  // Two rows for the two robots, and none under any other user id, rule out a marker kept for API
  // keys in general.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_recap_state WHERE company_id = 'acme' "
                  "AND user_id IN ('robot1', 'robot2')"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_recap_state WHERE user_id NOT IN ('robot1', "
                  "'robot2')"),
            0);

  set_marker("robot1", "acme", kMarker);
  set_marker("robot2", "acme", "2026-03-01 11:00:00");
  // Lies between the two markers: later than robot1's 10:00, earlier than robot2's 11:00. The same
  // row is news to one and not to the other.
  audit("acme", "relations", "2026-03-01 10:30:00");
  EXPECT_EQ(get(robot1, "/api/v1/recap?company_id=acme")["items"].dump(),
            R"([{"type":"other_changes","count":1}])");
  EXPECT_EQ(get(robot2, "/api/v1/recap?company_id=acme")["items"].dump(), "[]");

  // A dismissal moves its own user's marker only, and is no news to others.
  auto seen = send("POST", "/api/v1/recap/seen?company_id=acme", robot2);
  ASSERT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(seen.body, R"({"status":"seen"})");
  // The dismissal's own audit row is looked up next, so it must have been written by then.
  wait_for_audit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'recap' AND user_id = "
                  "'robot2'"),
            1);
  EXPECT_GT(*marker("robot2", "acme"), "2026-03-01 11:00:00");
  EXPECT_EQ(marker("robot1", "acme"), kMarker);
  // That audit row is later than robot1's marker, yet the count stays at 1 because recap rows are
  // not counted.
  EXPECT_EQ(get(robot1, "/api/v1/recap?company_id=acme")["items"].dump(),
            R"([{"type":"other_changes","count":1}])");
  EXPECT_EQ(get(robot1, "/api/v1/recap/changes?company_id=acme")["items"].size(), 1U);
}

TEST_F(RecapApiTest, DismissalCreatesOrMovesOnlyItsOwnMarker) {
  const http::Headers clerk = session_headers(clerk_);
  // Dismisses without having opened the recap: this alone must create the marker, so the visit
  // after it is no longer a first one.
  auto first = send("POST", "/api/v1/recap/seen?company_id=acme", clerk);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(marker("clerk", "acme"));
  EXPECT_FALSE(get(clerk, "/api/v1/recap?company_id=acme")["first_visit"]);

  // Sets three markers to the same known moment. Two of them differ from the one boss dismisses in
  // a single part, the user or the company, so an update that ignored either part would show.
  set_marker("clerk", "acme", kMarker);
  set_marker("boss", "acme", kMarker);
  set_marker("boss", "default", kMarker);
  ASSERT_EQ(send("POST", "/api/v1/recap/seen?company_id=acme", session_headers(boss_)).status, 200);
  EXPECT_GT(*marker("boss", "acme"), kMarker);
  EXPECT_EQ(marker("boss", "default"), kMarker);
  EXPECT_EQ(marker("clerk", "acme"), kMarker);
}

TEST_F(RecapApiTest, ACompanyThatDoesNotExistGetsNoMarker) {
  // Even an administrator holds no `report.view` in a company that does not
  // exist, so nothing is read or written there.
  const http::Headers boss = session_headers(boss_);
  for (const char* method : {"GET", "POST"}) {
    // GET asks the recap itself and POST the dismissal, so both ways of creating a marker are
    // tried on the unknown company.
    const std::string target =
        std::string("/api/v1/recap") + (method[0] == 'P' ? "/seen" : "") + "?company_id=ghost";
    auto r = send(method, target, boss);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("\"error_key\":\"error.permission_denied\""), std::string::npos)
        << r.body;
  }
  // This test sets no marker, so the whole table must still be empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_recap_state"), 0);
}

TEST_F(RecapApiTest, RefusesWithoutReportViewOrCompanyAccess) {
  const http::Headers nobody = session_headers(nobody_);
  const http::Headers clerk = session_headers(clerk_);
  for (const char* route : {"/api/v1/recap", "/api/v1/recap/changes", "/api/v1/recap/seen"}) {
    // The dismissal is the only one of the three routes that is posted.
    const std::string method = std::string(route).ends_with("/seen") ? "POST" : "GET";
    auto denied = send(method, std::string(route) + "?company_id=acme", nobody);
    EXPECT_EQ(denied.status, 400) << route;
    EXPECT_NE(denied.body.find("\"error_key\":\"error.permission_denied\""), std::string::npos)
        << denied.body;
    // clerk has a role, but not in this company: lacking company access gives 403, while lacking
    // the permission gave 400 above. The API key made for acme meets the same 403 in default.
    auto other = send(method, std::string(route) + "?company_id=default", clerk);
    EXPECT_EQ(other.status, 403) << route << ": " << other.body;
    auto bound = send(method, std::string(route) + "?company_id=default", key_headers(key1_));
    EXPECT_EQ(bound.status, 403) << route << ": " << bound.body;
    EXPECT_EQ(send(method, route).status, 401) << route;
    // A repeated company_id is refused even when both values agree.
    auto twice = send(method, std::string(route) + "?company_id=acme&company_id=acme", clerk);
    EXPECT_EQ(twice.status, 400) << route << ": " << twice.body;
  }
  // Five refused requests on each of three routes, and none of the fifteen left a marker behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_recap_state"), 0);
}

}  // namespace
}  // namespace tallvane::api::testing
