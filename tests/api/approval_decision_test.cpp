// Deciding approval requests through the real server: the refusals (decision
// text, unknown id, already decided, group, own request, permission), the
// release of a held booking only once none of its hard requests is pending or
// rejected, the decider taken from the caller's identity (API keys act as
// their user), the company of the body before the query, and one winner when
// several decide the same request at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "support/booking_body.hpp"
#include "approvals/apply.hpp"
#include "approvals/engine.hpp"
#include "approvals/seam.hpp"
#include "core/json.hpp"
#include "journal/approval_seam.hpp"

namespace tallvane::api::testing {
namespace {

using decision_json = nlohmann::ordered_json;

// The fixture's users each lack a different thing: group membership, the permission or nothing at
// all. A refusal can so be traced to one rule. Bookings and requests are inserted straight into
// the tables, and the decisions go through the HTTP route.
class ApprovalDecisionTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    for (const char* company : {"acme", "beta"}) {
      // The group id is built from the company, giving grp-acme and grp-beta, which the inserts
      // below and the requests of the tests refer to by name.
      exec("INSERT INTO groups (id, company_id, name) VALUES (?1, ?2, 'Goedkeurders')",
           {std::string("grp-") + company, std::string(company)});
    }
    // Two approvers and the clerk who asks: all bookkeepers of acme (so all
    // hold booking.approve) and members of its approver group.
    for (const char* user : {"appr1", "appr2", "clerk"}) {
      // The role is held in both companies but the approver group in acme alone, so a request of
      // beta is out of reach for these users through its group and not through their access.
      add_user(user, {{"acme", "Boekhouder"}, {"beta", "Boekhouder"}}, {"acme", "beta"});
      exec(
          "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('acme', ?1, "
          "'grp-acme')",
          {std::string(user)});
    }
    // In the approver group but without booking.approve.
    add_user("keyless", {}, {"acme"});
    exec(
        "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('acme', 'keyless', "
        "'grp-acme')");
    // An approver of beta only, bookkeeper in both.
    add_user("betappr", {{"acme", "Boekhouder"}, {"beta", "Boekhouder"}}, {"acme", "beta"});
    exec(
        "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('beta', 'betappr', "
        "'grp-beta')");
    // Installation administrator and administrator of acme, outside its approver group.
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default"});
    appr1_ = add_session("appr1");
    appr2_ = add_session("appr2");
    clerk_ = add_session("clerk");
    keyless_ = add_session("keyless");
    betappr_ = add_session("betappr");
    boss_ = add_session("boss");
    // The server starts after the users, groups and sessions are in place.
    start();
  }

  // A booking with posted set to false is a held one; the tests watch is_posted turn from 0 to 1
  // as the sign of its release.
  void add_booking(const std::string& company, std::int64_t id, bool posted) {
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date, is_posted) VALUES (?1, ?2, 'INKOOP', 'Inkoop', 3, 2025, "
        "'2025-03-10', ?3)",
        {company, id, std::int64_t{posted ? 1 : 0}});
  }

  // The rule id is fixed and no such rule is inserted, so these requests stand on their own.
  // Passing nullopt as group stores NULL, while "" stores an empty text; the group test needs
  // both.
  void add_request(const std::string& id, std::int64_t tx, const std::string& mode,
                   std::optional<std::string> group = "grp-acme",
                   const std::string& requested_by = "clerk", const std::string& status = "pending",
                   const std::string& company = "acme") {
    exec(
        "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
        "required_group_id, status, requested_by) VALUES (?1, ?2, ?3, 'rule-1', ?4, ?5, ?6, ?7)",
        {id, company, tx, mode, group ? storage::Value(*group) : storage::Value(storage::Null{}),
         status, requested_by});
  }

  // The company is given in the query and, unless body_company is nullopt, in the body too. The
  // reason is sent with every decision, so a test can look for "Gezien" where it should be kept.
  http::ClientResponse decide(const std::string& token, const std::string& id,
                              const std::string& decision, const std::string& query = "acme",
                              std::optional<std::string> body_company = "acme") {
    decision_json body = {{"id", id}, {"decision", decision}, {"reason", "Gezien"}};
    if (body_company) body["company_id"] = *body_company;
    return as(token, "POST", "/api/v1/approvals/decide?company_id=" + query, body.dump());
  }

  // A missing row and a failed query both give "", which equals none of the statuses the tests
  // compare with.
  std::string status_of(const std::string& id, const std::string& company = "acme") {
    auto row = db().query_one(
        "SELECT status FROM approval_requests WHERE company_id = ?1 AND id = ?2", {company, id});
    return row && *row ? (*row)->str(0) : "";
  }
  // count() returns the number its query selects, so here it reads the flag itself, 0 or 1, and
  // counts no rows.
  std::int64_t posted(std::int64_t tx, const std::string& company = "acme") {
    return count("SELECT is_posted FROM transactions WHERE company_id = ?1 AND id = ?2",
                 {company, tx});
  }
  // Parsing with exceptions off yields a discarded value for a body that is no JSON, which is no
  // object. The raw body is then returned, so a failed comparison prints what the server really
  // said.
  static std::string error_key(const http::ClientResponse& r) {
    auto j = decision_json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error_key") ? j["error_key"].get<std::string>() : r.body;
  }
  // This works like error_key(): without a status in the answer the raw body comes back and shows
  // up in the failure message.
  static std::string new_status(const http::ClientResponse& r) {
    auto j = decision_json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("status") ? j["status"].get<std::string>() : r.body;
  }

  std::string appr1_, appr2_, clerk_, keyless_, betappr_, boss_;
};

TEST_F(ApprovalDecisionTest, DecisionTextMustBeExactlyApproveOrRejectBeforeAnythingElse) {
  add_booking("acme", 1, false);
  add_request("apr-1", 1, "hard");
  for (const std::string text : {"Approve", "approve ", "REJECT", "yes", ""}) {
    SCOPED_TRACE(text);
    // The unknown id gets the same 400 as the existing one, where a lookup would have ended in
    // 404. The decision text is therefore judged before the request is looked up.
    for (const std::string id : {"apr-1", "apr-none"}) {
      auto r = decide(appr1_, id, text);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(error_key(r), "error.approval.decision_invalid");
    }
  }
  EXPECT_EQ(status_of("apr-1"), "pending");
}

TEST_F(ApprovalDecisionTest, UnknownOrOtherCompanysRequestIsNotFound) {
  add_booking("beta", 1, false);
  // The caller is no member of grp-beta, yet the answer below has to be 404 and not a group
  // refusal, so the request must not be found at all from acme.
  add_request("apr-b", 1, "hard", "grp-beta", "clerk", "pending", "beta");
  auto r = decide(appr1_, "apr-none", "approve");
  EXPECT_EQ(r.status, 404);
  // Named in acme, the beta request is not there.
  r = decide(appr1_, "apr-b", "approve");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(status_of("apr-b", "beta"), "pending");
  // A company the caller may not use is refused before anything is read.
  r = decide(betappr_, "apr-b", "approve", "acme", "gamma");
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(status_of("apr-b", "beta"), "pending");
}

TEST_F(ApprovalDecisionTest, BookingHeldByTwoHardRequestsIsReleasedByTheLastApproval) {
  add_booking("acme", 7, false);
  add_request("apr-1", 7, "hard");
  add_request("apr-2", 7, "hard");
  // After this approval one hard request is still pending, so the booking keeps is_posted 0. The
  // second approval leaves none pending and none rejected, and the flag becomes 1.
  auto r = decide(appr1_, "apr-1", "approve");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(new_status(r), "approved");
  EXPECT_EQ(posted(7), 0);
  r = decide(appr2_, "apr-2", "approve");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(new_status(r), "approved");
  EXPECT_EQ(posted(7), 1);
  // The second request is read because it was decided by another user than the first, so a decider
  // taken from the wrong request would show.
  auto row = db().query_one(
      "SELECT decided_by, decided_at, decision_reason FROM approval_requests "
      "WHERE company_id = 'acme' AND id = 'apr-2'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->str(0), "appr2");
  EXPECT_EQ((*row)->str(1), "2025-06-01 12:00:00");  // the server's clock, SQLite's form
  EXPECT_EQ((*row)->str(2), "Gezien");
}

TEST_F(ApprovalDecisionTest, ApprovingTheHardRequestReleasesWhileTheSoftOneStaysPending) {
  add_booking("acme", 8, false);
  add_request("apr-h", 8, "hard");
  // The soft request is still open when the booking is released: soft requests do not count in
  // deciding whether a booking stays held.
  add_request("apr-s", 8, "soft");
  ASSERT_EQ(decide(appr1_, "apr-h", "approve").status, 200);
  EXPECT_EQ(posted(8), 1);
  EXPECT_EQ(status_of("apr-s"), "pending");
}

TEST_F(ApprovalDecisionTest, SoftDecisionsChangeOnlyTheRequest) {
  // The booking starts out posted, as soft requests do not hold it. Neither the rejection nor the
  // approval below may change that.
  add_booking("acme", 9, true);
  add_request("apr-s1", 9, "soft");
  add_request("apr-s2", 9, "soft");
  EXPECT_EQ(new_status(decide(appr1_, "apr-s1", "reject")), "rejected");
  EXPECT_EQ(new_status(decide(appr1_, "apr-s2", "approve")), "approved");
  EXPECT_EQ(posted(9), 1);
}

TEST_F(ApprovalDecisionTest, RejectedHardRequestKeepsTheBookingHeldForGood) {
  add_booking("acme", 10, false);
  add_request("apr-r", 10, "hard");
  add_request("apr-a", 10, "hard");
  auto r = decide(appr1_, "apr-r", "reject");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(new_status(r), "rejected");
  // The flag is 0 here in any case, since apr-a is still pending. The check that matters follows
  // after the second decision.
  EXPECT_EQ(posted(10), 0);
  // The other hard rule approved later does not post a rejected booking.
  r = decide(appr2_, "apr-a", "approve");
  ASSERT_EQ(r.status, 200) << r.body;
  // No hard request is pending any more, but one is rejected, and that alone keeps the booking at
  // 0. Looking just for pending requests would post it here.
  EXPECT_EQ(posted(10), 0);
}

TEST_F(ApprovalDecisionTest, SecondDecisionIsRefusedAndChangesNothing) {
  add_booking("acme", 11, false);
  add_request("apr-1", 11, "hard");
  ASSERT_EQ(decide(appr1_, "apr-1", "approve").status, 200);
  // Another approver with the opposite decision is used, so an overwrite would show in the status
  // as well as in the decider.
  auto r = decide(appr2_, "apr-1", "reject");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_key(r), "error.approval.already_decided");
  EXPECT_EQ(status_of("apr-1"), "approved");
  // The first decider must still be on record: a refused decision may not write its own name over
  // his.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE decided_by = 'appr1'"), 1);
  EXPECT_EQ(posted(11), 1);
  // Requests other parts of the system closed are not decidable either.
  add_request("apr-c", 11, "hard", "grp-acme", "clerk", "cancelled");
  EXPECT_EQ(error_key(decide(appr1_, "apr-c", "approve")), "error.approval.already_decided");
}

TEST_F(ApprovalDecisionTest, OnlyMembersOfTheRequiredGroupDecide) {
  add_booking("acme", 12, false);
  add_request("apr-1", 12, "hard");
  // Both forms of a missing group are stored, NULL and empty text. A request without a group can
  // be decided by nobody rather than by everybody.
  add_request("apr-null", 12, "hard", std::nullopt);
  add_request("apr-empty", 12, "hard", "");
  struct Case {
    std::string who;
    std::string token;
    std::string id;
  };
  // The callers differ in what they hold, so the refusal has to come from the group: betappr has
  // the role in acme but sits in beta's group, boss is administrator but in no approver group, and
  // appr1 is a member of acme's group, which does not help when the request names none.
  const std::vector<Case> cases = {
      // An approver of beta's group is no approver in acme.
      {"beta approver", betappr_, "apr-1"},
      // Installation administrators get no exception.
      {"administrator", boss_, "apr-1"},
      {"no group (NULL)", appr1_, "apr-null"},
      {"no group (empty)", boss_, "apr-empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto r = decide(c.token, c.id, "approve");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_key(r), "error.approval.group_mismatch");
    EXPECT_EQ(status_of(c.id), "pending");
  }
  EXPECT_EQ(posted(12), 0);
}

TEST_F(ApprovalDecisionTest, NobodyDecidesHisOwnRequest) {
  add_booking("acme", 13, false);
  // The clerk is a member of grp-acme and a bookkeeper, so group and permission are in order and
  // being the requester is the one thing against him.
  add_request("apr-own", 13, "hard", "grp-acme", "clerk");
  for (const std::string decision : {"approve", "reject"}) {
    auto r = decide(clerk_, "apr-own", decision);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_key(r), "error.approval.own_request");
  }
  // Nor through an API key of his own.
  auto key = add_api_key("clerk", "acme");
  auto r = send("POST", "/api/v1/approvals/decide?company_id=acme", key_headers(key),
                decision_json{{"id", "apr-own"}, {"decision", "approve"}}.dump());
  EXPECT_EQ(error_key(r), "error.approval.own_request");
  EXPECT_EQ(status_of("apr-own"), "pending");
  EXPECT_EQ(posted(13), 0);
  // A held change asked by the clerk is his own request as well.
  exec(
      "INSERT INTO pending_changes (id, company_id, entity_type, operation, payload_json, "
      "requested_by) VALUES ('pc-own', 'acme', 'relation', 'create', '{}', 'clerk')");
  // The request row carries no requested_by of its own. The requester has to be found through
  // pending_change_id, in the row inserted just before.
  exec(
      "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
      "required_group_id, status, pending_change_id) VALUES ('apr-pc', 'acme', 0, 'rule-1', "
      "'hard', 'grp-acme', 'pending', 'pc-own')");
  EXPECT_EQ(error_key(decide(clerk_, "apr-pc", "approve")), "error.approval.own_request");
  EXPECT_EQ(status_of("apr-pc"), "pending");
}

TEST_F(ApprovalDecisionTest, DecidingNeedsTheApprovePermission) {
  add_booking("acme", 14, false);
  add_request("apr-1", 14, "hard");
  // This user is in the approver group but has no role, so passing the group test is not enough.
  // The refusal is a 400 with its own key.
  auto r = decide(keyless_, "apr-1", "approve");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_key(r), "error.permission_denied");
  EXPECT_EQ(status_of("apr-1"), "pending");
}

TEST_F(ApprovalDecisionTest, ApiKeyDecidesAsItsUser) {
  add_booking("acme", 15, false);
  add_request("apr-1", 15, "hard");
  auto key = add_api_key("appr1", "acme");
  // The body has neither a company nor a reason: the query supplies the first, and the second is
  // expected to stay NULL in the check below.
  auto r = send("POST", "/api/v1/approvals/decide?company_id=acme", key_headers(key),
                decision_json{{"id", "apr-1"}, {"decision", "approve"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE id = 'apr-1' AND decided_by = "
                  "'appr1' AND decision_reason IS NULL"),
            1);
  EXPECT_EQ(posted(15), 1);
}

TEST_F(ApprovalDecisionTest, TheBodyOrTheQueryNamesTheCompany) {
  add_booking("acme", 16, false);
  add_request("apr-1", 16, "hard");
  // Named twice, differently: refused, nothing decided.
  auto r = decide(appr1_, "apr-1", "approve", "beta", "acme");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(posted(16), 0);
  // An empty company_id in the query counts as none given, so the one in the body is used without
  // a conflict.
  r = decide(appr1_, "apr-1", "approve", "", "acme");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(posted(16), 1);
  // Without one in the body, the query's company counts.
  add_booking("acme", 17, false);
  add_request("apr-2", 17, "hard");
  r = decide(appr1_, "apr-2", "approve", "acme", std::nullopt);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(posted(17), 1);
}

TEST_F(ApprovalDecisionTest, RequestOfADeletedRuleStaysDecidable) {
  add_booking("acme", 18, false);
  add_request("apr-1", 18, "hard");
  // The premise is checked first: the request refers to rule-1, which is not in the table.
  // Deciding must work from the request's own mode and group.
  ASSERT_EQ(count("SELECT COUNT(*) FROM approval_rules WHERE id = 'rule-1'"), 0);
  ASSERT_EQ(decide(appr1_, "apr-1", "approve").status, 200);
  EXPECT_EQ(posted(18), 1);
}

TEST_F(ApprovalDecisionTest, ConcurrentDecisionsOnOneRequestHaveOneWinner) {
  add_booking("acme", 19, false);
  add_request("apr-1", 19, "hard");
  // The counters are atomic because six threads raise them at the same time.
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      // Threads 0 and 3 reject and the other four approve; even numbers act as appr1, odd ones as
      // appr2. Both outcomes and both users so compete for the request.
      auto r = decide(i % 2 == 0 ? appr1_ : appr2_, "apr-1", i % 3 == 0 ? "reject" : "approve");
      if (r.status == 200) ++won;
      if (error_key(r) == "error.approval.already_decided") ++refused;
    });
  }
  // The threads use the counters and the fixture by reference, so they have to be joined before
  // the results are read and before the test ends.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  // The other five must all get the answer that the request was decided already. A lock error or a
  // timeout would count in neither counter and fail here.
  EXPECT_EQ(refused.load(), 5);
  EXPECT_NE(status_of("apr-1"), "pending");
  // Which thread wins is open, so the expected flag follows from the stored status: 1 after an
  // approval, 0 after a rejection.
  EXPECT_EQ(posted(19), status_of("apr-1") == "approved" ? 1 : 0);
}

// Decisions on held changes of master data, held through the real routes with
// the approval engine installed.
class ApprovalChangeDecisionTest : public ApprovalDecisionTest {
 protected:
  // The engine is installed first, because the base SetUp() starts the server and its routes
  // should find the approval step in place.
  void SetUp() override {
    tallvane::approvals::install_approval_engine();
    ApprovalDecisionTest::SetUp();
    exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'REL1', 'Oud BV')");
  }
  void TearDown() override {
    // The matcher and the approval step are set through free functions and do not belong to the
    // fixture, so they would stay in place for later tests in the same process unless cleared
    // here.
    journal::set_transaction_rule_matcher(nullptr);
    tallvane::approvals::set_entity_approval_step(nullptr);
    ApprovalDecisionTest::TearDown();
  }

  // The id is bound once and used twice, as the id and as the name of the rule. The trigger is
  // JSON text, such as relation_rule() gives.
  void add_rule(const std::string& id, const std::string& trigger, const std::string& mode) {
    exec(
        "INSERT INTO approval_rules (id, company_id, name, trigger_json, approver_group_id, "
        "mode) VALUES (?1, 'acme', ?1, ?2, 'grp-acme', ?3)",
        {id, trigger, mode});
  }
  static std::string relation_rule() {
    return R"({"type":"entity_change","entity_type":"relation","operation":"update"})";
  }

  // The clerk renames REL1; returns the held change's id ("" when not held).
  std::string clerk_renames(const std::string& name) {
    const auto body = tallvane::testing::relation_body("acme", "REL1", name);
    auto r = as(clerk_, "PUT", "/api/v1/relations/update?company_id=acme", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = decision_json::parse(r.body, nullptr, false);
    // A missing pending_change_id gives "", so a write that was not held can be told from a held
    // one by an empty result.
    return j.is_object() ? j.value("pending_change_id", "") : "";
  }
  // Sorting by rule id makes the positions predictable: with rule-a and rule-b, element 0 is the
  // request of rule-a.
  std::vector<std::string> requests_on(const std::string& change) {
    std::vector<std::string> ids;
    auto rows = db().query(
        "SELECT id FROM approval_requests WHERE company_id = 'acme' AND pending_change_id = ?1 "
        "ORDER BY rule_id",
        {change});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& row : *rows) ids.push_back(row.str(0));
    }
    return ids;
  }
  // NULL is turned into "-", so the three columns can be compared as plain strings and a missing
  // reason differs from an empty one.
  std::vector<std::string> change_row(const std::string& change) {
    auto row = db().query_one(
        "SELECT status, COALESCE(decided_by, '-'), COALESCE(decision_reason, '-') "
        "FROM pending_changes WHERE company_id = 'acme' AND id = ?1",
        {change});
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return {};
    return {(*row)->str(0), (*row)->str(1), (*row)->str(2)};
  }
  std::string relation_name() {
    auto row =
        db().query_one("SELECT name FROM relations WHERE company_id = 'acme' AND id = 'REL1'");
    return row && *row ? (*row)->str(0) : "";
  }
};

TEST_F(ApprovalChangeDecisionTest, ChangeIsCarriedOutWhenItsLastRequestIsApproved) {
  add_rule("rule-a", relation_rule(), "hard");
  // The hard rule holds the change, and the soft rule adds a request of its own. Unlike with a
  // booking, the change waits for that soft request too.
  add_rule("rule-b", relation_rule(), "soft");
  const std::string change = clerk_renames("Nieuw BV");
  ASSERT_FALSE(change.empty());
  const auto requests = requests_on(change);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(relation_name(), "Oud BV");
  // One of two requests is approved, so the change stays pending and the relation keeps its old
  // name. The second approval carries the change out.
  ASSERT_EQ(new_status(decide(appr1_, requests[0], "approve")), "approved");
  EXPECT_EQ(change_row(change)[0], "pending");
  EXPECT_EQ(relation_name(), "Oud BV");
  ASSERT_EQ(new_status(decide(appr2_, requests[1], "approve")), "approved");
  // The change takes its decider from the last approval. The reason sent along stays with the
  // request, so here the column is still NULL, shown as "-".
  EXPECT_EQ(change_row(change), (std::vector<std::string>{"applied", "appr2", "-"}));
  EXPECT_EQ(relation_name(), "Nieuw BV");
}

TEST_F(ApprovalChangeDecisionTest, RejectingOneRequestRejectsTheChangeAtOnce) {
  add_rule("rule-a", relation_rule(), "hard");
  add_rule("rule-b", relation_rule(), "hard");
  const std::string change = clerk_renames("Nieuw BV");
  const auto requests = requests_on(change);
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(new_status(decide(appr1_, requests[0], "reject")), "rejected");
  // With a rejection the reason does go to the change, next to the user who rejected it, and the
  // other request is not waited for.
  EXPECT_EQ(change_row(change), (std::vector<std::string>{"rejected", "appr1", "Gezien"}));
  EXPECT_EQ(status_of(requests[1]), "pending");
  // The request left over can still be decided, but it finds a change that is already rejected.
  // Its decider, its reason and the relation must stay as they were.
  ASSERT_EQ(new_status(decide(appr2_, requests[1], "approve")), "approved");
  EXPECT_EQ(change_row(change), (std::vector<std::string>{"rejected", "appr1", "Gezien"}));
  EXPECT_EQ(relation_name(), "Oud BV");
}

TEST_F(ApprovalChangeDecisionTest, ChangeThatCannotBeCarriedOutIsRejectedWithItsReason) {
  add_rule("rule-a",
           R"({"type":"entity_change","entity_type":"ledger_account","operation":"create"})",
           "hard");
  auto r =
      as(clerk_, "POST", "/api/v1/ledger?company_id=acme",
         R"({"company_id":"acme","id":"49700","description":"Nieuw","account_type":"ProfitLoss"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string change = decision_json::parse(r.body).value("pending_change_id", "");
  ASSERT_FALSE(change.empty()) << r.body;
  // The account is made by other means before the decision.
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
      "VALUES ('acme', '49700', 'Eerder', 'ProfitLoss')");
  const auto requests = requests_on(change);
  ASSERT_EQ(requests.size(), 1u);
  auto decided = decide(appr1_, requests[0], "approve");
  ASSERT_EQ(decided.status, 200) << decided.body;
  // The decision itself succeeds and the request is stored as approved; it is the change that ends
  // as rejected, with the cause as its reason.
  EXPECT_EQ(new_status(decided), "approved");
  EXPECT_EQ(status_of(requests[0]), "approved");
  const auto row = change_row(change);
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row[0], "rejected");
  EXPECT_NE(row[2], "-");
  // Matching on the description proves that the row made in between was not overwritten.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme' AND id = "
                  "'49700' AND description = 'Eerder'"),
            1);
}

// The request and its change carry the time of the server's clock, in the
// one form SQLite's own time stamps have, whether the change is carried out
// or rejected.
TEST_F(ApprovalChangeDecisionTest, DecisionTimesComeFromTheServersClockInOneForm) {
  add_rule("rule-a", relation_rule(), "hard");
  struct Case {
    std::string decision;
    std::string now;  // the clock when deciding
    std::string status;
    std::string stamped;
  };
  // The first time has a quarter of a second, which is dropped: 12:10:05.250 is stored as
  // 12:10:05. The date and time are split by a blank instead of a T, and the offset is left out.
  const std::vector<Case> cases = {
      {"approve", "2025-06-01T12:10:05.250+00:00", "applied", "2025-06-01 12:10:05"},
      {"reject", "2025-06-01T12:20:00+00:00", "rejected", "2025-06-01 12:20:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision);
    // The name contains the decision, so the second round asks for a real change again, although
    // the first round has already renamed the relation.
    const std::string change = clerk_renames("Naam " + c.decision);
    const auto requests = requests_on(change);
    ASSERT_EQ(requests.size(), 1u);
    // The clock is moved after the change is held and before it is decided, so a stamp taken from
    // the time of the request would not match.
    clock_.set(*core::Timestamp::parse_rfc3339(c.now));
    ASSERT_EQ(decide(appr1_, requests[0], c.decision).status, 200);
    EXPECT_EQ(change_row(change)[0], c.status);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes WHERE id = ?1 AND decided_at = ?2",
                    {change, c.stamped}),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE id = ?1 AND decided_at = ?2",
                    {requests[0], c.stamped}),
              1);
  }
}

TEST_F(ApprovalChangeDecisionTest, RequestWhoseChangeIsGoneAnswersNotFoundAndStaysDecided) {
  // The row pc-gone is never inserted, so the request points to a change that does not exist.
  exec(
      "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
      "required_group_id, status, pending_change_id) VALUES ('apr-lost', 'acme', 0, 'rule-1', "
      "'hard', 'grp-acme', 'pending', 'pc-gone')");
  auto r = decide(appr1_, "apr-lost", "approve");
  EXPECT_EQ(r.status, 404);
  // The 404 concerns the change and not the request: the decision is kept although nothing could
  // be carried out.
  EXPECT_EQ(status_of("apr-lost"), "approved");
}

TEST_F(ApprovalChangeDecisionTest, RejectingASoftRequestLeavesAnAppliedChangeAsItIs) {
  add_rule("rule-s", relation_rule(), "soft");
  const std::string change = clerk_renames("Nieuw BV");
  EXPECT_EQ(relation_name(), "Nieuw BV");
  // With a soft rule alone the rename goes through at once, as the name just checked shows. The
  // request is therefore looked up through the change it refers to, which must already be applied.
  auto rows = db().query(
      "SELECT ar.id, pc.id FROM approval_requests ar JOIN pending_changes pc ON pc.company_id = "
      "ar.company_id AND pc.id = ar.pending_change_id WHERE ar.company_id = 'acme' AND pc.status "
      "= 'applied'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const std::string request = (*rows)[0].str(0);
  const std::string applied = (*rows)[0].str(1);
  // The rejection is recorded on the request and nothing is turned back: the change stays applied
  // and the relation keeps its new name.
  ASSERT_EQ(new_status(decide(appr1_, request, "reject")), "rejected");
  EXPECT_EQ(change_row(applied)[0], "applied");
  EXPECT_EQ(relation_name(), "Nieuw BV");
}

}  // namespace
}  // namespace tallvane::api::testing
