// Every DomainError variant as the HTTP answer the front-end receives.
#include <gtest/gtest.h>

#include "api/error_response.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "support/log_capture.hpp"

namespace tallvane::api {
namespace {

using nlohmann::ordered_json;
using storage::DomainError;

// Runs tables of DomainError values through error_response and checks the status, headers and JSON
// body that come back. One test pins the full body per kind of error, one the Retry-After value,
// one what goes to the log instead of the client, and one the two states of a long write. The
// tests share no state: each builds its own rows, calls error_response directly without a server,
// and labels its failures so that the row at fault can be found.
struct Case {
  std::string name;
  DomainError error;
  int status;
  std::string body;  // compact JSON, members in order
};

// Text starting with "error." is read as a key, then a '|', then name=value pairs split at '&'. In
// "error.x.y|a=1&b&c=x=y" the pair b has no '=' and is dropped, while c is cut at its first '='
// and keeps "x=y". A repeated name takes the last value, so a=1&b=2&a=3 gives a as "3", still
// ahead of b. An empty name is kept when it has a value. This applies to validation errors; the
// rate-limited row keeps its text whole and gets a fixed key.
TEST(ErrorResponse, AnswersPerVariant) {
  // The storage rows differ in their message text alone, so the rows fix which text leads to which
  // answer. When a text names both a CHECK and a UNIQUE failure, UNIQUE wins even though it comes
  // second, giving 409 rather than 400. NOT NULL has no answer of its own and gets the general
  // 500. Three different texts about a busy database share one 503.
  const std::vector<Case> cases = {
      {"not found", DomainError::not_found("LedgerAccount", "9999"), 404,
       R"({"error":"LedgerAccount '9999' not found","error_key":"error.not_found","error_params":{"entity":"LedgerAccount","id":"9999"}})"},
      {"already exists", DomainError::already_exists("Journal", "VK"), 409,
       R"({"error":"Journal 'VK' already exists","error_key":"error.already_exists","error_params":{"entity":"Journal","id":"VK"}})"},
      {"plain validation", DomainError::validation("Amount must be positive"), 400,
       R"({"error":"Amount must be positive","error_key":"error.validation","error_params":{}})"},
      {"coded key alone", DomainError::validation("error.permission_denied"), 400,
       R"({"error":"error.permission_denied","error_key":"error.permission_denied","error_params":{}})"},
      {"coded with params", DomainError::validation("error.x.y|a=1&b&c=x=y"), 400,
       R"({"error":"error.x.y|a=1&b&c=x=y","error_key":"error.x.y","error_params":{"a":"1","c":"x=y"}})"},
      {"repeated name", DomainError::validation("error.k|a=1&b=2&a=3"), 400,
       R"({"error":"error.k|a=1&b=2&a=3","error_key":"error.k","error_params":{"a":"3","b":"2"}})"},
      {"empty name and extra bars", DomainError::validation("error.k|=v&p=a|b&&"), 400,
       R"({"error":"error.k|=v&p=a|b&&","error_key":"error.k","error_params":{"":"v","p":"a|b"}})"},
      {"capital Error is not coded", DomainError::validation("Error.k|a=1"), 400,
       R"({"error":"Error.k|a=1","error_key":"error.validation","error_params":{}})"},
      {"period closed", DomainError::period_closed(2024, 3), 403,
       R"({"error":"Period 3 of year 2024 is closed","error_key":"error.period_closed","error_params":{"year":2024,"period":3}})"},
      {"not balanced",
       DomainError::not_balanced(*core::Decimal::parse("100.00"), *core::Decimal::parse("99.5")),
       400,
       R"({"error":"Transaction not balanced: debit 100.00 != credit 99.5","error_key":"error.not_balanced","error_params":{"debit":"100.00","credit":"99.5"}})"},
      {"coded auth", DomainError::auth_failed("error.auth.no_session"), 401,
       R"({"error":"error.auth.no_session","error_key":"error.auth.no_session","error_params":{}})"},
      {"plain auth", DomainError::auth_failed("bad password"), 401,
       R"({"error":"bad password","error_key":"error.auth_failed","error_params":{}})"},
      {"access denied", DomainError::access_denied("error.access_denied.admin_only"), 403,
       R"({"error":"error.access_denied.admin_only","error_key":"error.access_denied","error_params":{}})"},
      {"rate limited keeps its coded text whole",
       DomainError::rate_limited("error.export.rate_limited|n=1"), 429,
       R"({"error":"error.export.rate_limited|n=1","error_key":"error.rate_limited","error_params":{}})"},
      {"import", DomainError::import("bad file"), 400,
       R"({"error":"bad file","error_key":"error.import","error_params":{}})"},
      {"export", DomainError::export_("no data"), 400,
       R"({"error":"no data","error_key":"error.export","error_params":{}})"},
      {"internal", DomainError::internal("disk on fire"), 500,
       R"({"error":"Internal error — see server logs","error_key":"error.internal","error_params":{}})"},
      {"unique", DomainError::storage("UNIQUE constraint failed: users.username"), 409,
       R"({"error":"Record already exists","error_key":"error.already_exists","error_params":{}})"},
      {"unique before check",
       DomainError::storage("CHECK constraint failed: x; UNIQUE constraint failed: y"), 409,
       R"({"error":"Record already exists","error_key":"error.already_exists","error_params":{}})"},
      {"company trigger", DomainError::storage("company_id does not reference an existing company"),
       400,
       R"({"error":"Invalid company reference","error_key":"error.invalid_company_id","error_params":{}})"},
      {"foreign key", DomainError::storage("FOREIGN KEY constraint failed"), 400,
       R"({"error":"Invalid reference to a related record","error_key":"error.invalid_reference","error_params":{}})"},
      {"check", DomainError::storage("CHECK constraint failed: role"), 400,
       R"({"error":"Value not allowed","error_key":"error.check_constraint","error_params":{}})"},
      {"not null", DomainError::storage("NOT NULL constraint failed: users.username"), 500,
       R"({"error":"Internal storage error — see server logs","error_key":"error.storage","error_params":{}})"},
      {"sqlite busy", DomainError::storage("database is locked"), 503,
       R"({"error":"The database is busy; try again shortly","error_key":"error.storage.busy","error_params":{}})"},
      {"no write turn",
       DomainError::storage("database is locked: no write turn within the time-out"), 503,
       R"({"error":"The database is busy; try again shortly","error_key":"error.storage.busy","error_params":{}})"},
      {"no pooled connection",
       DomainError::storage("pool timed out while waiting for an open connection"), 503,
       R"({"error":"The database is busy; try again shortly","error_key":"error.storage.busy","error_params":{}})"},
  };
  // The checks in this loop are EXPECTs, so one wrong row does not hide the results of the rows
  // after it.
  for (const Case& c : cases) {
    http::Response r = error_response(c.error);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Every refusal to come back later says when; no other answer does.
    EXPECT_EQ(r.headers.get("retry-after").has_value(), c.status == 503 || c.status == 429)
        << c.name;
    // Compared as text, not as parsed JSON, so a change in member order or spacing fails too. It
    // also pins types: the year goes out as the number 2024, but a debit as the string "100.00"
    // with its trailing zeros.
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json") << c.name;
  }
}

// A refusal that names its wait has it as Retry-After and not in its text;
// a 429 or 503 that names none gets its status's default.
TEST(ErrorResponse, ARefusalSaysItsOwnWaitElseItsStatussDefault) {
  struct WaitCase {
    DomainError error;
    // Kept as text because it is compared with the header's own characters.
    std::string retry_after;  // empty: none
    std::string body;
  };
  // A wait of 42 becomes the header and disappears from the text. A wait of 0 or one that is not a
  // number ("soon") falls back to 60, the default for a 429, and the unreadable one stays in the
  // text. On a validation error, retry_after=3 is a parameter like others and sets no header.
  const std::vector<WaitCase> cases = {
      {DomainError::rate_limited(with_retry_after("error.export.rate_limited", 42)), "42",
       R"({"error":"error.export.rate_limited","error_key":"error.rate_limited","error_params":{}})"},
      {DomainError::auth_failed(with_retry_after("error.auth.rate_limited", 7)), "7",
       R"({"error":"error.auth.rate_limited","error_key":"error.auth.rate_limited","error_params":{}})"},
      {DomainError::rate_limited(with_retry_after("error.x", 0)), "60",
       R"({"error":"error.x","error_key":"error.rate_limited","error_params":{}})"},
      {DomainError::rate_limited("error.x|retry_after=soon"), "60",
       R"({"error":"error.x|retry_after=soon","error_key":"error.rate_limited","error_params":{}})"},
      {DomainError::validation("error.k|retry_after=3"), "",
       R"({"error":"error.k|retry_after=3","error_key":"error.k","error_params":{"retry_after":"3"}})"},
  };
  for (const WaitCase& c : cases) {
    http::Response r = error_response(c.error);
    // A missing header reads as the empty string here, which is how a row states that it expects
    // none.
    EXPECT_EQ(std::string(r.headers.get("retry-after").value_or("")), c.retry_after) << c.body;
    EXPECT_EQ(r.body, c.body);
  }
  // Filled in by hand with a status and key but no wait, to reach the default for a 503: 5
  // seconds, against 60 for a 429.
  ErrorAnswer busy;
  busy.status = 503;
  busy.error_key = "error.x.busy";
  EXPECT_EQ(std::string(error_response(busy).headers.get("retry-after").value_or("")), "5");
}

TEST(ErrorResponse, StorageDetailsStayOnTheServer) {
  // Must be in place before the first error_response call, because the lines looked up below are
  // written during those calls.
  tallvane::testing::LogCapture log("info");
  http::Response r = error_response(DomainError::storage("disk I/O error at /secret/path"));
  // The path may not reach the client, yet the same text must appear in full in the log line
  // checked further down.
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
  EXPECT_EQ(r.status, 500);
  (void)error_response(DomainError::storage("UNIQUE constraint failed: users.username"));
  (void)error_response(DomainError::internal("disk on fire"));
  (void)error_response(DomainError::validation("error.permission_denied"));
  struct Line {
    std::string needle;
    std::string level;
  };
  // The unique constraint is a WARN, as it is answered with a 409, while the two failures answered
  // with a 500 are logged as ERROR.
  const std::vector<Line> lines = {
      {"Storage error: disk I/O error at /secret/path", "ERROR"},
      {"Storage constraint (unique): UNIQUE constraint failed: users.username", "WARN"},
      {"Internal error: disk on fire", "ERROR"},
  };
  for (const Line& l : lines) {
    const auto found = log.lines(l.needle);
    // An ASSERT, since found[0] below would read past the end of an empty result. Requiring
    // exactly one line also catches an error that is logged twice.
    ASSERT_EQ(found.size(), 1U) << l.needle << "\n" << log.text();
    EXPECT_NE(found[0].find(l.level), std::string::npos) << found[0];
  }
  // Other variants answer without a log line.
  EXPECT_TRUE(log.lines("permission_denied").empty()) << log.text();
}

}  // namespace
}  // namespace tallvane::api

namespace tallvane::api {
namespace {

// A long write that runs ends in seconds; one whose undo stopped ends only
// when an administrator resolves it, and says so, why, and not to hurry.
TEST(ErrorResponse, AStoppedLongWriteIsAnsweredAsStoppedNotAsRunning) {
  // One long write as error_response should report it, either still running or stopped.
  struct LongWriteCase {
    storage::DomainError error;
    std::string key;
    std::string retry_after;
    std::string stopped;  // the parameter, empty: none
  };
  // The two rows differ in the last argument: giving a reason changes the key from running to
  // stopped and raises the wait from 2 to 300 seconds.
  const std::vector<LongWriteCase> cases = {
      {storage::DomainError::long_write_running("kessel", "xaf_import", "2026-03-01 10:00:00"),
       "error.long_write.running", "2", ""},
      {storage::DomainError::long_write_running("kessel", "xaf_import", "2026-03-01 10:00:00",
                                                "row [\"kessel\",1,3] of transaction_lines "
                                                "changed"),
       "error.long_write.stopped", "300", "row [\"kessel\",1,3] of transaction_lines changed"},
  };
  for (const LongWriteCase& c : cases) {
    http::Response r = error_response(c.error);
    // Both states share this status, so a client has to tell them apart by the key.
    EXPECT_EQ(r.status, 503) << c.key;
    EXPECT_EQ(std::string(r.headers.get("retry-after").value_or("")), c.retry_after) << c.key;
    // Parsed here, unlike in the tables above, so the wording of the message and the member order
    // are left open. The quotes inside the stopped reason must survive escaping and parsing
    // unchanged.
    const auto body = nlohmann::ordered_json::parse(r.body);
    EXPECT_EQ(body["error_key"], c.key) << r.body;
    EXPECT_EQ(body["error_params"]["company_id"], "kessel") << r.body;
    EXPECT_EQ(body["error_params"]["kind"], "xaf_import") << r.body;
    EXPECT_EQ(body["error_params"]["started_at"], "2026-03-01 10:00:00") << r.body;
    // The default of "" lets the running row, which expects no such parameter, go through the same
    // check as the stopped one.
    EXPECT_EQ(body["error_params"].value("stopped", ""), c.stopped) << r.body;
  }
}

}  // namespace
}  // namespace tallvane::api
