// The automatic audit trail and the audit log endpoints through the real server.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "support/log_capture.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Checks both ends of the audit log: requests that should leave rows, and endpoints that read rows
// back. The first fixture puts echo routers in place of real modules and picks the answer's status
// with a request header, then reads the table directly once pending writes are done. The second
// runs the server with its own modules, inserts rows by SQL with chosen timestamps, and compares
// the list and the CSV export with exact expected output.
class AuditTrailTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("robot", {{"acme", "Api"}}, {"acme"});
    // The echo routers let a test choose the outcome of a change without valid business data, so
    // what is tested is the trail around the handlers and not the handlers.
    start({
        {"/api/v1/relations", [](const SharedState&) { return echo_router("relations", {"/"}); }},
        {"/api/v1/transactions",
         [](const SharedState&) { return echo_router("transactions", {"/delete"}); }},
        {"/api/v1/auth",
         [](const SharedState&) {
           return echo_router("auth", {"/login", "/me"});
         }},
        {"/api/v1/bank/match-rules",
         [](const SharedState&) { return echo_router("rules", {"/:id/toggle"}); }},
        {"/api/v1/oauth",
         [](const SharedState&) { return echo_router("oauth", {"/callback/google"}); }},
    });
    boss_ = session_headers(add_session("boss"));
  }

  // The optional fields keep an SQL NULL apart from an empty string.
  struct Row {
    std::string company_id;
    std::optional<std::string> user_id;
    std::string action;
    std::string entity_type;
    std::string entity_id;
    std::optional<std::string> details;
  };
  std::vector<Row> rows() {
    // Waits for pending audit writes first, since a row need not be in the table yet when the
    // answer arrives. Rows then come in order of insertion.
    wait_for_audit();
    auto r = db().query(
        "SELECT company_id, user_id, action, entity_type, entity_id, details FROM audit_log "
        "ORDER BY id");
    EXPECT_TRUE(r);
    std::vector<Row> out;
    for (const auto& row : r.value_or(std::vector<storage::Row>{})) {
      out.push_back({row.str(0), row.text(1), row.str(2), row.str(3), row.str(4), row.text(5)});
    }
    return out;
  }
  // Works on its own copy of the headers, so the shared boss_ set carries no status into later
  // requests.
  http::Headers with_status(http::Headers h, int status) {
    h.set("x-test-status", std::to_string(status));
    return h;
  }

  http::Headers boss_;
};

TEST_F(AuditTrailTest, OnlySuccessfulChangesAreWritten) {
  struct Case {
    std::string method;
    int status;
    bool audited;
  };
  // The cases sit on the edges of the success range: 200 and 299 leave a row, 300 does not, and a
  // GET leaves none even with 200.
  const std::vector<Case> cases = {
      {"GET", 200, false}, {"POST", 400, false}, {"POST", 500, false},  {"POST", 300, false},
      {"POST", 200, true}, {"PUT", 201, true},   {"DELETE", 204, true}, {"POST", 299, true},
  };
  // A running total, because rows stay in the table between cases. It ends at 4, and comparing
  // after each request ties a missing or extra row to the case that caused it.
  std::size_t expected = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(send(c.method, "/api/v1/relations", with_status(boss_, c.status)).status, c.status);
    if (c.audited) ++expected;
    EXPECT_EQ(rows().size(), expected) << c.method << " " << c.status;
  }
  // Sign-in and everything under /api/v1/auth leave no row here.
  send("POST", "/api/v1/auth/login");
  // A signed-in POST that succeeds, so the missing row comes from the path and not from a missing
  // user or a refused request.
  send("POST", "/api/v1/auth/me", boss_);
  EXPECT_EQ(rows().size(), expected);
}

TEST_F(AuditTrailTest, RowOfADelete) {
  ASSERT_EQ(send("DELETE", "/api/v1/transactions/delete?company_id=acme&id=5",
                 session_headers(add_session("clerk")))
                .status,
            200);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0].company_id, "acme");
  EXPECT_EQ(r[0].user_id, "clerk");
  EXPECT_EQ(r[0].action, "DELETE");
  // The type is the first path segment after /api/v1 and the id the second, so the id is "delete"
  // here; the record number 5 survives in the details alone.
  EXPECT_EQ(r[0].entity_type, "transactions");
  EXPECT_EQ(r[0].entity_id, "delete");
  EXPECT_EQ(r[0].details, "DELETE /api/v1/transactions/delete?company_id=acme&id=5");
}

TEST_F(AuditTrailTest, RowWithoutQuery) {
  ASSERT_EQ(send("POST", "/api/v1/relations", boss_).status, 200);
  ASSERT_EQ(send("POST", "/api/v1/bank/match-rules/r7/toggle", boss_).status, 200);
  const auto r = rows();
  ASSERT_EQ(r.size(), 2U);
  // With no company named in the request, the row belongs to `default`.
  EXPECT_EQ(r[0].company_id, "default");
  EXPECT_EQ(r[0].user_id, "boss");
  EXPECT_EQ(r[0].entity_type, "relations");
  // A path with a single segment has no second one to record and gets "-". The details keep their
  // question mark even when the query is empty.
  EXPECT_EQ(r[0].entity_id, "-");
  EXPECT_EQ(r[0].details, "POST /api/v1/relations?");
  EXPECT_EQ(r[1].entity_type, "bank");
  // Deeper segments are not used: for /bank/match-rules/r7/toggle the id is "match-rules", and r7
  // is not part of it.
  EXPECT_EQ(r[1].entity_id, "match-rules");
}

TEST_F(AuditTrailTest, KeyRequestsRecordTheKeysUser) {
  const std::string key = add_api_key("robot", "acme");
  http::Headers h = key_headers(key);
  // A header naming someone else is no identity.
  h.set("x-session-id", "whatever");
  ASSERT_EQ(send("POST", "/api/v1/relations?company_id=acme", h).status, 200);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1U);
  // The user comes from the API key; the session header sent along with it changes nothing.
  EXPECT_EQ(r[0].user_id, "robot");
  EXPECT_EQ(r[0].company_id, "acme");
}

TEST_F(AuditTrailTest, ACompanyNamedInTheBodyOnlyOwnsTheRow) {
  const std::string clerk = add_session("clerk");
  ASSERT_EQ(as(clerk, "POST", "/api/v1/relations", R"({"company_id":"acme","name":"X"})").status,
            200);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1U);
  // The query names no company, so "acme" can have come from the body; otherwise the row would
  // fall under `default`, as in RowWithoutQuery.
  EXPECT_EQ(r[0].company_id, "acme");
  EXPECT_EQ(r[0].user_id, "clerk");
}

TEST_F(AuditTrailTest, LongQueriesAreCut) {
  // The prefix is 18 characters, and 18 + 282 = 300. The cut counts the query alone, not the
  // method and path: 120 characters stay, which are the prefix and 102 times q.
  const std::string query = "company_id=acme&x=" + std::string(282, 'q');
  ASSERT_EQ(query.size(), 300U);
  ASSERT_EQ(send("PUT", "/api/v1/relations?" + query, session_headers(add_session("clerk"))).status,
            200);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0].details, "PUT /api/v1/relations?" + query.substr(0, 120));
}

TEST_F(AuditTrailTest, AFailedWriteIsLoggedAndTheAnswerUnaffected) {
  // Must exist before the request, or the error line would be written before anything captures it.
  tallvane::testing::LogCapture log("info");
  // The administrator may name a company that does not exist; its row is refused.
  EXPECT_EQ(send("POST", "/api/v1/relations?company_id=ghost", boss_).status, 200);
  // rows() waits for the writer, so the failure count and the log below are read after the write
  // was tried.
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(audit_->failures(), 1U);
  const auto lines = log.lines("Audit entry not written: company=ghost action=POST");
  ASSERT_EQ(lines.size(), 1U) << log.text();
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
}

TEST_F(AuditTrailTest, PublicPathsAreWrittenAsAnonymous) {
  ASSERT_EQ(send("POST", "/api/v1/oauth/callback/google?company_id=acme").status, 200);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1U);
  // A request without a caller gets this fixed text as its user, not NULL.
  EXPECT_EQ(r[0].user_id, "api-or-anon");
  EXPECT_EQ(r[0].company_id, "acme");
  EXPECT_EQ(r[0].entity_type, "oauth");
  EXPECT_EQ(r[0].entity_id, "callback");
}

// Rows are inserted directly so that timestamps, users and odd text are known exactly. The clerk
// can read the log of acme, the viewer cannot, and the clerk's display name holds a semicolon to
// force quoting in the CSV.
class AuditLogTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("boss", {{"default", "Admin"}}, {"default"}, true, "The Boss");
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"}, true, "Clerk; Jr");
    add_user("viewer", {{"acme", "Readonly"}}, {"acme"});
    start();
    clerk_ = session_headers(add_session("clerk"));
  }
  // An absent user or details becomes SQL NULL. The row id is left to the database, so in a fresh
  // table it follows the order of the calls.
  void add_row(const std::string& company, const std::string& ts, std::optional<std::string> user,
               const std::string& action, const std::string& type, const std::string& id,
               std::optional<std::string> details) {
    exec(
        "INSERT INTO audit_log (company_id, timestamp, user_id, action, entity_type, entity_id, "
        "details) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {company, ts, user ? storage::Value(*user) : storage::Value(storage::Null{}), action, type,
         id, details ? storage::Value(*details) : storage::Value(storage::Null{})});
  }
  json list(const std::string& query, int expected = 200) {
    auto r = send("GET", "/api/v1/audit" + query, clerk_);
    EXPECT_EQ(r.status, expected) << query << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  http::Headers clerk_;
};

TEST_F(AuditLogTest, EmptyLog) {
  auto j = list("?company_id=acme");
  // Compares the raw text, so key order and the defaults of page 1 and 50 per page are part of the
  // contract.
  EXPECT_EQ(j.dump(), R"({"items":[],"total":0,"page":1,"per_page":50})");
  // An empty log still exports the byte order mark and the header line.
  auto csv = send("GET", "/api/v1/audit/export?company_id=acme", clerk_);
  EXPECT_EQ(csv.body,
            "\xEF\xBB\xBFtimestamp;user_id;username;display_name;action;entity_type;entity_id;"
            "details\n");
}

TEST_F(AuditLogTest, PagesAndFilters) {
  for (int i = 0; i < 5; ++i) {
    add_row("acme", "2025-06-01 10:00:0" + std::to_string(i), "clerk", "POST",
            i < 3 ? "relations" : "", std::to_string(i), "d" + std::to_string(i));
  }
  // This row is newer than the others but belongs to another company; if it leaked in, the total
  // would be 6 and it would come first.
  add_row("beta", "2025-06-01 10:00:09", "clerk", "POST", "relations", "x", std::nullopt);

  auto j = list("?company_id=acme&per_page=2");
  // The total counts the matching rows, not those on the page.
  EXPECT_EQ(j["total"], 5);
  ASSERT_EQ(j["items"].size(), 2U);
  EXPECT_EQ(j["items"][0]["entity_id"], "4");  // newest first
  EXPECT_EQ(j["items"][0].dump(),
            R"({"id":5,"timestamp":"2025-06-01 10:00:04","user_id":"clerk","username":"clerk",)"
            R"("display_name":"Clerk; Jr","action":"POST","entity_type":"","entity_id":"4",)"
            R"("details":"d4"})");
  // A leading plus is accepted as part of the number. Page 2 skips entities 4 and 3 and starts at
  // 2.
  j = list("?company_id=acme&per_page=2&page=+2");
  EXPECT_EQ(j["page"], 2);
  EXPECT_EQ(j["items"][0]["entity_id"], "2");
  // A page past the end is no error: it has no items and the total stays.
  j = list("?company_id=acme&page=9");
  EXPECT_TRUE(j["items"].empty());
  EXPECT_EQ(j["total"], 5);
  // Zero is taken literally and echoed back, not replaced by the default of 50.
  j = list("?company_id=acme&per_page=0");
  EXPECT_TRUE(j["items"].empty());
  EXPECT_EQ(j["per_page"], 0);
  EXPECT_EQ(list("?company_id=acme&entity_type=relations")["total"], 3);
  // An empty value is a filter of its own and matches the two rows whose type is empty; it does
  // not mean "no filter". Type and id given together must both match.
  EXPECT_EQ(list("?company_id=acme&entity_type=")["total"], 2);
  EXPECT_EQ(list("?company_id=acme&entity_type=relations&entity_id=1")["total"], 1);
}

TEST_F(AuditLogTest, BadPageNumbersAreRefusedByTheQueryReader) {
  for (const std::string q : {"?company_id=acme&page=", "?company_id=acme&page=-1",
                              "?company_id=acme&per_page=x", "?company_id=acme&page=1&page=2"}) {
    // Uses send() and not list(), because the refusal is plain text, which list() would lose in
    // parsing.
    auto r = send("GET", "/api/v1/audit" + q, clerk_);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
  }
}

TEST_F(AuditLogTest, EntriesWithoutAUser) {
  audit::write_audit_entry(*pool_, "acme", "company.purge", "company", "acme", std::nullopt);
  add_row("acme", "2025-06-01 09:00:00", "removed-user", "PUT", "x", "y", "z");
  auto j = list("?company_id=acme");
  ASSERT_EQ(j["items"].size(), 2U);
  // Finds the rows by action, not position, since the first one's timestamp is set by the writer
  // and not by the test.
  const json& written = j["items"][0]["action"] == "company.purge" ? j["items"][0] : j["items"][1];
  EXPECT_TRUE(written["user_id"].is_null());
  EXPECT_TRUE(written["username"].is_null());
  EXPECT_TRUE(written["details"].is_null());
  const json& removed = j["items"][0]["action"] == "PUT" ? j["items"][0] : j["items"][1];
  // The recorded id outlives its user: without a matching users row the id is still shown and the
  // two names are null.
  EXPECT_EQ(removed["user_id"], "removed-user");
  EXPECT_TRUE(removed["username"].is_null());
  EXPECT_TRUE(removed["display_name"].is_null());
}

TEST_F(AuditLogTest, NeedsTheAuditPermissionInTheCompany) {
  auto r = send("GET", "/api/v1/audit?company_id=acme", session_headers(add_session("viewer")));
  EXPECT_EQ(r.status, 400);
  // A missing permission answers 400 with this key, so the key and not the status tells it from a
  // malformed request.
  EXPECT_EQ(json::parse(r.body)["error_key"], "error.permission_denied");
  r = send("GET", "/api/v1/audit/export?company_id=acme", session_headers(add_session("viewer")));
  EXPECT_EQ(r.status, 400);
  // The installation administrator holds it in `default`, not in acme.
  EXPECT_EQ(send("GET", "/api/v1/audit", session_headers(add_session("boss"))).status, 200);
  EXPECT_EQ(
      send("GET", "/api/v1/audit?company_id=acme", session_headers(add_session("boss"))).status,
      400);
  // The clerk may read this log, so the 405 is about the method and not about permission.
  EXPECT_EQ(send("POST", "/api/v1/audit?company_id=acme", clerk_).status, 405);
}

TEST_F(AuditLogTest, CsvExportByteForByte) {
  add_row("acme", "2025-06-01 10:00:02", "clerk", "POST", "relations", "-", "a\"b");
  // Text that starts with =, @, + or - gets a leading apostrophe, so a spreadsheet shows it as
  // text instead of running it as a formula. The missing user gives three empty fields, and the
  // missing details an empty quoted one.
  add_row("acme", "2025-06-01 10:00:01", std::nullopt, "=HYPERLINK(\"x\")", "@sum", "+1",
          std::nullopt);
  add_row("acme", "2025-06-01 10:00:00", "boss", "DELETE", "journals", "VK", "-2+3");
  add_row("beta", "2025-06-01 10:00:03", "clerk", "POST", "other", "x", "not shown");
  // The format parameter has no effect here; the answer is CSV regardless.
  auto r = send("GET", "/api/v1/audit/export?company_id=acme&format=json", clerk_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/csv; charset=utf-8");
  EXPECT_EQ(r.headers.get("content-disposition").value_or(""),
            "attachment; filename=\"audit_log.csv\"");
  EXPECT_EQ(r.body,
            "\xEF\xBB\xBF"
            "timestamp;user_id;username;display_name;action;entity_type;entity_id;details\n"
            "2025-06-01 10:00:02;clerk;clerk;\"Clerk; Jr\";POST;relations;-;\"a\"\"b\"\n"
            "2025-06-01 10:00:01;;;;\"'=HYPERLINK(\"\"x\"\")\";'@sum;'+1;\"\"\n"
            "2025-06-01 10:00:00;boss;boss;The Boss;DELETE;journals;VK;\"'-2+3\"\n");
}

TEST_F(AuditLogTest, ExportIsRateLimitedPerCaller) {
  // The manual clock does not move during the loop, so the 20 exports fall within one window and
  // the next is the first refused.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(send("GET", "/api/v1/audit/export?company_id=acme", clerk_).status, 200) << i;
  }
  auto r = send("GET", "/api/v1/audit/export?company_id=acme", clerk_);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(
      r.body,
      R"({"error":"error.export.rate_limited","error_key":"error.rate_limited","error_params":{}})");
  // A new session from the same address does not escape the limit.
  EXPECT_EQ(
      send("GET", "/api/v1/audit/export?company_id=acme", session_headers(add_session("clerk")))
          .status,
      429);
  // The list is not limited.
  EXPECT_EQ(send("GET", "/api/v1/audit?company_id=acme", clerk_).status, 200);
  // One second beyond five minutes, by which time the earlier exports no longer count against the
  // caller.
  clock_.advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(send("GET", "/api/v1/audit/export?company_id=acme", clerk_).status, 200);
}

}  // namespace
}  // namespace tallvane::api::testing
