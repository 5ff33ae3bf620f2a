// The VAT module through the real server: VAT codes, dated rates and the
// rate in force on a date, the mapping of accounts to the return's boxes and
// the filed status of return periods, with the permission and company checks
// of every change.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Every test starts from two companies, default and acme, with boss as Admin in both. Requests go
// out under the session id in admin_, which a test replaces through on_day when it moves the
// clock, so helpers must read admin_ at the moment of the call rather than keep a copy.
class VatApiTest : public ApiTest {
 protected:
  // The base SetUp runs first because the seeding helpers build on what it prepares. start() comes
  // last, so the server comes up with the company, the user and the session in place. Tests add
  // further companies, users and sessions while the server runs and expect them to count in the
  // next request.
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    admin_ = add_session("boss");
    start();
  }
  // The default body is an empty optional, meaning no body at all, which is not the same as an
  // empty string. The body is moved on, and the session header is built anew for each call, so a
  // session swapped in by on_day takes effect at once.
  http::ClientResponse as_admin(const std::string& method, const std::string& target,
                                std::optional<std::string> body = {}) {
    return send(method, target, session_headers(admin_), std::move(body));
  }
  // An object without the key gives "", which matches no expected key, so a comparison fails with
  // a readable message. A body that is not JSON makes parse throw, and that fails the test too.
  static std::string error_key(const http::ClientResponse& r) {
    return json::parse(r.body).value("error_key", "");
  }
  // The company goes in both the query and the body. The rate is passed as text because a JSON
  // number is refused. ASSERT_EQ needs a void function and leaves this helper alone on failure:
  // the test is marked failed, yet its next lines still run.
  void create_code(const std::string& company, const std::string& id, const std::string& rate) {
    auto r = as_admin(
        "POST", "/api/v1/vat/codes?company_id=" + company,
        json{{"company_id", company}, {"id", id}, {"description", "BTW " + id}, {"rate", rate}}
            .dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Hands back the response instead of asserting, so the same helper serves accepted and refused
  // periods. The query names no company; the one in the body is what counts.
  http::ClientResponse add_period(const json& body) {
    return as_admin("POST", "/api/v1/vat/rates", body.dump());
  }
  // Today is `day` at noon, with a session that runs then.
  void on_day(const std::string& day) {
    // The clock moves before the session is made, so that the new session is dated on the new day;
    // in the other order it would carry the old time. The parse result is dereferenced directly,
    // so `day` must be a real date written as YYYY-MM-DD. Noon UTC falls on that same date in
    // zones from UTC-12 to UTC+11.
    clock_.set(*core::Timestamp::parse_rfc3339(day + "T12:00:00+00:00"));
    admin_ = add_session("boss");
  }
  std::string admin_;
};

// Codes are created as 9, 21, 0 and come back as 0, 21, 9: ids are compared as text, where "21"
// sorts before "9". The body is compared as one string, so the order of its keys is checked as
// well.
TEST_F(VatApiTest, CodesAreListedInTextOrderWithTheirRateAsSent) {
  EXPECT_EQ(as_admin("GET", "/api/v1/vat/codes").body, "[]");
  create_code("default", "9", "9");
  create_code("default", "21", "21.00");
  // Two details are pinned here. The spaces around " default " are dropped before the row is
  // stored, and an account sent as "" is kept as "", while one that is not sent reads back as
  // null.
  auto zero = as_admin("POST", "/api/v1/vat/codes",
                       R"({"company_id":" default ","id":"0","description":"Vrijgesteld",)"
                       R"("rate":"0","to_pay_account_id":"","to_claim_account_id":"1510"})");
  ASSERT_EQ(zero.status, 200) << zero.body;
  EXPECT_EQ(zero.body, R"({"status":"created","id":"0"})");
  auto list = as_admin("GET", "/api/v1/vat/codes");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            R"([{"company_id":"default","id":"0","description":"Vrijgesteld","rate":"0",)"
            R"("to_pay_account_id":"","to_claim_account_id":"1510"},)"
            R"({"company_id":"default","id":"21","description":"BTW 21","rate":"21.00",)"
            R"("to_pay_account_id":null,"to_claim_account_id":null},)"
            R"({"company_id":"default","id":"9","description":"BTW 9","rate":"9",)"
            R"("to_pay_account_id":null,"to_claim_account_id":null}])");
  // Another company's list does not show them.
  EXPECT_EQ(as_admin("GET", "/api/v1/vat/codes?company_id=acme").body, "[]");
}

TEST_F(VatApiTest, CodeWritesAnswerConflictsAndMissingRows) {
  create_code("default", "21", "21");
  // The id is taken within the company, so a second code 21 is a conflict even though its rate and
  // description differ.
  auto twice = as_admin("POST", "/api/v1/vat/codes",
                        R"({"company_id":"default","id":"21","description":"x","rate":"19"})");
  EXPECT_EQ(twice.status, 409) << twice.body;
  EXPECT_EQ(error_key(twice), "error.already_exists");

  // An edit finds its row by company and id and replaces the other values. The rate keeps the
  // decimals it was sent with: "21" becomes "21.0", not a normalised number.
  auto edit = as_admin("PUT", "/api/v1/vat/codes/update",
                       R"({"company_id":"default","id":"21","description":"Hoog","rate":"21.0",)"
                       R"("to_pay_account_id":"1500"})");
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(edit.body, R"({"status":"updated"})");
  const json listed = json::parse(as_admin("GET", "/api/v1/vat/codes").body);
  EXPECT_EQ(listed[0]["description"], "Hoog");
  EXPECT_EQ(listed[0]["rate"], "21.0");
  EXPECT_EQ(listed[0]["to_pay_account_id"], "1500");

  // An update does not create: an id that is not there gives 404, and the count shows that no row
  // was left behind.
  auto ghost = as_admin("PUT", "/api/v1/vat/codes/update",
                        R"({"company_id":"default","id":"6","description":"x","rate":"6"})");
  EXPECT_EQ(ghost.status, 404) << ghost.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_codes WHERE id = '6'"), 0);

  auto removed = as_admin("DELETE", "/api/v1/vat/codes/delete?id=21");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"status":"deleted"})");
  // Deleting is not idempotent for codes: the second call answers 404 and names the entity and the
  // id. Withdrawing a filed mark behaves differently and answers success again.
  auto again = as_admin("DELETE", "/api/v1/vat/codes/delete?id=21");
  EXPECT_EQ(again.status, 404);
  const json err = json::parse(again.body);
  EXPECT_EQ(err["error_key"], "error.not_found");
  EXPECT_EQ(err["error_params"]["entity"], "VatCode");
  EXPECT_EQ(err["error_params"]["id"], "21");
  // A delete without an id gets the same 404 as an unknown id, not the 400 of a malformed query.
  EXPECT_EQ(as_admin("DELETE", "/api/v1/vat/codes/delete").status, 404);
}

TEST_F(VatApiTest, UnreadableInputIsRefusedBeforeAnyWrite) {
  // A body that is not JSON answers 400, and one that parses but has a missing field or a wrong
  // type, such as the number 21 for the text "21", answers 422. Query faults answer 400: a
  // repeated id, an absent year or date, a year with a letter in it, or 9999999999, which does not
  // fit in 32 bits. A method the path does not serve answers 405.
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    http::Headers extra;
    int status;
  } cases[] = {
      {"POST",
       "/api/v1/vat/codes",
       std::string(R"({"company_id":"default","id":"21","description":"x","rate":21})"),
       {},
       422},
      {"POST", "/api/v1/vat/codes", std::string(R"({"company_id":"default","id":"21"})"), {}, 422},
      {"POST", "/api/v1/vat/codes", std::string("{not json"), {}, 400},
      {"DELETE", "/api/v1/vat/codes/delete?id=1&id=2", std::nullopt, {}, 400},
      {"GET", "/api/v1/vat/return-status", std::nullopt, {}, 400},
      {"GET", "/api/v1/vat/return-status?fiscal_year=20x4", std::nullopt, {}, 400},
      {"GET", "/api/v1/vat/return-status?fiscal_year=9999999999", std::nullopt, {}, 400},
      {"GET", "/api/v1/vat/rates/effective?vat_code_id=21", std::nullopt, {}, 400},
      {"PATCH", "/api/v1/vat/codes", std::nullopt, {}, 405},
  };
  for (const Case& c : cases) {
    auto r = as_admin(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
  }
  // No code is created in this test, so a count of 0 proves that none of the refused POSTs wrote a
  // row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_codes"), 0);
}

TEST_F(VatApiTest, ChangesNeedThePermissionKeyAndAccessToTheBodyCompany) {
  // The company must exist for the later refusal to mean something: keeper is turned away from a
  // real company, not from an unknown one.
  add_company("other");
  add_user("client", {{"acme", "Klant"}}, {"acme"});
  const std::string client = add_session("client");
  const std::string body = R"({"company_id":"acme","id":"21","description":"x","rate":"21"})";
  // The client may open acme but has a role without the right to change VAT data. That gives 400
  // with error.permission_denied, whereas lack of access to a company gives 403 further down.
  auto refused = send("POST", "/api/v1/vat/codes?company_id=acme", session_headers(client), body);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(error_key(refused), "error.permission_denied");
  auto mapping = send("POST", "/api/v1/vat/ob-mapping?company_id=acme", session_headers(client),
                      R"({"company_id":"acme","rubriek":"1a","account_ids":["8000"]})");
  EXPECT_EQ(error_key(mapping), "error.permission_denied");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_codes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ob_rubriek_mapping"), 0);
  // Reading needs only access to the company.
  EXPECT_EQ(send("GET", "/api/v1/vat/codes?company_id=acme", session_headers(client)).status, 200);

  // A body company the caller may not use is refused.
  add_user("keeper", {{"acme", "Boekhouder"}}, {"acme"});
  const std::string keeper = add_session("keeper");
  // The query names no company here, so the refusal can come from the company in the body alone.
  // Keeper's role does allow the change, as the same kind of request for acme shows next.
  auto foreign = send("POST", "/api/v1/vat/codes", session_headers(keeper),
                      R"({"company_id":"other","id":"21","description":"x","rate":"21"})");
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_codes"), 0);
  // This is the very body that was refused for the client, so the difference in outcome comes from
  // the caller's role.
  auto own = send("POST", "/api/v1/vat/codes?company_id=acme", session_headers(keeper), body);
  EXPECT_EQ(own.status, 200) << own.body;
}

// Code 9 has its own rate of 9 and gets three periods: 6.00 for the whole of 2018, 9 from 2019
// with no end, and 9.50 from July 2026. The last one starts inside the open period, so two periods
// cover a date such as 2026-07-01 and the one with the latest start must win.
TEST_F(VatApiTest, EffectiveRateFollowsThePeriodInForce) {
  create_code("default", "21", "21");
  create_code("default", "9", "9");
  ASSERT_EQ(add_period({{"company_id", "default"},
                        {"vat_code_id", "9"},
                        {"rate", "6.00"},
                        {"valid_from", "2018-01-01"},
                        {"valid_to", "2018-12-31"},
                        {"description", "laag tarief oud"}})
                .status,
            200);
  auto saved = add_period({{"company_id", "default"},
                           {"vat_code_id", "9"},
                           {"rate", "9"},
                           {"valid_from", "2019-01-01"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"status":"saved"})");
  // The rate is sent as "+09.50" and reads back as "9.50": the sign and the leading zero go, the
  // decimals stay.
  ASSERT_EQ(add_period({{"company_id", "default"},
                        {"vat_code_id", "9"},
                        {"rate", "+09.50"},
                        {"valid_from", "2026-07-01"}})
                .status,
            200);
  // The dates sit on both sides of each boundary. 2018-12-31 still gives 6.00, so valid_to is
  // inclusive, and 2019-01-01 gives 9. Before the first period, on 2017-12-31, the rate comes from
  // the code itself and valid_from reads "fallback" instead of a date.
  struct Case {
    const char* date;
    const char* rate;
    const char* from;
  } cases[] = {{"2017-12-31", "9", "fallback"},      {"2018-01-01", "6.00", "2018-01-01"},
               {"2018-12-31", "6.00", "2018-01-01"}, {"2019-01-01", "9", "2019-01-01"},
               {"2026-06-30", "9", "2019-01-01"},    {"2026-07-01", "9.50", "2026-07-01"}};
  for (const Case& c : cases) {
    auto r =
        as_admin("GET", std::string("/api/v1/vat/rates/effective?vat_code_id=9&date=") + c.date);
    ASSERT_EQ(r.status, 200) << r.body;
    const json j = json::parse(r.body);
    EXPECT_EQ(j["rate"], c.rate) << c.date;
    EXPECT_EQ(j["valid_from"], c.from) << c.date;
  }
  // Whole bodies are compared to pin which keys appear: a fallback answer has no valid_to, and a
  // period with an end does.
  EXPECT_EQ(as_admin("GET", "/api/v1/vat/rates/effective?vat_code_id=9&date=2017-12-31").body,
            R"({"vat_code_id":"9","date":"2017-12-31","rate":"9","valid_from":"fallback"})");
  EXPECT_EQ(as_admin("GET", "/api/v1/vat/rates/effective?vat_code_id=9&date=2018-05-01").body,
            R"({"vat_code_id":"9","date":"2018-05-01","rate":"6.00","valid_from":"2018-01-01",)"
            R"("valid_to":"2018-12-31"})");
  // The fallback needs a code to fall back on. Code 6 does not exist, so the answer is 404 rather
  // than some default rate.
  auto missing = as_admin("GET", "/api/v1/vat/rates/effective?vat_code_id=6&date=2020-01-01");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_key(missing), "error.not_found");
  // A date that does not read is refused, not compared as text.
  for (const char* bad : {"garbage", "2018-13-01", "2018-02-30", "", "2018-5-1"}) {
    // Compared as text, "garbage" would sort after every stored start and pick the newest period.
    // The other values cover a month 13, a day that February lacks, an empty date and a date
    // without leading zeros.
    auto r = as_admin("GET", std::string("/api/v1/vat/rates/effective?vat_code_id=9&date=") + bad);
    EXPECT_EQ(r.status, 400) << bad << r.body;
    EXPECT_EQ(error_key(r), "error.invalid_date") << bad;
    EXPECT_EQ(json::parse(r.body)["error_params"]["field"], "date") << r.body;
  }

  const json list = json::parse(as_admin("GET", "/api/v1/vat/rates?vat_code_id=9").body);
  // Periods are listed with the newest start first, so index 0 is July 2026 and index 2 is 2018.
  // An end or description that was not sent reads back as null.
  ASSERT_EQ(list["items"].size(), 3U);
  EXPECT_EQ(list["items"][0]["valid_from"], "2026-07-01");
  EXPECT_EQ(list["items"][0]["rate"], "9.50");
  EXPECT_EQ(list["items"][0]["valid_to"], nullptr);
  EXPECT_EQ(list["items"][0]["description"], nullptr);
  EXPECT_EQ(list["items"][2]["description"], "laag tarief oud");
  // An empty code id is matched as it stands and finds nothing; it is not taken as the absence of
  // a filter, which would show the three periods.
  EXPECT_EQ(as_admin("GET", "/api/v1/vat/rates?vat_code_id=").body, R"({"items":[]})");
  EXPECT_EQ(as_admin("GET", "/api/v1/vat/rates?company_id=acme").body, R"({"items":[]})");
}

TEST_F(VatApiTest, RatePeriodsAreValidatedAndDeletedOnlyWhenTheyExist) {
  create_code("default", "21", "21");
  // An empty key means that the status alone is checked. The cases are an end one day before its
  // start, a code that was never created, a date that does not exist and a rate sent as a number.
  // An impossible date in a body gives 422, while the same date in a query gives 400.
  struct Case {
    json body;
    int status;
    const char* key;
  } cases[] = {
      {{{"company_id", "default"},
        {"vat_code_id", "21"},
        {"rate", "21"},
        {"valid_from", "2020-06-01"},
        {"valid_to", "2020-05-31"}},
       400,
       "error.invalid_date_range"},
      {{{"company_id", "default"},
        {"vat_code_id", "6"},
        {"rate", "6"},
        {"valid_from", "2020-01-01"}},
       400,
       "error.invalid_reference"},
      {{{"company_id", "default"},
        {"vat_code_id", "21"},
        {"rate", "21"},
        {"valid_from", "2020-02-30"}},
       422,
       ""},
      {{{"company_id", "default"},
        {"vat_code_id", "21"},
        {"rate", 21},
        {"valid_from", "2020-01-01"}},
       422,
       ""},
  };
  for (const Case& c : cases) {
    auto r = add_period(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << ": " << r.body;
    if (*c.key) {
      EXPECT_EQ(error_key(r), c.key) << c.body.dump();
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_rate_periods"), 0);

  // Start and end are the same day, the shortest range that is allowed. Posting it twice then
  // shows that a code can have one period per start date.
  const json first = {{"company_id", "default"},
                      {"vat_code_id", "21"},
                      {"rate", "21"},
                      {"valid_from", "2020-01-01"},
                      {"valid_to", "2020-01-01"}};
  ASSERT_EQ(add_period(first).status, 200);
  auto same_start = add_period(first);
  EXPECT_EQ(same_start.status, 400);
  EXPECT_EQ(error_key(same_start), "error.rate_period_exists");
  // A one-day period covers its single day.
  EXPECT_EQ(
      json::parse(as_admin("GET", "/api/v1/vat/rates/effective?vat_code_id=21&date=2020-01-01")
                      .body)["valid_from"],
      "2020-01-01");

  // count() returns the single integer a query yields, so it can fetch an id as well. This relies
  // on the table holding exactly one period at this point.
  const std::int64_t id = count("SELECT id FROM vat_rate_periods");
  const std::string target = "/api/v1/vat/rates/delete?id=" + std::to_string(id);
  // The right id under the wrong company answers 404 and must leave the row alone; the delete that
  // follows succeeds because the row is still there.
  EXPECT_EQ(as_admin("DELETE", target + "&company_id=acme").status, 404);
  auto gone = as_admin("DELETE", target);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"status":"deleted"})");
  EXPECT_EQ(as_admin("DELETE", target).status, 404);
  EXPECT_EQ(as_admin("DELETE", "/api/v1/vat/rates/delete").status, 404);

  // Deleting the code takes its periods with it.
  ASSERT_EQ(add_period(first).status, 200);
  ASSERT_EQ(as_admin("DELETE", "/api/v1/vat/codes/delete?id=21").status, 200);
  EXPECT_EQ(as_admin("GET", "/api/v1/vat/rates").body, R"({"items":[]})");
}

TEST_F(VatApiTest, BoxMappingReplacesOneBoxAtATime) {
  EXPECT_EQ(as_admin("GET", "/api/v1/vat/ob-mapping").body, R"({"items":[]})");
  // The body carries no company unless a test adds one, and such a save lands in the default
  // company, as the count of rows outside it confirms below.
  auto save = [&](const json& body) {
    return as_admin("POST", "/api/v1/vat/ob-mapping", body.dump());
  };
  auto saved = save({{"rubriek", "1a"},
                     {"account_ids", {"8000", "4000"}},
                     {"description", "Leveringen/diensten belast met hoog tarief"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"status":"saved","rubriek":"1a","accounts":2})");
  ASSERT_EQ(save({{"rubriek", "10"}, {"account_ids", {"1"}}}).status, 200);
  ASSERT_EQ(save({{"rubriek", "2"}, {"account_ids", {"1"}}}).status, 200);
  ASSERT_EQ(save({{"rubriek", "b"}, {"account_ids", {"1"}}}).status, 200);
  ASSERT_EQ(save({{"rubriek", "B"}, {"account_ids", {"1"}}}).status, 200);
  // The boxes come back in byte order: "10" is before "1a" because '0' is lower than 'a', and "B"
  // is before "b". A case-insensitive or numeric sort would give another string.
  const json all = json::parse(as_admin("GET", "/api/v1/vat/ob-mapping").body);
  std::string order;
  for (const json& item : all["items"]) order += item["rubriek"].get<std::string>() + ",";
  EXPECT_EQ(order, "10,1a,2,B,b,");
  // The accounts were sent as 8000, 4000 and are listed in ascending order, so callers cannot
  // count on their own order being kept.
  EXPECT_EQ(all["items"][1].dump(),
            R"({"rubriek":"1a","account_ids":["4000","8000"],)"
            R"("description":"Leveringen/diensten belast met hoog tarief"})");
  EXPECT_EQ(all["items"][0]["description"], "");

  // A failing save leaves the box as it was.
  auto dup = save({{"rubriek", "1a"}, {"account_ids", {"8010", "8010"}}});
  EXPECT_EQ(dup.status, 409) << dup.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM ob_rubriek_mapping WHERE rubriek = '1a'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ob_rubriek_mapping WHERE account_id = '8010'"), 0);

  // From two accounts to one, then to none: the count follows the latest save, because rows are
  // replaced and not added. An empty list is valid input and clears the box.
  ASSERT_EQ(save({{"rubriek", "1a"}, {"account_ids", {"8000"}}}).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ob_rubriek_mapping WHERE rubriek = '1a'"), 1);
  auto emptied = save({{"rubriek", "1a"}, {"account_ids", json::array()}});
  EXPECT_EQ(emptied.body, R"({"status":"saved","rubriek":"1a","accounts":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ob_rubriek_mapping WHERE rubriek = '1a'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ob_rubriek_mapping WHERE company_id <> 'default'"), 0);

  auto unknown = save({{"company_id", "nope"}, {"rubriek", "1a"}, {"account_ids", {"8000"}}});
  // A company nobody may use is refused before anything is written.
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(error_key(unknown), "error.permission_denied");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ob_rubriek_mapping WHERE company_id = 'nope'"), 0);
}

TEST_F(VatApiTest, FiledPeriodsAreMarkedListedAndWithdrawn) {
  // The clock has to be past the end of 2026, since a period that has not ended cannot be marked
  // and the marks below would be refused.
  on_day("2027-02-01");  // 2026 has ended
  EXPECT_EQ(as_admin("GET", "/api/v1/vat/return-status?fiscal_year=2026").body,
            R"({"fiscal_year":2026,"filed":[]})");
  auto mark = [&](const json& body) {
    return as_admin("POST", "/api/v1/vat/return-status", body.dump());
  };
  auto filed = mark({{"fiscal_year", 2026}, {"period_type", "year"}, {"period_number", 1}});
  ASSERT_EQ(filed.status, 200) << filed.body;
  EXPECT_EQ(filed.body, R"({"status":"filed"})");
  ASSERT_EQ(mark({{"fiscal_year", 2026},
                  {"period_type", "quarter"},
                  {"period_number", 1},
                  {"reference", "OB-1"}})
                .status,
            200);
  ASSERT_EQ(mark({{"company_id", " default "},
                  {"fiscal_year", 2026},
                  {"period_type", "month"},
                  {"period_number", 2}})
                .status,
            200);
  // The row id is kept to show how a repeated mark works: the second one puts a new row in place
  // of the first, so the id changes. It carries no reference, and the earlier "OB-1" is lost
  // instead of being merged in.
  const std::int64_t first_id =
      count("SELECT id FROM vat_return_status WHERE period_type = 'quarter'");
  ASSERT_EQ(mark({{"fiscal_year", 2026}, {"period_type", "quarter"}, {"period_number", 1}}).status,
            200);
  EXPECT_NE(count("SELECT id FROM vat_return_status WHERE period_type = 'quarter'"), first_id);

  const json list = json::parse(as_admin("GET", "/api/v1/vat/return-status?fiscal_year=2026").body);
  // The marks were made as year, quarter, month and are listed as month, quarter, year, so the
  // list is sorted by type and not by time of filing. The repeated quarter counts once, which
  // makes three.
  ASSERT_EQ(list["filed"].size(), 3U);
  EXPECT_EQ(list["filed"][0]["period_type"], "month");
  EXPECT_EQ(list["filed"][0]["period_number"], 2);
  EXPECT_EQ(list["filed"][0]["filed_by"], "boss");
  EXPECT_EQ(list["filed"][1]["period_type"], "quarter");
  EXPECT_EQ(list["filed"][1]["reference"], nullptr);  // replaced by the second mark
  EXPECT_EQ(list["filed"][2]["period_type"], "year");
  EXPECT_EQ(as_admin("GET", "/api/v1/vat/return-status?fiscal_year=2025").body,
            R"({"fiscal_year":2025,"filed":[]})");

  // Company "nope" is sent on purpose: the period's error key comes back and not a permission
  // error, so type and number are checked before the company. Types must match exactly, with no
  // trimming or change of case, unlike company ids. Numbers run to 12 for a month, 4 for a quarter
  // and 1 for a year.
  struct Case {
    const char* type;
    int number;
    const char* key;
  } bad[] = {
      {"Quarter", 1, "error.invalid_period_type"}, {" quarter", 1, "error.invalid_period_type"},
      {"q", 1, "error.invalid_period_type"},       {"month", 13, "error.invalid_period_number"},
      {"month", 0, "error.invalid_period_number"}, {"quarter", 5, "error.invalid_period_number"},
      {"year", 2, "error.invalid_period_number"}};
  for (const Case& c : bad) {
    auto r = mark({{"company_id", "nope"},
                   {"fiscal_year", 2026},
                   {"period_type", c.type},
                   {"period_number", c.number}});
    EXPECT_EQ(r.status, 400) << c.type << c.number;
    EXPECT_EQ(error_key(r), c.key) << c.type << c.number;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_return_status"), 3);

  const std::string q1 =
      "/api/v1/vat/return-status?fiscal_year=2026&period_type=quarter&period_number=1";
  auto unmarked = as_admin("DELETE", q1);
  ASSERT_EQ(unmarked.status, 200) << unmarked.body;
  EXPECT_EQ(unmarked.body, R"({"status":"unmarked"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_return_status"), 2);
}

// Withdrawing a mark that is not there leaves the period as it is: unfiled.
// A second withdrawal and one of a period never filed answer the same, and
// change nothing; the permission and the company are checked all the same.
TEST_F(VatApiTest, UnmarkOfAPeriodNotFiledAnswersUnmarked) {
  on_day("2027-02-01");  // 2026 has ended
  ASSERT_EQ(as_admin("POST", "/api/v1/vat/return-status",
                     R"({"fiscal_year":2026,"period_type":"month","period_number":3})")
                .status,
            200);
  const std::string base = "/api/v1/vat/return-status?fiscal_year=2026&period_type=";
  // Each entry completes the query that `base` leaves open after "period_type=". The first removes
  // the mark for month 3, the second repeats it with nothing left to remove, and the last two name
  // periods that were never filed.
  for (const std::string& period : {"month&period_number=3", "month&period_number=3",
                                    "quarter&period_number=1", "year&period_number=1"}) {
    SCOPED_TRACE(period);
    auto r = as_admin("DELETE", base + period);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"unmarked"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vat_return_status"), 0);
  }
  // Month 4 is marked while the refused requests below name month 5, so they concern a period that
  // is not filed. They must still be refused rather than answered "unmarked", and the final count
  // of 1 shows that the mark for month 4 was not touched.
  ASSERT_EQ(as_admin("POST", "/api/v1/vat/return-status?company_id=acme",
                     R"({"company_id":"acme","fiscal_year":2026,"period_type":"month",)"
                     R"("period_number":4})")
                .status,
            200);
  add_company("other");
  add_user("client", {{"acme", "Klant"}}, {"acme"});
  auto no_key = send("DELETE",
                     "/api/v1/vat/return-status?company_id=acme&fiscal_year=2026&"
                     "period_type=month&period_number=5",
                     session_headers(add_session("client")));
  EXPECT_EQ(no_key.status, 400) << no_key.body;
  EXPECT_EQ(error_key(no_key), "error.permission_denied");
  add_user("keeper", {{"acme", "Boekhouder"}}, {"acme"});
  auto foreign = send("DELETE",
                      "/api/v1/vat/return-status?company_id=other&fiscal_year=2026&"
                      "period_type=month&period_number=5",
                      session_headers(add_session("keeper")));
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_return_status WHERE company_id = 'acme'"), 1);
}

TEST_F(VatApiTest, FiledMarkWithAnApiKeyHasNoUser) {
  on_day("2027-02-01");  // 2026 has ended
  const std::string key = add_api_key("boss", "acme");
  // A mark made through a session stores the user's name in filed_by. With an API key the column
  // stays NULL, even though the key was made for boss.
  auto r =
      send("POST", "/api/v1/vat/return-status?company_id=acme", key_headers(key),
           json{{"fiscal_year", 2026}, {"period_type", "quarter"}, {"period_number", 2}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_return_status WHERE company_id = 'acme' AND "
                  "filed_by IS NULL"),
            1);
}

// A return is filed once its period is over: on 10 May 2025 a month, quarter
// or year that has not ended is refused, naming the period and its last day,
// and nothing is stored; the periods that have ended are marked.
TEST_F(VatApiTest, APeriodThatHasNotEndedCannotBeMarkedFiled) {
  on_day("2025-05-10");
  struct Case {
    std::int32_t year;
    const char* type;
    int number;
    const char* end;  // refused, ending then; nullptr: marked
  };
  // On 10 May 2025 the running month, quarter and year are refused, as are later periods. April,
  // the first quarter and the year 2024 are over and pass. Those three marks make up the count
  // checked after the loop.
  const Case cases[] = {
      {2025, "quarter", 4, "2025-12-31"}, {2025, "quarter", 2, "2025-06-30"},
      {2025, "month", 5, "2025-05-31"},   {2025, "year", 1, "2025-12-31"},
      {2026, "month", 1, "2026-01-31"},   {2025, "month", 4, nullptr},
      {2025, "quarter", 1, nullptr},      {2024, "year", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + " " + c.type + " " + std::to_string(c.number));
    auto r = as_admin("POST", "/api/v1/vat/return-status?company_id=acme",
                      json{{"company_id", "acme"},
                           {"fiscal_year", c.year},
                           {"period_type", c.type},
                           {"period_number", c.number}}
                          .dump());
    if (c.end == nullptr) {
      EXPECT_EQ(r.status, 200) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400) << r.body;
    const json error = json::parse(r.body);
    EXPECT_EQ(error.value("error_key", ""), "error.period_not_ended");
    // The year and the number go into the error parameters as text, although the request sends
    // them as numbers. The whole object is compared, so an added or dropped parameter fails the
    // test.
    EXPECT_EQ(error["error_params"], (json{{"company_id", "acme"},
                                           {"fiscal_year", std::to_string(c.year)},
                                           {"period_type", c.type},
                                           {"period_number", std::to_string(c.number)},
                                           {"period_end", c.end}}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_return_status WHERE company_id = 'acme'"), 3);
  // The day after the quarter's end it is marked.
  on_day("2026-01-01");
  EXPECT_EQ(as_admin("POST", "/api/v1/vat/return-status",
                     R"({"fiscal_year":2025,"period_type":"quarter","period_number":4})")
                .status,
            200);
}

TEST_F(VatApiTest, SuccessfulDeleteIsAuditedAndARefusedOneIsNot) {
  create_code("default", "21", "21");
  ASSERT_EQ(as_admin("DELETE", "/api/v1/vat/codes/delete?id=9").status, 404);
  ASSERT_EQ(as_admin("DELETE", "/api/v1/vat/codes/delete?id=21").status, 200);
  // Audit rows may be written after the response has gone out, so the count must wait for them.
  // One row is expected: the delete of code 21, and nothing for the 404 on code 9.
  wait_for_audit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'DELETE'"), 1);
}

// A small Dutch company books its first quarter through the API: domestic
// sales at 21% and 9%, a purchase, goods to Germany with a credit note, goods
// to France, services to Belgium invoiced in dollars, a sale on an ICP
// account without a customer, and German goods in the second quarter.
class IcpApiTest : public VatApiTest {
 protected:
  // The books are laid out with direct SQL, so the statement is tested against known rows. The
  // base SetUp must come first, since it prepares the database and starts the server.
  void SetUp() override {
    VatApiTest::SetUp();
    for (const char* id : {"1100", "1300", "1510", "1520", "1600"}) account(id, "Balance");
    for (const char* id : {"4000", "8000", "8010", "80003", "80004"}) account(id, "ProfitLoss");
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('default', 'VERKOOP', 'Verkoop', 'Memorial')");
    // Each of the twelve periods spans the whole of 2024, so any date in that year fits the period
    // number that book() derives from its month.
    for (int m = 1; m <= 12; ++m) {
      exec(
          "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, "
          "start_date, end_date) VALUES ('default', 2024, ?1, 'P', '2024-01-01', '2024-12-31')",
          {std::int64_t{m}});
    }
    // This setting makes 80004 a services account. 80003 is not named here, and its amounts are
    // reported as goods.
    exec(
        "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES "
        "('default', 'icp_services_accounts', '80004')");
    // The values are untidy on purpose. "de" and "de 123456789" must come out as DE and
    // DE123456789, " BE" must lose its space while the dots in the number stay, and the semicolon
    // in "Dupont; Fils" would split a CSV column. The NL relation is domestic and must not show up
    // in the statement.
    relation("NL001", "Bakkerij Jansen", "NL", "NL001234567B01");
    relation("DE001", "Müller GmbH", "de", "de 123456789");
    relation("BE001", "Zeta NV", " BE", "BE0123.456.789");
    relation("FR001", "Dupont; Fils", "FR", "FR12345678901");
  }
  void account(const std::string& id, const std::string& type) {
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('default', ?1, ?1, ?2)",
        {id, type});
  }
  void relation(const std::string& id, const std::string& name, const std::string& country,
                const std::string& vat) {
    exec(
        "INSERT INTO relations (company_id, id, name, tax_registration_country, tax_ident) "
        "VALUES ('default', ?1, ?2, ?3, ?4)",
        {id, name, country, vat});
  }
  struct Line {
    std::string account;
    std::string amount;
    std::string side;
    std::string relation = "";
    std::string base = "";
  };
  // Period and year are cut from the date, so "2024-03-20" gives period 3 of 2024, and lines are
  // numbered from 1. An empty relation or base amount is left out of the JSON instead of being
  // sent as "". One line with a base amount turns the whole entry into dollars, so give every line
  // of such an entry its own base amount.
  void book(const std::string& date, std::initializer_list<Line> lines) {
    json body = {{"company_id", ""},
                 {"id", 0},
                 {"journal_id", "VERKOOP"},
                 {"description", "Factuur"},
                 {"period_number", std::stoi(date.substr(5, 2))},
                 {"fiscal_year", std::stoi(date.substr(0, 4))},
                 {"date", date},
                 {"lines", json::array()}};
    int nr = 0;
    for (const Line& l : lines) {
      json j = {{"line_nr", ++nr},        {"account_id", l.account}, {"effective_date", date},
                {"description", "regel"}, {"amount", l.amount},      {"debit_credit", l.side}};
      if (!l.relation.empty()) j["relation_id"] = l.relation;
      if (!l.base.empty()) {
        // An invoice in dollars, at the rate that gives this base amount.
        j["base_amount"] = l.base;
        body["currency"] = "USD";
        body["exchange_rate"] = "0.9205";
      }
      body["lines"].push_back(std::move(j));
    }
    auto r = as_admin("POST", "/api/v1/journals/book?force=true", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

TEST_F(IcpApiTest, QuarterStatementAndCsvOfASmallCompany) {
  book("2024-01-10", {{"1300", "1210.00", "Debit", "NL001"},
                      {"8000", "1000.00", "Credit", "NL001"},
                      {"1520", "210.00", "Credit"}});
  book("2024-01-12", {{"1300", "545.00", "Debit", "NL001"},
                      {"8010", "500.00", "Credit", "NL001"},
                      {"1520", "45.00", "Credit"}});
  book("2024-02-01",
       {{"4000", "300.00", "Debit"}, {"1510", "63.00", "Debit"}, {"1600", "363.00", "Credit"}});
  // The sale credits 80003 and the credit note in March debits it, both for DE001. The statement
  // must subtract the second from the first instead of adding up the amounts.
  book("2024-02-05",
       {{"1300", "2500.00", "Debit", "DE001"}, {"80003", "2500.00", "Credit", "DE001"}});
  book("2024-03-01",
       {{"80003", "200.00", "Debit", "DE001"}, {"1300", "200.00", "Credit", "DE001"}});
  book("2024-03-03",
       {{"1300", "750.00", "Debit", "FR001"}, {"80003", "750.00", "Credit", "FR001"}});
  // 1000.00 dollars at 0.9205 is 920.50, and it is that base amount which belongs in the
  // statement, not the invoiced 1000.00.
  book("2024-03-20", {{"1300", "1000.00", "Debit", "BE001", "920.50"},
                      {"80004", "1000.00", "Credit", "BE001", "920.50"}});
  // Without a relation there is no customer to report the 50.00 under. It gives a warning and
  // stays out of the totals: goods are 3050.00, not 3100.00.
  book("2024-03-25", {{"1100", "50.00", "Debit"}, {"80003", "50.00", "Credit"}});
  book("2024-04-02",
       {{"1300", "999.00", "Debit", "DE001"}, {"80003", "999.00", "Credit", "DE001"}});

  // An unknown parameter such as format=x is ignored, and the answer is still JSON. The items come
  // back as BE, DE, FR, although Germany was booked first.
  auto r = as_admin("GET", "/api/v1/vat/icp?year=2024&quarter=1&format=x");
  ASSERT_EQ(r.status, 200) << r.body;
  const json st = json::parse(r.body);
  // By hand: DE 2500.00 - 200.00 = 2300.00 goods; FR 750.00 goods; BE services
  // at the base amount 920.50; goods 3050.00, grand total 3970.50.
  ASSERT_EQ(st["items"].size(), 3U) << r.body;
  EXPECT_EQ(st["items"][0]["relation_id"], "BE001");
  EXPECT_EQ(st["items"][0]["amount_services"], "920.50");
  EXPECT_EQ(st["items"][1]["relation_id"], "DE001");
  EXPECT_EQ(st["items"][1]["amount_goods"], "2300.00");
  EXPECT_EQ(st["items"][1]["vat_number"], "DE123456789");
  EXPECT_EQ(st["items"][2]["amount_goods"], "750.00");
  EXPECT_EQ(st["warnings"].dump(), R"([{"account_id":"80003","issue":"no_relation"}])");
  EXPECT_EQ(st["total_goods"], "3050.00");
  EXPECT_EQ(st["total_services"], "920.50");
  EXPECT_EQ(st["grand_total"], "3970.50");

  auto csv = as_admin("GET", "/api/v1/vat/icp/csv?year=2024&quarter=1");
  ASSERT_EQ(csv.status, 200) << csv.body;
  // Amounts use a decimal comma and columns are split by semicolons, so the semicolon in the
  // French name is replaced by a comma even inside the quotes. The umlaut is expected as UTF-8, in
  // line with the content type checked next.
  EXPECT_EQ(csv.body,
            "Land;BTW-nummer;Relatie;Leveringen (EUR);Diensten (EUR);Totaal (EUR)\n"
            "BE;BE0123.456.789;\"Zeta NV\";0,00;920,50;920,50\n"
            "DE;DE123456789;\"Müller GmbH\";2300,00;0,00;2300,00\n"
            "FR;FR12345678901;\"Dupont, Fils\";750,00;0,00;750,00\n"
            "TOTAAL;;;3050,00;920,50;3970,50\n");
  EXPECT_EQ(csv.headers.get("content-type").value_or(""), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.headers.get("content-disposition").value_or(""),
            "attachment; filename=\"icp-2024-Q1.csv\"");

  // The entry of 2 April appears here and not in the first quarter, which fixes the boundary
  // between the two from both sides.
  const json q2 = json::parse(as_admin("GET", "/api/v1/vat/icp?year=2024&quarter=2").body);
  EXPECT_EQ(q2["grand_total"], "999.00");

  // Both paths must refuse the same input. 256 is tried next to 7 because it would become 0 if it
  // were cut down to eight bits, and a missing quarter is an error rather than a request for the
  // whole year.
  for (const char* path : {"/api/v1/vat/icp", "/api/v1/vat/icp/csv"}) {
    auto bad = as_admin("GET", std::string(path) + "?year=2024&quarter=7");
    EXPECT_EQ(bad.status, 400) << path;
    EXPECT_EQ(error_key(bad), "error.invalid_quarter") << path;
    EXPECT_EQ(json::parse(bad.body)["error_params"]["quarter"], "7") << bad.body;
    EXPECT_EQ(as_admin("GET", std::string(path) + "?year=2024&quarter=256").status, 400);
    EXPECT_EQ(as_admin("GET", std::string(path) + "?year=2024").status, 400);
  }
}

}  // namespace
}  // namespace tallvane::api::testing
