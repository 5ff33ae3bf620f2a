// What may and may not release a booking that a hard approval rule holds,
// through the real server: a company from a chart template, an approver
// group, a hard rule "Inkoop boven 5.000" made through the rules API. Edits by
// the bookkeeper (who may also manage the rules) keep the purchase out of the
// books until an approver decides on a request made for its new content;
// nobody who booked or changed it decides; the limit compares the amount the
// books count; a booking that never counted is not reversed; and the history
// of requests is for those who approve or read the reports.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "approvals/engine.hpp"
#include "approvals/seam.hpp"
#include "core/json.hpp"
#include "journal/approval_seam.hpp"

namespace tallvane::api::testing {
namespace {

using release_json = nlohmann::ordered_json;

constexpr const char* kReleaseCompany = "vrijbv";

class ApprovalReleaseTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    tallvane::approvals::install_approval_engine();
    add_user("boss", {{"default", "Admin"}}, {"default"}, true, "Beheerder");
    boss_ = add_session("boss");
    start();
    ASSERT_NO_FATAL_FAILURE(make_company());
  }

  void TearDown() override {
    journal::set_transaction_rule_matcher(nullptr);
    journal::set_approver_notifier(nullptr);
    tallvane::approvals::set_entity_approval_step(nullptr);
    ApiTest::TearDown();
  }

  http::ClientResponse raw(const std::string& token, const std::string& method,
                           const std::string& path, const release_json& body = nullptr) {
    const std::string sep = path.find('?') == std::string::npos ? "?" : "&";
    return as(token, method, path + sep + "company_id=" + kReleaseCompany,
              body.is_null() ? std::nullopt : std::optional<std::string>(body.dump()));
  }
  release_json call(const std::string& token, const std::string& method, const std::string& path,
                    const release_json& body = nullptr) {
    auto r = raw(token, method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << " " << body.dump() << ": " << r.body;
    auto j = release_json::parse(r.body, nullptr, false);
    return j.is_discarded() ? release_json(r.body) : j;
  }
  static std::string error_key_of(const http::ClientResponse& r) {
    auto j = release_json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error_key", r.body) : r.body;
  }

  // Bea books and may manage the rules (a bookkeeper's default keys); Anton
  // and Carla approve. Bea and Anton are in the approver group too.
  void make_company() {
    call(boss_, "POST", "/api/v1/companies", {{"id", kReleaseCompany}, {"name", "Vrij BV"}});
    call(boss_, "POST", "/api/v1/coa-templates/apply",
         {{"company_id", kReleaseCompany}, {"template_id", "algemeen"}});
    for (const char* user : {"bea", "anton", "carla"}) {
      add_user(user, {{kReleaseCompany, "Boekhouder"}}, {kReleaseCompany}, true, user);
    }
    bea_ = add_session("bea");
    anton_ = add_session("anton");
    carla_ = add_session("carla");
    release_json group = call(boss_, "POST", "/api/v1/groups/create",
                              {{"company_id", kReleaseCompany},
                               {"name", "Goedkeurders"},
                               {"permissions", {"booking.approve"}}});
    ASSERT_TRUE(group.contains("id")) << group.dump();
    group_ = group["id"].get<std::string>();
    for (const char* user : {"bea", "anton", "carla"}) {
      call(boss_, "POST", "/api/v1/groups/add-user",
           {{"company_id", kReleaseCompany}, {"group_id", group_}, {"user_id", user}});
    }
    release_json rule = call(bea_, "POST", "/api/v1/approvals/rules/create",
                             {{"company_id", kReleaseCompany},
                              {"name", "Inkoop boven 5.000"},
                              {"trigger",
                               {{"type", "journal_and_amount"},
                                {"journal_id", "INKOOP"},
                                {"amount", "5000"},
                                {"side", "debit"}}},
                              {"approver_group_id", group_},
                              {"mode", "hard"}});
    rule_ = rule.value("id", "");
    ASSERT_FALSE(rule_.empty()) << rule.dump();
  }

  static release_json line(int nr, const char* account, const std::string& amount,
                           const char* side) {
    return {{"line_nr", nr},           {"account_id", account}, {"effective_date", "2025-03-10"},
            {"description", "Inkoop"}, {"amount", amount},      {"debit_credit", side}};
  }
  // A purchase invoice: net on purchases, VAT to claim, the total owed.
  static release_json purchase(const std::string& net, const std::string& vat,
                               const std::string& total) {
    return {{"company_id", kReleaseCompany},
            {"id", 0},
            {"journal_id", "INKOOP"},
            {"description", "Inkoopfactuur " + net},
            {"period_number", 3},
            {"fiscal_year", 2025},
            {"date", "2025-03-10"},
            {"lines",
             {line(1, "40000", net, "Debit"), line(2, "15200", vat, "Debit"),
              line(3, "16000", total, "Credit")}}};
  }
  std::int64_t book(const std::string& token, const release_json& booking) {
    release_json booked = call(token, "POST", "/api/v1/journals/book?force=true", booking);
    EXPECT_TRUE(booked.contains("id")) << booked.dump();
    return booked.value("id", std::int64_t{0});
  }
  // The stored booking as the update body takes it.
  release_json stored(std::int64_t tx) {
    release_json t = call(boss_, "GET", "/api/v1/transactions/get?id=" + std::to_string(tx));
    for (const char* extra :
         {"review_status", "review_note", "reviewed_at", "reviewed_by", "reviewed_by_name"}) {
      t.erase(extra);
    }
    return t;
  }
  http::ClientResponse edit(const std::string& token, const release_json& booking) {
    return raw(token, "PUT", "/api/v1/transactions/update", booking);
  }

  std::int64_t posted(std::int64_t tx) {
    return count("SELECT is_posted FROM transactions WHERE company_id = ?1 AND id = ?2",
                 {std::string(kReleaseCompany), tx});
  }
  std::string trial_balance_debit() {
    return call(boss_, "GET", "/api/v1/reports/trial-balance?fiscal_year=2025&date=2025-12-31")
        .value("total_debit", "?");
  }
  void set_rule_enabled(bool enabled) {
    call(bea_, "POST", "/api/v1/approvals/rules/update",
         {{"company_id", kReleaseCompany}, {"id", rule_}, {"enabled", enabled}});
  }
  // The pending requests of one booking in an approver's inbox.
  std::vector<std::string> pending_for(const std::string& token, std::int64_t tx) {
    std::vector<std::string> ids;
    const release_json inbox = call(token, "GET", "/api/v1/approvals/pending");
    for (const auto& item : inbox["items"]) {
      if (item["transaction_id"] == tx) ids.push_back(item["id"].get<std::string>());
    }
    return ids;
  }
  http::ClientResponse decide(const std::string& token, const std::string& id,
                              const std::string& decision) {
    return raw(token, "POST", "/api/v1/approvals/decide",
               {{"company_id", kReleaseCompany}, {"id", id}, {"decision", decision}});
  }

  std::string boss_, bea_, anton_, carla_, group_, rule_;
};

// Each road the bookkeeper has to a held purchase of 5,000.00 leaves it out
// of the books, pending or rejected; only an approver's decision on the
// request made for the new content lets it count.
TEST_F(ApprovalReleaseTest, NoEditReleasesAHeldPurchase) {
  struct Road {
    std::string name;
    bool reject_first;
    std::function<void(release_json&)> change;
    std::function<void()> before;
    std::function<void()> after;
  };
  const std::vector<Road> roads = {
      {"split the line in two",
       false,
       [](release_json& t) {
         t["lines"] = {line(1, "40000", "2500.00", "Debit"), line(2, "40000", "2500.00", "Debit"),
                       line(3, "15200", "1050.00", "Debit"), line(4, "16000", "6050.00", "Credit")};
       },
       {},
       {}},
      {"move it to another journal",
       false,
       [](release_json& t) { t["journal_id"] = "MEMO"; },
       {},
       {}},
      {"switch the rule off, edit, switch it on", false,
       [](release_json& t) { t["description"] = "Inkoopfactuur gecorrigeerd"; },
       [this] { set_rule_enabled(false); }, [this] { set_rule_enabled(true); }},
      {"split the line of a rejected purchase",
       true,
       [](release_json& t) {
         t["lines"] = {line(1, "40000", "2500.00", "Debit"), line(2, "40000", "2500.00", "Debit"),
                       line(3, "15200", "1050.00", "Debit"), line(4, "16000", "6050.00", "Credit")};
       },
       {},
       {}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string debit_before = trial_balance_debit();
    const std::int64_t tx = book(bea_, purchase("5000.00", "1050.00", "6050.00"));
    ASSERT_EQ(posted(tx), 0);
    if (road.reject_first) {
      const auto first = pending_for(anton_, tx);
      ASSERT_EQ(first.size(), 1u);
      ASSERT_EQ(decide(anton_, first[0], "reject").status, 200);
    }
    if (road.before) road.before();
    release_json changed = stored(tx);
    road.change(changed);
    auto edited = edit(bea_, changed);
    ASSERT_EQ(edited.status, 200) << edited.body;
    EXPECT_TRUE(release_json::parse(edited.body)["approval"]["hard_locked"]) << edited.body;
    if (road.after) road.after();
    EXPECT_EQ(posted(tx), 0);
    EXPECT_EQ(trial_balance_debit(), debit_before);
    // The old request no longer decides anything; the one for the new
    // content does, and only an approver's approval of it lets it count.
    const auto waiting = pending_for(anton_, tx);
    ASSERT_EQ(waiting.size(), 1u);
    ASSERT_EQ(decide(anton_, waiting[0], "approve").status, 200);
    EXPECT_EQ(posted(tx), 1);
    EXPECT_NE(trial_balance_debit(), debit_before);
  }
}

// The request an edit cancels and the one an approver then decides carry the
// time of the server's clock, in the one form SQLite's own time stamps have.
TEST_F(ApprovalReleaseTest, CancellationAndDecisionAreStampedByTheServersClockInOneForm) {
  const std::int64_t tx = book(bea_, purchase("5000.00", "1050.00", "6050.00"));
  const auto first = pending_for(anton_, tx);
  ASSERT_EQ(first.size(), 1u);
  clock_.set(*core::Timestamp::parse_rfc3339("2025-06-01T12:15:30.500+00:00"));
  release_json changed = stored(tx);
  changed["description"] = "Inkoopfactuur gecorrigeerd";
  ASSERT_EQ(edit(bea_, changed).status, 200);
  const auto second = pending_for(anton_, tx);
  ASSERT_EQ(second.size(), 1u);
  clock_.set(*core::Timestamp::parse_rfc3339("2025-06-01T12:40:00+00:00"));
  ASSERT_EQ(decide(anton_, second[0], "approve").status, 200);
  auto stamp = [&](const std::string& id) {
    auto row =
        db().query_one("SELECT status, decided_at FROM approval_requests WHERE id = ?1", {id});
    return row && *row ? (*row)->str(0) + " " + (*row)->str(1) : "";
  };
  EXPECT_EQ(stamp(first[0]), "cancelled 2025-06-01 12:15:30");
  EXPECT_EQ(stamp(second[0]), "approved 2025-06-01 12:40:00");
}

// A rule deleted while it holds a booking stops new matches only: its
// request stays listed and decidable, an edit keeps the booking held.
TEST_F(ApprovalReleaseTest, DeletingTheRuleNeitherPostsNorHidesItsRequests) {
  const std::int64_t tx = book(bea_, purchase("5000.00", "1050.00", "6050.00"));
  ASSERT_EQ(posted(tx), 0);
  call(bea_, "POST", "/api/v1/approvals/rules/delete",
       {{"company_id", kReleaseCompany}, {"id", rule_}});
  release_json changed = stored(tx);
  changed["description"] = "Zonder regel";
  ASSERT_EQ(edit(bea_, changed).status, 200);
  EXPECT_EQ(posted(tx), 0);
  const auto waiting = pending_for(anton_, tx);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(call(anton_, "GET",
                 "/api/v1/approvals/for-transaction?transaction_id=" + std::to_string(tx))["items"]
                .size(),
            2u);
  ASSERT_EQ(decide(anton_, waiting[0], "approve").status, 200);
  EXPECT_EQ(posted(tx), 1);
}

// A colleague's change keeps Bea as the one who asked, and makes the
// colleague one who may not decide either.
TEST_F(ApprovalReleaseTest, AColleaguesEditDoesNotLetTheBookerApprove) {
  const std::int64_t tx = book(bea_, purchase("6000.00", "1260.00", "7260.00"));
  ASSERT_EQ(posted(tx), 0);
  release_json changed = stored(tx);
  changed["description"] = "Inkoopfactuur, door Anton nagekeken";
  ASSERT_EQ(edit(anton_, changed).status, 200);
  const auto waiting = pending_for(carla_, tx);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE id = ?1 AND requested_by = 'bea'",
                  {waiting[0]}),
            1);
  for (const std::string* who : {&bea_, &anton_}) {
    auto refused = decide(*who, waiting[0], "approve");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(error_key_of(refused), "error.approval.own_request");
    EXPECT_EQ(posted(tx), 0);
  }
  // Nor does a booking nobody asked for before let its booker decide once a
  // colleague's change brings it over the limit.
  const std::int64_t small = book(bea_, purchase("100.00", "21.00", "121.00"));
  ASSERT_EQ(posted(small), 1);
  release_json bigger = stored(small);
  bigger["lines"] = {line(1, "40000", "8000.00", "Debit"), line(2, "15200", "1680.00", "Debit"),
                     line(3, "16000", "9680.00", "Credit")};
  ASSERT_EQ(edit(anton_, bigger).status, 200);
  EXPECT_EQ(posted(small), 0);
  const auto raised = pending_for(carla_, small);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(error_key_of(decide(bea_, raised[0], "approve")), "error.approval.own_request");

  ASSERT_EQ(decide(carla_, waiting[0], "approve").status, 200);
  EXPECT_EQ(posted(tx), 1);
}

// The limit is in the books' currency: USD 4,999.99 at 12 stands at
// 59,999.88 and is held; the inbox shows both amounts.
TEST_F(ApprovalReleaseTest, TheLimitComparesTheAmountTheBooksCount) {
  release_json dollars = purchase("4999.99", "0.00", "4999.99");
  dollars["lines"] = {line(1, "40000", "4999.99", "Debit"), line(2, "16000", "4999.99", "Credit")};
  dollars["currency"] = "USD";
  dollars["exchange_rate"] = "12";
  const std::int64_t tx = book(bea_, dollars);
  EXPECT_EQ(posted(tx), 0);
  release_json item;
  const release_json inbox = call(anton_, "GET", "/api/v1/approvals/pending");
  for (const auto& i : inbox["items"]) {
    if (i["transaction_id"] == tx) item = i;
  }
  ASSERT_TRUE(item.is_object());
  EXPECT_EQ(item["currency"], "USD");
  EXPECT_EQ(item["debit_total"], 4999.99);
  EXPECT_EQ(item["base_debit_total"], 59999.88);
}

TEST_F(ApprovalReleaseTest, ABookingThatNeverCountedIsNotReversed) {
  const std::int64_t tx = book(bea_, purchase("5000.00", "1050.00", "6050.00"));
  ASSERT_EQ(posted(tx), 0);
  const std::int64_t before = count("SELECT COUNT(*) FROM transactions");
  auto refused = raw(bea_, "POST", "/api/v1/transactions/reverse",
                     {{"company_id", kReleaseCompany}, {"id", tx}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(error_key_of(refused), "error.cannot_reverse_unposted");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), before);
}

// The requests of held master-data changes (number 0) and of bookings, with
// deciders and reasons, are for approvers and report readers only.
TEST_F(ApprovalReleaseTest, TheHistoryNeedsApprovingOrReportReading) {
  add_user("dirk", {}, {kReleaseCompany}, true, "Dirk");
  const std::string dirk = add_session("dirk");
  for (const char* number : {"0", "1"}) {
    SCOPED_TRACE(number);
    auto refused =
        raw(dirk, "GET", std::string("/api/v1/approvals/for-transaction?transaction_id=") + number);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(error_key_of(refused), "error.permission_denied");
  }
  add_user("rita", {{kReleaseCompany, "Readonly"}}, {kReleaseCompany}, true, "Rita");
  EXPECT_EQ(
      raw(add_session("rita"), "GET", "/api/v1/approvals/for-transaction?transaction_id=0").status,
      200);
  EXPECT_EQ(raw(carla_, "GET", "/api/v1/approvals/for-transaction?transaction_id=0").status, 200);
}

}  // namespace
}  // namespace tallvane::api::testing
