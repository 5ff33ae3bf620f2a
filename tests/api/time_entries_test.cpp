// The time-entry routes through the real server: who recorded an entry
// (the session's user, none for an API key), the clock's local date when
// none is sent, a date that is not "%Y-%m-%d" refused with nothing stored,
// the answers' members, and the refusals of the request readers.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "storage/seed_permissions.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Each test starts with one company, the seeded groups and a single user, and holds both a session
// and an API key of that same user. A test can thus send an entry either way and see that only the
// credentials decide whether a recorder is stored.
class TimeEntriesApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    add_company("bakkerij");
    ASSERT_TRUE(storage::seed_company_groups(db(), "bakkerij"));
    add_user("anna", {{"bakkerij", "Boekhouder"}}, {"bakkerij"}, true, "Anna de Vries");
    // 23:30 in UTC is already the next day in the server's local time.
    clock_.set(*core::Timestamp::parse_rfc3339("2025-06-30T23:30:00+00:00"));
    // The offset is in seconds. 23:30 UTC on 30 June plus 7200 seconds is 01:30 on 1 July, so a
    // date taken from UTC would show up as 2025-06-30.
    clock_.set_local_offset(2 * 3600);
    session_ = add_session("anna");
    key_ = add_api_key("anna", "bakkerij");
    start();
  }
  std::string session_;
  std::string key_;
};

TEST_F(TimeEntriesApiTest, EntriesCarryTheirRecorderAndTheLocalDateAndListAsRecorded) {
  // The action has blanks around it and entry_date is left out, so the answer must show the
  // trimmed text and the clock's local date.
  auto by_session = as(session_, "POST", "/api/v1/time-entries?company_id=bakkerij",
                       R"({"company_id":"bakkerij","action":" intake ","minutes":90,"note":"n"})");
  ASSERT_EQ(by_session.status, 200) << by_session.body;
  const json made = json::parse(by_session.body);
  // Comparing dumps of ordered_json pins the order of the members as well as their values. The id
  // is copied from the answer because only its presence matters here.
  EXPECT_EQ(made.dump(), json({{"status", "created"},
                               {"id", made["id"]},
                               {"company_id", "bakkerij"},
                               {"action", "intake"},
                               {"minutes", 90},
                               {"entry_date", "2025-07-01"}})
                             .dump());
  // This entry is recorded second but dated a day earlier, which lets the list order and the date
  // filter below be told apart.
  auto by_key = send("POST", "/api/v1/time-entries?company_id=bakkerij", key_headers(key_),
                     R"({"action":"controle","minutes":15,"entry_date":"2025-06-30"})");
  ASSERT_EQ(by_key.status, 200) << by_key.body;

  auto list = as(session_, "GET", "/api/v1/time-entries?company_id=bakkerij");
  ASSERT_EQ(list.status, 200) << list.body;
  const json body = json::parse(list.body);
  ASSERT_EQ(body["items"].size(), 2U);
  EXPECT_EQ(body["items"][0]["user_id"], "anna");
  EXPECT_EQ(body["items"][0]["user_name"], "Anna de Vries");
  EXPECT_EQ(body["items"][0]["note"], "n");
  // The key belongs to anna as well, yet her id and name must not appear on an entry made with it.
  EXPECT_TRUE(body["items"][1]["user_id"].is_null());
  EXPECT_TRUE(body["items"][1]["user_name"].is_null());
  EXPECT_EQ(body["total_minutes"], 105);
  EXPECT_EQ(body["recommended_actions"],
            json::parse(R"(["intake","boekingen","controle","btw_aangifte","jaarrekening",)"
                        R"("klantgesprek","overig"])"));

  // The upper bound is inclusive: the entry of 30 June counts with its 15 minutes and the 90
  // minutes of 1 July fall outside. A bound that is not sent is answered as null.
  auto summary =
      as(session_, "GET", "/api/v1/time-entries/summary?company_id=bakkerij&to=2025-06-30");
  ASSERT_EQ(summary.status, 200) << summary.body;
  EXPECT_EQ(json::parse(summary.body).dump(),
            R"({"company_id":"bakkerij","from":null,"to":"2025-06-30","total_minutes":15,)"
            R"("by_action":[{"action":"controle","minutes":15,"entries":1}]})");

  const std::string id = std::to_string(made["id"].get<std::int64_t>());
  auto gone = as(session_, "DELETE", "/api/v1/time-entries/" + id + "?company_id=bakkerij");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(json::parse(gone.body).dump(), R"({"status":"deleted","id":)" + id + "}");
  // The row is already gone, so repeating the request is a 404 that names the entity and not a
  // second success.
  auto again = as(session_, "DELETE", "/api/v1/time-entries/" + id + "?company_id=bakkerij");
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_EQ(json::parse(again.body)["error_params"]["entity"], "TimeEntry");
}

TEST_F(TimeEntriesApiTest, RefusedRequestsStoreNothing) {
  // Where a body has two faults the table also fixes the order of the checks: a blank action with
  // -1 minutes is answered for the action. 1441 is one minute more than 24 * 60. Minutes sent as a
  // string are a 422, while a limit or a path id that is no number is a 400.
  const struct {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string error_key;  // empty: not a coded answer
  } cases[] = {
      {"POST", "/api/v1/time-entries?company_id=bakkerij",
       R"({"company_id":"bakkerij","action":"intake","minutes":5,"entry_date":"1-7-2025"})", 400,
       "error.time_entry.invalid_date"},
      {"POST", "/api/v1/time-entries?company_id=bakkerij",
       R"({"company_id":"bakkerij","action":"intake","minutes":5,"entry_date":""})", 400,
       "error.time_entry.invalid_date"},
      {"POST", "/api/v1/time-entries?company_id=bakkerij",
       R"({"company_id":"bakkerij","action":"  ","minutes":-1})", 400,
       "error.time_entry.action_required"},
      {"POST", "/api/v1/time-entries?company_id=bakkerij",
       R"({"company_id":"bakkerij","action":"intake","minutes":1441})", 400,
       "error.time_entry.over_24h"},
      {"POST", "/api/v1/time-entries?company_id=bakkerij",
       R"({"company_id":"bakkerij","action":"intake","minutes":"5"})", 422, ""},
      {"GET", "/api/v1/time-entries?company_id=bakkerij&limit=veel", "", 400, ""},
      {"DELETE", "/api/v1/time-entries/een?company_id=bakkerij", "", 400, ""},
  };
  for (const auto& c : cases) {
    // An empty body in the table means that no body is sent at all, which differs from sending an
    // empty string.
    auto r = as(session_, c.method, c.target,
                c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    if (!c.error_key.empty()) {
      EXPECT_EQ(json::parse(r.body)["error_key"], c.error_key) << c.body;
    }
  }
  // Counted once after all cases, so a row left by any one of them fails the test.
  EXPECT_EQ(count("SELECT COUNT(*) FROM time_entries"), 0);
}

}  // namespace
}  // namespace tallvane::api::testing
