// The fiscal periods module through the real server: listing, making the
// twelve periods of a year (start months 1 and 7), closing one period, and
// the follow-ups of a close through their seam.
#include <gtest/gtest.h>

#include "companies/period_close_followups.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using tallvane::companies::BudgetAlertSent;

class PeriodsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    start();
  }
  void TearDown() override {
    // Reset here rather than at the end of a test, since a failing ASSERT leaves the test body
    // early and the recorder would then stay installed for the next test.
    tallvane::companies::set_period_close_followups(nullptr);
    ApiTest::TearDown();
  }
  http::ClientResponse as_admin(const std::string& method, const std::string& target) {
    return send(method, target, session_headers(admin_));
  }
  // Replaces an existing row, so a test can set the same key again to change a switch between two
  // requests.
  void set(const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', ?1, ?2)",
         {key, value});
  }
  std::string admin_;
};

TEST_F(PeriodsTest, MakesListsAndKeepsClosedPeriods) {
  // Listing a year that has no periods answers an empty array and does not make them.
  EXPECT_EQ(as_admin("GET", "/api/v1/periods?year=2024").body, "[]");
  auto made = as_admin("POST", "/api/v1/periods?year=2024");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, R"({"status":"created","year":2024})");
  auto closed = as_admin("POST", "/api/v1/periods/close?year=2024&period=2");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.body, R"({"status":"closed","year":2024,"period":2,"email_status":null,)"
                         R"("budget_alert_status":null})");
  // Making the year a second time succeeds but must neither add rows nor reopen period 2; the size
  // and status checks below depend on this call.
  EXPECT_EQ(as_admin("POST", "/api/v1/periods?year=2024").status, 200);
  auto list = as_admin("GET", "/api/v1/periods?year=2024");
  ASSERT_EQ(list.status, 200);
  const json j = json::parse(list.body);
  ASSERT_EQ(j.size(), 12U);
  // The array is in period order, so index 1 is period 2. 2024 is a leap year, hence the end on
  // the 29th. The comparison is on text, so the order of the keys counts too.
  EXPECT_EQ(j[1].dump(),
            R"({"company_id":"default","fiscal_year":2024,"period_number":2,)"
            R"("description":"Periode 2","start_date":"2024-02-01","end_date":"2024-02-29",)"
            R"("status":"Closed"})");
  EXPECT_EQ(j[0]["status"], "Open");
}

TEST_F(PeriodsTest, StartMonthSevenSpansTwoCalendarYears) {
  set("fiscal_year_start_month", "7");
  ASSERT_EQ(as_admin("POST", "/api/v1/periods?year=2024").status, 200);
  const json j = json::parse(as_admin("GET", "/api/v1/periods?year=2024").body);
  ASSERT_EQ(j.size(), 12U);
  // Index i starts i months after July: 5 gives December 2024, 6 crosses into January 2025 and 11
  // ends in June 2025. The fiscal year stays 2024 throughout, named after the calendar year it
  // starts in.
  struct Case {
    int index;
    const char* start;
    const char* end;
  } cases[] = {{0, "2024-07-01", "2024-07-31"},
               {5, "2024-12-01", "2024-12-31"},
               {6, "2025-01-01", "2025-01-31"},
               {11, "2025-06-01", "2025-06-30"}};
  for (const Case& c : cases) {
    EXPECT_EQ(j[c.index]["start_date"], c.start);
    EXPECT_EQ(j[c.index]["end_date"], c.end);
    EXPECT_EQ(j[c.index]["fiscal_year"], 2024);
  }
}

class RecordingFollowUps final : public tallvane::companies::PeriodCloseFollowUps {
 public:
  std::optional<std::expected<std::string, std::string>> send_monthly_pl_email(
      storage::Pool&, std::string_view, std::int32_t, std::uint8_t month) const override {
    ++calls;
    if (month == 3)
      return std::expected<std::string, std::string>(
          std::unexpected("accountant_email is not configured"));
    return std::expected<std::string, std::string>("acc@example.nl");
  }
  std::optional<storage::Result<BudgetAlertSent>> run_budget_alert(
      storage::Pool&, std::string_view, std::int32_t, std::uint8_t month) const override {
    ++calls;
    if (month == 3) {
      return storage::Result<BudgetAlertSent>(
          storage::fail(storage::DomainError::validation("error.notification_email_missing")));
    }
    // Zero alerts and no recipient is a success with nothing to send, reported differently from a
    // failure.
    if (month == 4) return storage::Result<BudgetAlertSent>(BudgetAlertSent{0, std::nullopt});
    return storage::Result<BudgetAlertSent>(BudgetAlertSent{3, "boss@example.nl"});
  }
  // Mutable because the overrides are const; atomic so the test can read it while requests may be
  // handled on another thread.
  mutable std::atomic<int> calls{0};
};

TEST_F(PeriodsTest, CloseReportsItsFollowUps) {
  auto followups = std::make_shared<RecordingFollowUps>();
  tallvane::companies::set_period_close_followups(followups);
  ASSERT_EQ(as_admin("POST", "/api/v1/periods?year=2024").status, 200);

  // Settings off: nothing attempted.
  auto off = json::parse(as_admin("POST", "/api/v1/periods/close?year=2024&period=1").body);
  EXPECT_TRUE(off["email_status"].is_null());
  EXPECT_EQ(followups->calls, 0);

  set("email_on_period_close", "true");
  set("budget_alert_enabled", "true");
  struct Case {
    int period;
    json email;
    json alert;
  } cases[] = {
      {2, "sent to acc@example.nl", "sent 3 to boss@example.nl"},
      {3, "failed: accountant_email is not configured",
       R"(failed: Validation("error.notification_email_missing"))"},
      {4, "sent to acc@example.nl", "nothing_to_alert (0 within budget)"},
      {13, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto r = as_admin("POST", "/api/v1/periods/close?year=2024&period=" + std::to_string(c.period));
    ASSERT_EQ(r.status, 200) << r.body;
    const json j = json::parse(r.body);
    EXPECT_EQ(j["email_status"], c.email) << c.period;
    EXPECT_EQ(j["budget_alert_status"], c.alert) << c.period;
  }
  // Periods 1 to 4 are closed, including 3 with its failed follow-ups; 13 adds no closed row. The
  // query does not filter on company, so it has to run before acme's periods are made.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE fiscal_year = 2024 AND "
                  "status = 'Closed'"),
            4);
  set("email_on_period_close", "True");
  // `budget_alert_enabled` is still "true" here, so the null alert status comes from having no
  // follow-ups installed.
  tallvane::companies::set_period_close_followups(nullptr);
  auto quiet = json::parse(as_admin("POST", "/api/v1/periods/close?year=2024&period=5").body);
  EXPECT_TRUE(quiet["email_status"].is_null());
  EXPECT_TRUE(quiet["budget_alert_status"].is_null());

  // Company `default`'s switches never mail for another company.
  set("email_on_period_close", "true");
  tallvane::companies::set_period_close_followups(followups);
  add_user("acme_boss", {{"acme", "Admin"}}, {"acme"});
  const auto acme_boss = session_headers(add_session("acme_boss"));
  ASSERT_EQ(send("POST", "/api/v1/periods?year=2024&company_id=acme", acme_boss).status, 200);
  // The earlier closes already raised the counter, so the check is against this baseline and not
  // against zero.
  const int before = followups->calls;
  auto other = send("POST", "/api/v1/periods/close?year=2024&period=1&company_id=acme", acme_boss);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_TRUE(json::parse(other.body)["email_status"].is_null());
  EXPECT_TRUE(json::parse(other.body)["budget_alert_status"].is_null());
  EXPECT_EQ(followups->calls, before);
}

TEST_F(PeriodsTest, RefusesBadQueriesAndCallersWithoutTheKey) {
  // 300 does not fit the 8-bit month that the follow-ups take.
  EXPECT_EQ(as_admin("POST", "/api/v1/periods/close?period=300").status, 400);
  EXPECT_EQ(as_admin("GET", "/api/v1/periods?year=abc").status, 400);
  EXPECT_EQ(as_admin("POST", "/api/v1/periods?year=99999").status, 400);
  add_user("viewer", {{"default", "Boekhouder"}}, {"default"});
  // Takes the permission from the whole group, leaving a member who can still read. The 200 on the
  // listing below shows the session itself is valid, so the refusal of the POST is about the
  // missing key.
  exec(
      "DELETE FROM group_permissions WHERE permission_key = 'ledger.manage' AND group_id IN "
      "(SELECT id FROM groups WHERE company_id = 'default' AND name = 'Boekhouder')");
  const std::string token = add_session("viewer");
  EXPECT_EQ(send("GET", "/api/v1/periods?year=2024", session_headers(token)).status, 200);
  auto r = send("POST", "/api/v1/periods?year=2024", session_headers(token));
  EXPECT_EQ(r.status, 400) << r.body;
  // The refusal must come before any row is written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE fiscal_year = 2024"), 0);
}

}  // namespace
}  // namespace tallvane::api::testing
