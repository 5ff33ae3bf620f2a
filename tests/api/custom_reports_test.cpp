// The custom-report routes through the real server: saved reports created,
// read, listed, changed and deleted with their owner and time stamps; runs over
// the stored range and over other dates, a preview equal to the run; the
// dashboard's items with a result or an error; a private report that exists
// only for its owner and the administrators; the keys of each route.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "core/timestamp.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

const std::string kCr = "/api/v1/custom-reports";

// Per account, one total column, over 2025 unless a run says otherwise.
const std::string kPerAccount2025 =
    R"({"rows":{"type":"account"},"columns":{"type":"total"},)"
    R"("filter":{"date_range":{"from":"2025-01-01","to":"2025-12-31"}}})";

// Four callers share one small ledger: an administrator, two bookkeepers who can both design
// reports, and a client who can just read and run them. Accounts and bookings are written straight
// into the database, so these tests depend on the report routes alone; reports are created through
// the API, except where a test overwrites a stored definition to get a state the routes refuse to
// write.
class CustomReportsApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // gtest's fatal assertions leave just the function they stand in, so a failed base SetUp has
    // to be noticed here before its parts are used.
    if (HasFatalFailure()) return;
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("clerk", {{"default", "Boekhouder"}}, {"default"});
    add_user("clerk2", {{"default", "Boekhouder"}}, {"default"});
    add_user("client", {{"default", "Klant"}}, {"default"});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    clerk2_ = add_session("clerk2");
    client_ = add_session("client");
    account("1100", "Bank", "Balance");
    account("4300", "Huur", "ProfitLoss");
    account("8000", "Omzet", "ProfitLoss");
    start();
  }

  void account(const std::string& id, const std::string& description, const std::string& type) {
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('default', ?1, ?2, ?3)",
        {id, description, type});
  }

  // A two-line booking: `amount` debited to `debit`, credited to `credit`.
  void book(std::int64_t id, const std::string& day, const std::string& debit,
            const std::string& credit, const std::string& amount) {
    // Takes year and month from fixed positions, so the day must be written as YYYY-MM-DD:
    // "2024-03-10" gives fiscal year 2024 and period 3. The row is stored as posted, and the
    // caller picks an id that is still free.
    const std::int64_t year = std::stoll(day.substr(0, 4));
    const std::int64_t month = std::stoll(day.substr(5, 2));
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date, is_posted) VALUES ('default', ?1, 'MEM', 'b', ?2, ?3, ?4, 1)",
        {id, month, year, day});
    for (const auto& [nr, acc, side] : {std::tuple{std::int64_t{1}, debit, "Debit"},
                                        std::tuple{std::int64_t{2}, credit, "Credit"}})
      exec(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, debit_credit) "
          "VALUES ('default', ?1, ?2, ?3, ?4, 'l', ?5, ?6)",
          {id, nr, acc, day, amount, std::string(side)});
  }

  // Does not throw on a plain-text refusal: such a body gives a discarded value. Looking up a
  // member in that does throw, so tests that expect plain text check r.body directly.
  json body_of(const http::ClientResponse& r) { return json::parse(r.body, nullptr, false); }

  // Creates a report as `who` from the members `fields` (without braces); its id.
  std::string create(const std::string& who, const std::string& fields) {
    // The caller supplies the members with their commas and this adds the braces. That lets a test
    // end its text with "config": and append kPerAccount2025, which is a complete object already.
    auto r = as(who, "POST", kCr + "/create", "{" + fields + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r).value("id", "");
  }

  json get(const std::string& who, const std::string& id) {
    auto r = as(who, "GET", kCr + "/get?id=" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }

  std::vector<std::string> listed_ids(const std::string& who) {
    auto r = as(who, "GET", kCr + "/list");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> ids;
    // The answer is kept in a variable because operator[] returns a reference into it. Looping
    // over body_of(r)["items"] directly would walk through a temporary that is already destroyed.
    const json answer = body_of(r);
    for (const json& item : answer["items"]) ids.push_back(item["id"].get<std::string>());
    return ids;
  }

  // The cells of each row of a report answer, by row code.
  static std::map<std::string, std::vector<std::string>> cells_by_code(const json& result) {
    // Reads the cells as strings, so a null percentage would throw; the helper suits reports with
    // plain amounts. The texts are later compared as they are, which means "278.25" has to come
    // back with exactly these decimals.
    std::map<std::string, std::vector<std::string>> out;
    for (const json& row : result["rows"])
      out[row["code"].get<std::string>()] = row["cells"].get<std::vector<std::string>>();
    return out;
  }

  std::string boss_, clerk_, clerk2_, client_;
};

TEST_F(CustomReportsApiTest, SavedReportRoundTripKeepsTheCallerAsOwnerAndOneTimeForm) {
  // The test clock moves just when a test advances it, so this moment can be compared for equality
  // with the stamps the server writes.
  const core::Timestamp created = clock_.now();
  // The body names another owner: the caller owns the report all the same.
  const std::string id = create(
      clerk_, R"("name":"  Omzet per rekening  ","owner_user_id":"boss",)"
              R"("config":{"rows":{"type":"account","label":"x"},"columns":{"type":"total"}})");
  // regex_match has to cover the complete text: the prefix, then exactly 32 lowercase hexadecimal
  // digits and nothing after them.
  EXPECT_TRUE(std::regex_match(id, std::regex("rep_[0-9a-f]{32}"))) << id;

  json report = get(clerk_, id);
  // The blanks around the name are gone, and the members the body left out have their defaults: a
  // ledger report, private, without a chart and not pinned.
  EXPECT_EQ(report["name"], "Omzet per rekening");
  EXPECT_EQ(report["owner_user_id"], "clerk");
  EXPECT_EQ(report["report_type"], "ledger");
  EXPECT_EQ(report["visibility"], "private");
  EXPECT_EQ(report["chart_type"], "none");
  EXPECT_EQ(report["pinned_dashboard"], false);
  EXPECT_TRUE(report["description"].is_null());
  // The definition is stored in its normal form: defaults filled in, unknown members dropped.
  EXPECT_EQ(report["config"]["rows"], json::parse(R"({"type":"account"})"));
  EXPECT_EQ(report["config"]["measure"], "debit_minus_credit");
  EXPECT_EQ(report["config"]["filter"]["dimension_filters"], json::array());
  EXPECT_EQ(report["config"]["insights"]["top_n"], 5);
  // ordered_json keeps the members in the order of the answer, so this checks their sequence along
  // with their names; a new or moved member fails here.
  std::vector<std::string> members;
  for (const auto& [key, value] : report.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"id", "name", "description", "report_type", "config",
                                               "visibility", "owner_user_id", "chart_type",
                                               "pinned_dashboard", "created_at", "updated_at"}));
  // Both time stamps in the one RFC 3339 form, at the server's clock.
  for (const char* stamp : {"created_at", "updated_at"}) {
    auto at = core::Timestamp::parse_rfc3339(report[stamp].get<std::string>());
    ASSERT_TRUE(at) << report[stamp];
    EXPECT_EQ(*at, created);
  }

  // Moves the clock so that the two stamps can differ: after the update, updated_at must show the
  // new time and created_at still the old one.
  clock_.advance(std::chrono::minutes(5));
  auto r = as(clerk_, "POST", kCr + "/update",
              R"({"id":")" + id +
                  R"(","name":" Huur ","description":"Kosten","chart_type":"bar",)"
                  R"("pinned_dashboard":true,"report_type":"balance"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), json::parse(R"({"status":"updated"})"));
  report = get(clerk_, id);
  EXPECT_EQ(report["name"], "Huur");
  EXPECT_EQ(report["description"], "Kosten");
  EXPECT_EQ(report["chart_type"], "bar");
  EXPECT_EQ(report["pinned_dashboard"], true);
  // The update sent "balance" and was accepted, yet the type stays as it was created: the member
  // is passed over, not refused.
  EXPECT_EQ(report["report_type"], "ledger");
  // The parse result is compared as it is. A stamp that could not be parsed equals no time, so it
  // fails here without a separate check.
  EXPECT_EQ(core::Timestamp::parse_rfc3339(report["updated_at"].get<std::string>()), clock_.now());
  EXPECT_EQ(core::Timestamp::parse_rfc3339(report["created_at"].get<std::string>()), created);

  // A null description clears it; an absent one keeps it.
  ASSERT_EQ(
      as(clerk_, "POST", kCr + "/update", R"({"id":")" + id + R"(","description":null})").status,
      200);
  EXPECT_TRUE(get(clerk_, id)["description"].is_null());

  r = as(clerk_, "POST", kCr + "/delete", R"({"id":")" + id + R"("})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), json::parse(R"({"status":"deleted"})"));
  // Deleting once more shows the report is really gone: the second call finds nothing and gets the
  // answer for an unknown report.
  r = as(clerk_, "POST", kCr + "/delete", R"({"id":")" + id + R"("})");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(body_of(r)["error_params"]["entity"], "SavedReport");
}

TEST_F(CustomReportsApiTest, ListIsInTimeOrderOfTheLastChange) {
  const std::string older = create(clerk_, R"("name":"Eerste","config":)" + kPerAccount2025);
  // Ten minutes between the changes give each report its own stamp; with equal stamps the order
  // would not be settled by time. The older report is changed at minute 20 and the third made at
  // minute 30, so the list ends as 30, 20, 10.
  clock_.advance(std::chrono::minutes(10));
  const std::string newer = create(clerk_, R"("name":"Tweede","config":)" + kPerAccount2025);
  EXPECT_EQ(listed_ids(clerk_), (std::vector<std::string>{newer, older}));
  clock_.advance(std::chrono::minutes(10));
  ASSERT_EQ(as(clerk_, "POST", kCr + "/update", R"({"id":")" + older + R"(","chart_type":"line"})")
                .status,
            200);
  EXPECT_EQ(listed_ids(clerk_), (std::vector<std::string>{older, newer}));
  clock_.advance(std::chrono::minutes(10));
  const std::string newest = create(clerk_, R"("name":"Derde","config":)" + kPerAccount2025);
  EXPECT_EQ(listed_ids(clerk_), (std::vector<std::string>{newest, older, newer}));
}

TEST_F(CustomReportsApiTest, BodiesAndQueriesAreReadByTheirRecordsRules) {
  const std::string config = R"({"rows":{"type":"account"},"columns":{"type":"total"}})";
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    int status;
    std::string text;  // the beginning of the plain-text refusal; empty: accepted
  };
  // The refusals come in three kinds, told apart by how the text begins: a body that cannot be
  // read as JSON (400), JSON that does not fit the record (422) and a query string that does not
  // fit (400).
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string fit = "Failed to deserialize the JSON body into the target type: ";
  const std::string query = "Failed to deserialize query string: ";
  // A number does not pass for a boolean, null is refused for report_type although leaving it out
  // is fine, a repeated member is refused, and names are case-sensitive, so "Name" leaves the name
  // missing. An array is read by position: six elements are too few (422), nine are accepted, and
  // a tenth is a parse error with status 400. Unknown members and unknown query keys are ignored,
  // but a repeated company_id in the query is not.
  const std::vector<Case> cases = {
      {"POST", "/create", R"({"name":"A","config":)" + config + R"(,"pinned_dashboard":1})", 422,
       fit},
      {"POST", "/create", R"({"name":"A","config":)" + config + R"(,"report_type":null})", 422,
       fit},
      {"POST", "/create", R"({"name":"A","name":"B","config":)" + config + "}", 422, fit},
      {"POST", "/create", R"({"Name":"A","config":)" + config + "}", 422, fit},
      {"POST", "/create", "[]", 422, fit},
      {"POST", "/create", R"([null,"B",null,"ledger","private",null])", 422, fit},
      {"POST", "/create",
       R"([null,"Rij",null,"ledger","shared",null,)" + config + R"(,"bar",true,1])", 400, parse},
      {"POST", "/create",
       R"([null,"Rij",null,"ledger","shared",null,)" + config + R"(,"bar",true])", 200, ""},
      {"POST", "/create", R"({"name":"Extra","config":)" + config + R"(,"kleur":{"x":[1]}})", 200,
       ""},
      {"POST", "/run", R"({"id":5})", 422, fit},
      {"POST", "/preview", "{}", 422, fit},
      {"POST", "/delete", R"({"company_id":"default"})", 422, fit},
      {"GET", "/get", {}, 400, query},
      {"GET", "/list?company_id=default&company_id=default", {}, 400, query},
      {"GET", "/list?onbekend=1", {}, 200, ""},
  };
  for (const Case& c : cases) {
    auto r = as(clerk_, c.method, kCr + c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.value_or("") << ": " << r.body;
    if (!c.text.empty()) {
      // Just the beginning is compared, as the rest of the message depends on the particular
      // mistake in the body.
      EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    }
  }
  // The array form was read as the record it stands for.
  auto listed = body_of(as(clerk_, "GET", kCr + "/list"));
  // Without this flag the loop would pass when no report with that name was stored at all. The
  // values checked stood at the fifth, eighth and ninth position of the array.
  bool found = false;
  for (const json& item : listed["items"]) {
    if (item["name"] != "Rij") continue;
    found = true;
    EXPECT_EQ(item["visibility"], "shared");
    EXPECT_EQ(item["chart_type"], "bar");
    EXPECT_EQ(item["pinned_dashboard"], true);
  }
  EXPECT_TRUE(found) << listed;
}

TEST_F(CustomReportsApiTest, UpdateRefusesWhatCreateRefusesAndAnIdTheCompanyLacks) {
  const std::string id = create(clerk_, R"("name":"Omzet","config":)" + kPerAccount2025);
  struct Case {
    std::string body;
    int status;
    std::string error_key;
  };
  // An unknown id gives 404 whether or not the body asks for a change. For a known id, a name of
  // nothing but blanks counts as empty, chart types are case-sensitive, and a comparison of a year
  // with itself is refused just as it would be on creation.
  const std::vector<Case> cases = {
      {R"({"id":"rep_onbekend","name":"Ander"})", 404, "error.not_found"},
      {R"({"id":"rep_onbekend","company_id":"default"})", 404, "error.not_found"},
      {R"({"id":")" + id + R"(","name":"   "})", 400, "error.report.name_required"},
      {R"({"id":")" + id + R"(","name":""})", 400, "error.report.name_required"},
      {R"({"id":")" + id + R"(","chart_type":"Bar"})", 400, "error.report.invalid_chart_type"},
      {R"({"id":")" + id +
           R"(","config":{"rows":{"type":"account"},"columns":{"type":"comparison",)"
           R"("current_year":2024,"previous_year":2024}}})",
       400, "error.report.comparison_years_equal"},
  };
  // The complete report is kept, so the comparison after the loop shows a refused update that
  // stored part of its body.
  const json before = get(clerk_, id);
  for (const Case& c : cases) {
    auto r = as(clerk_, "POST", kCr + "/update", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(body_of(r)["error_key"], c.error_key) << c.body;
  }
  EXPECT_EQ(get(clerk_, id), before);
  auto r = as(clerk_, "POST", kCr + "/create", R"({"name":" ","config":)" + kPerAccount2025 + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error_key"], "error.report.name_required");
}

TEST_F(CustomReportsApiTest, RunsOverTheStoredRangeOrTheGivenDatesAndPreviewEqualsRun) {
  // The 2025 figure for 1100 is 250.00 + 40.50 - 12.25 = 278.25. Each booking sits where one of
  // the ranges below cuts: ending on 30 June drops the 40.50 and leaves 237.75, starting on 1 June
  // drops the 250.00 and leaves 28.25. In 2024 nothing was booked on 4300, so its row is absent
  // and not zero.
  book(1, "2024-03-10", "1100", "8000", "100.00");
  book(2, "2025-02-01", "1100", "8000", "250.00");
  book(3, "2025-11-30", "1100", "8000", "40.50");
  book(4, "2025-06-15", "4300", "1100", "12.25");
  const std::string id =
      create(clerk_, R"("name":"Per rekening","visibility":"shared","config":)" + kPerAccount2025);
  // Kept as text, to show after the loop that dates given with a run apply to that run alone and
  // are not written back into the definition.
  const std::string stored = get(clerk_, id)["config"].dump();

  struct Case {
    std::string dates;
    std::map<std::string, std::vector<std::string>> cells;
  };
  const std::vector<Case> cases = {
      // The stored range, 2025.
      {"", {{"1100", {"278.25"}}, {"4300", {"12.25"}}, {"8000", {"-290.50"}}}},
      {R"(,"date_from":"2024-01-01","date_to":"2024-12-31")",
       {{"1100", {"100.00"}}, {"8000", {"-100.00"}}}},
      // Only an end: the stored start stays.
      {R"(,"date_to":"2025-06-30")",
       {{"1100", {"237.75"}}, {"4300", {"12.25"}}, {"8000", {"-250.00"}}}},
      // Only a start: the stored end stays.
      {R"(,"date_from":"2025-06-01")",
       {{"1100", {"28.25"}}, {"4300", {"12.25"}}, {"8000", {"-40.50"}}}},
  };
  for (const Case& c : cases) {
    // Run by the client, who does not own the report but may use it because it is shared. The
    // dates start with their own comma, since they are appended after the id.
    auto r = as(client_, "POST", kCr + "/run", R"({"id":")" + id + R"(")" + c.dates + "}");
    ASSERT_EQ(r.status, 200) << c.dates << ": " << r.body;
    EXPECT_EQ(cells_by_code(body_of(r)), c.cells) << c.dates;
  }
  EXPECT_EQ(get(clerk_, id)["config"].dump(), stored);

  auto run = as(clerk_, "POST", kCr + "/run", R"({"id":")" + id + R"("})");
  auto preview = as(clerk_, "POST", kCr + "/preview", R"({"config":)" + kPerAccount2025 + "}");
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The raw bodies are compared, so even formatting and member order must agree. The preview gets
  // the definition as sent and the run gets it from storage; the result may not depend on that.
  EXPECT_EQ(preview.body, run.body);

  // An empty start makes an empty range bound, which the check refuses.
  auto r = as(clerk_, "POST", kCr + "/run", R"({"id":")" + id + R"(","date_from":""})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error_key"], "error.report.invalid_date_range");
  // A stored text that is no definition.
  exec("UPDATE saved_reports SET config_json = '{}' WHERE id = ?1", {id});
  // "{}" is valid JSON but names no rows or columns, so the run is refused with a validation
  // error. The dashboard reports the same stored text with a slightly different beginning, "config
  // JSON parse: ".
  r = as(clerk_, "POST", kCr + "/run", R"({"id":")" + id + R"("})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(body_of(r)["error_key"], "error.validation");
  EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with("config JSON: ")) << r.body;
}

TEST_F(CustomReportsApiTest, DashboardItemsCarryAResultOrTheReasonThereIsNone) {
  book(1, "2025-02-01", "1100", "8000", "250.00");
  const std::string good = create(
      clerk_,
      R"("name":"Goed","visibility":"shared","pinned_dashboard":true,"chart_type":"bar","config":)" +
          kPerAccount2025);
  // A minute between the reports fixes the order of the dashboard, newest first: the last one
  // created must come back as items[0].
  clock_.advance(std::chrono::minutes(1));
  const std::string empty =
      create(clerk_, R"("name":"Leeg","visibility":"shared","pinned_dashboard":true,"config":)" +
                         kPerAccount2025);
  clock_.advance(std::chrono::minutes(1));
  const std::string equal = create(
      clerk_,
      R"("name":"Gelijk","description":"","visibility":"shared","pinned_dashboard":true,"config":)" +
          kPerAccount2025);
  // Not pinned, so it may not appear; the size of three checked below would become four if it did.
  create(clerk_, R"("name":"Niet vastgezet","config":)" + kPerAccount2025);
  // Stored texts the routes would not write: only the database holds them so.
  exec("UPDATE saved_reports SET config_json = '{}' WHERE id = ?1", {empty});
  // The placeholders are numbered, so the id is the first value in the list although the
  // definition comes first in the statement.
  exec("UPDATE saved_reports SET config_json = ?2 WHERE id = ?1",
       {equal, std::string(R"({"rows":{"type":"account"},"columns":{"type":"comparison",)"
                           R"("current_year":2024,"previous_year":2024}})")});

  auto r = as(client_, "GET", kCr + "/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  const json items = body_of(r)["items"];
  ASSERT_EQ(items.size(), 3u) << r.body;
  EXPECT_EQ(items[0]["id"], equal);
  // An empty description stays an empty text, whereas one that was never given is null, as the
  // next item shows.
  EXPECT_EQ(items[0]["description"], "");
  // A definition that cannot run puts its error in its own item and leaves the answer at 200, so
  // one broken report does not take the others off the dashboard. An item has either an error or a
  // result.
  EXPECT_EQ(items[0]["error"], "error.report.comparison_years_equal");
  EXPECT_FALSE(items[0].contains("result"));
  EXPECT_EQ(items[1]["id"], empty);
  EXPECT_TRUE(items[1]["description"].is_null());
  EXPECT_TRUE(items[1]["error"].get<std::string>().starts_with("config JSON parse: ")) << items[1];
  EXPECT_EQ(items[2]["id"], good);
  EXPECT_EQ(items[2]["chart_type"], "bar");
  EXPECT_FALSE(items[2].contains("error"));
  auto run = as(clerk_, "POST", kCr + "/run", R"({"id":")" + good + R"("})");
  EXPECT_EQ(items[2]["result"], body_of(run));

  // Listed ids in their order, repeats kept, blanks and unknown ids dropped.
  r = as(client_, "GET",
         kCr + "/dashboard-data?ids=" + good + "%20,%20rep_onbekend," + empty + ",,%20" + good);
  // "%20" is a space in the query, so the list holds ids with blanks around them, an unknown one
  // and an empty entry. The report with the unreadable definition is still a known id and keeps
  // its place.
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> ids;
  const json listed = body_of(r);
  for (const json& item : listed["items"]) ids.push_back(item["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{good, empty, good}));
  EXPECT_EQ(body_of(as(client_, "GET", kCr + "/dashboard-data?ids=,%20,")),
            json::parse(R"({"items":[]})"));
  // A cap on the ids of one request.
  std::string many;
  // The same id 51 times: the cap counts the entries sent, not the different reports among them.
  for (int i = 0; i < 51; ++i) many += good + ",";
  r = as(client_, "GET", kCr + "/dashboard-data?ids=" + many);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(body_of(r)["error_key"], "error.report.too_many_ids");
}

TEST_F(CustomReportsApiTest, PrivateReportExistsOnlyForItsOwnerAndTheAdministrators) {
  // No visibility is given, so this report is private by default; the second one is shared
  // explicitly. Both are pinned, so just the visibility can keep one off another user's dashboard.
  const std::string mine =
      create(clerk_, R"("name":"Privé","pinned_dashboard":true,"config":)" + kPerAccount2025);
  const std::string shared =
      create(clerk_, R"("name":"Gedeeld","visibility":"shared","pinned_dashboard":true,"config":)" +
                         kPerAccount2025);

  EXPECT_EQ(listed_ids(clerk2_), (std::vector<std::string>{shared}));
  EXPECT_EQ(listed_ids(boss_).size(), 2u);
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
  };
  // The second bookkeeper has the same role as the owner, so it is ownership that decides here.
  // The refusal is the 404 of an id that does not exist, which does not give away that the report
  // is there.
  const std::vector<Case> hidden = {
      {"GET", "/get?id=" + mine, {}},
      {"POST", "/run", R"({"id":")" + mine + R"("})"},
      {"POST", "/update", R"({"id":")" + mine + R"(","name":"Overgenomen"})"},
      {"POST", "/delete", R"({"id":")" + mine + R"("})"},
  };
  for (const Case& c : hidden) {
    auto r = as(clerk2_, c.method, kCr + c.target, c.body);
    EXPECT_EQ(r.status, 404) << c.target << ": " << r.body;
    EXPECT_EQ(body_of(r)["error_params"]["entity"], "SavedReport") << c.target;
  }
  // The lists leave the private report out without an error, even when its id is asked for by
  // name. The first element is spelled as std::string because the elements of a braced list in a
  // range-for must have one type.
  for (const std::string& path :
       {std::string("/dashboard"), "/dashboard-data?ids=" + mine + "," + shared}) {
    auto r = as(clerk2_, "GET", kCr + path);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(body_of(r)["items"].size(), 1u) << path << ": " << r.body;
    EXPECT_EQ(body_of(r)["items"][0]["id"], shared) << path;
  }
  // The name is unchanged, so the update and delete refused above did not take effect behind their
  // 404.
  EXPECT_EQ(get(clerk_, mine)["name"], "Privé");
  EXPECT_EQ(get(boss_, mine)["name"], "Privé");
  // The administrator may change and remove it.
  EXPECT_EQ(
      as(boss_, "POST", kCr + "/update", R"({"id":")" + mine + R"(","chart_type":"line"})").status,
      200);
  EXPECT_EQ(as(boss_, "POST", kCr + "/delete", R"({"id":")" + mine + R"("})").status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_reports WHERE id = ?1", {mine}), 0);
}

TEST_F(CustomReportsApiTest, DesigningNeedsReportCustomReadingAndRunningReportView) {
  const std::string id =
      create(clerk_, R"("name":"Gedeeld","visibility":"shared","config":)" + kPerAccount2025);
  const std::string body_id = R"({"id":")" + id + R"("})";
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    int status;
  };
  // The first four need the right to design and are refused with 400 for the client; the other
  // five need just the right to view. The refused delete stands before the calls that read the
  // same id, so those would fail if it had gone through.
  const std::vector<Case> cases = {
      {"POST", "/create", R"({"name":"Klant","config":)" + kPerAccount2025 + "}", 400},
      {"POST", "/preview", R"({"config":)" + kPerAccount2025 + "}", 400},
      {"POST", "/update", R"({"id":")" + id + R"(","name":"Klant"})", 400},
      {"POST", "/delete", body_id, 400},
      {"GET", "/list", {}, 200},
      {"GET", "/get?id=" + id, {}, 200},
      {"POST", "/run", body_id, 200},
      {"GET", "/dashboard", {}, 200},
      {"GET", "/dashboard-data?ids=" + id, {}, 200},
  };
  const std::string client_key = add_api_key("client", "default");
  for (const Case& c : cases) {
    // Each case runs once with a session and once with an API key of the same user, as both must
    // carry the same rights.
    for (const http::Headers& caller : {session_headers(client_), key_headers(client_key)}) {
      auto r = send(c.method, kCr + c.target, caller, c.body);
      EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
      if (c.status == 400) {
        EXPECT_EQ(body_of(r)["error_key"], "error.permission_denied") << c.target;
      }
    }
  }
  // A user of the company without any key reads nothing either.
  add_user("nobody", {}, {"default"});
  const std::string nobody = add_session("nobody");
  // Here the expected status of the case is not used: belonging to the company without a role is
  // refused on the viewing routes as well.
  for (const Case& c : cases) {
    auto r = as(nobody, c.method, kCr + c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target << ": " << r.body;
    EXPECT_EQ(body_of(r)["error_key"], "error.permission_denied") << c.target;
  }
  // One report is left, the one made at the start, so none of the refused creations was stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_reports"), 1);
  EXPECT_EQ(get(clerk_, id)["name"], "Gedeeld");
}

}  // namespace
}  // namespace tallvane::api::testing
