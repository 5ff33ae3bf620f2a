// The request records of the approvals routes through the real server: each
// body read as an object or as the array of its values in field order (left
// off at the end where a field has a default or none), the company the body
// names before the query's, and the plain-text refusals of bodies and query
// strings that do not read (415, 400, 422), made before anything is written.
// The authentication layer reads the company of an object body only, so the
// requests below name it in the query too.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using records_json = nlohmann::ordered_json;

constexpr const char* kRecordsTrigger = R"({"type":"amount_over","amount":"100","side":"debit"})";

class ApprovalRecordsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_company("beta");
    add_user("clerk", {{"acme", "Boekhouder"}, {"beta", "Boekhouder"}}, {"acme", "beta"});
    add_user("appr", {{"acme", "Boekhouder"}}, {"acme"});
    clerk_ = add_session("clerk");
    appr_ = add_session("appr");
    exec(
        "INSERT INTO groups (id, company_id, name) VALUES ('grp_acme', 'acme', 'Fiatteurs'), "
        "('grp_beta', 'beta', 'Fiatteurs')");
    exec(
        "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('acme', 'appr', "
        "'grp_acme')");
    start();
  }

  http::ClientResponse post(const std::string& target, const std::string& body,
                            const std::string& content_type = "application/json") {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    request.headers = session_headers(clerk_);
    request.body = http::RawBody{body, content_type};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << target;
    return response.value_or(http::ClientResponse{});
  }

  // The stored rule's (company, name, mode, enabled, sort_order), "" when none.
  std::string rule_row(const std::string& name) {
    auto row = db().query_one(
        "SELECT company_id || '|' || mode || '|' || enabled || '|' || sort_order "
        "FROM approval_rules WHERE name = ?1",
        {name});
    return row && *row ? (*row)->str(0) : "";
  }
  std::string rule_id(const std::string& name) {
    auto row = db().query_one("SELECT id FROM approval_rules WHERE name = ?1", {name});
    return row && *row ? (*row)->str(0) : "";
  }
  void add_request(const std::string& id) {
    exec(
        "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
        "required_group_id, status, requested_by) VALUES (?1, 'acme', 0, 'r', 'soft', "
        "'grp_acme', 'pending', 'clerk')",
        {id});
  }
  // (status, decided_by, decision_reason or "NULL").
  std::string request_row(const std::string& id) {
    auto row = db().query_one(
        "SELECT status || '|' || COALESCE(decided_by, '') || '|' || "
        "COALESCE(decision_reason, 'NULL') FROM approval_requests WHERE id = ?1",
        {id});
    return row && *row ? (*row)->str(0) : "";
  }

  std::string clerk_, appr_;
};

TEST_F(ApprovalRecordsTest, BodiesReadAsObjectsOrArraysInFieldOrder) {
  const std::string trigger = kRecordsTrigger;
  struct Case {
    std::string target;
    std::string body;
    std::string name;      // the rule to look at afterwards
    std::string expected;  // its rule_row
  };
  const std::vector<Case> creations = {
      {"/api/v1/approvals/rules/create?company_id=acme",
       R"(["acme","Alle zeven",)" + trigger + R"(,"grp_acme","hard",false,5])", "Alle zeven",
       "acme|hard|0|5"},
      // The fields with defaults left off the end.
      {"/api/v1/approvals/rules/create?company_id=acme",
       R"(["acme","Vier",)" + trigger + R"(,"grp_acme"])", "Vier", "acme|soft|1|0"},
      // Object members in any order, one that is no field ignored with its value.
      {"/api/v1/approvals/rules/create?company_id=acme",
       R"({"extra":{"a":[1,{"b":null}]},"approver_group_id":"grp_acme","name":"Object",)"
       R"("trigger":)" +
           trigger + "}",
       "Object", "acme|soft|1|0"},
      // The body's company before the query's; null in the body is none.
      {"/api/v1/approvals/rules/create?company_id=beta",
       R"({"company_id":null,"name":"Query","approver_group_id":"grp_beta","trigger":)" + trigger +
           "}",
       "Query", "beta|soft|1|0"},
      {"/api/v1/approvals/rules/create",
       R"({"company_id":"beta","name":"Body","approver_group_id":"grp_beta","trigger":)" + trigger +
           "}",
       "Body", "beta|soft|1|0"},
  };
  for (const Case& c : creations) {
    SCOPED_TRACE(c.body);
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(rule_row(c.name), c.expected);
  }

  // Update: [id, company_id, name, ...], the rest left off.
  const std::string id = rule_id("Vier");
  ASSERT_EQ(
      post("/api/v1/approvals/rules/update?company_id=acme", R"([")" + id + R"(","acme","Vijf"])")
          .status,
      200);
  EXPECT_EQ(rule_row("Vijf"), "acme|soft|1|0");
  ASSERT_EQ(post("/api/v1/approvals/rules/update?company_id=acme",
                 R"([")" + id + R"(",null,null,null,null,"hard",null,9])")
                .status,
            200);
  EXPECT_EQ(rule_row("Vijf"), "acme|hard|1|9");
  // Delete: [id, company_id], or [id] with the company from the query.
  ASSERT_EQ(
      post("/api/v1/approvals/rules/delete?company_id=acme", R"([")" + id + R"(","acme"])").status,
      200);
  EXPECT_EQ(rule_row("Vijf"), "");
  const std::string other = rule_id("Object");
  ASSERT_EQ(
      post("/api/v1/approvals/rules/delete?company_id=acme", R"([")" + other + R"("])").status,
      200);
  EXPECT_EQ(rule_row("Object"), "");

  // Decide: [company_id, id, decision, reason], the reason left off.
  add_request("apr-a");
  add_request("apr-b");
  auto decided =
      as(appr_, "POST", "/api/v1/approvals/decide?company_id=acme", R"(["acme","apr-a","reject"])");
  EXPECT_EQ(decided.status, 200) << decided.body;
  EXPECT_EQ(request_row("apr-a"), "rejected|appr|NULL");
  decided = as(appr_, "POST", "/api/v1/approvals/decide?company_id=acme",
               R"(["acme","apr-b","approve","Akkoord"])");
  EXPECT_EQ(decided.status, 200) << decided.body;
  EXPECT_EQ(request_row("apr-b"), "approved|appr|Akkoord");
}

TEST_F(ApprovalRecordsTest, UnreadableRequestsAreRefusedInPlainTextBeforeAnythingRuns) {
  const std::string trigger = kRecordsTrigger;
  const std::string valid =
      R"({"company_id":"acme","name":"R","approver_group_id":"grp_acme","trigger":)" + trigger +
      "}";
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string fit = "Failed to deserialize the JSON body into the target type: ";
  const std::string query = "Failed to deserialize query string: ";
  struct Case {
    std::string target;
    std::string content_type;
    std::string body;
    int status;
    std::string start;     // the answer's beginning
    std::string contains;  // and a part of the reader's message
  };
  const std::vector<Case> cases = {
      {"rules/create", "text/plain", valid, 415,
       "Expected request with `Content-Type: application/json`", ""},
      {"decide", "text/plain", R"(["acme","apr-1","approve"])", 415,
       "Expected request with `Content-Type: application/json`", ""},
      {"rules/create", "application/json", "", 400, parse, "at line 1 column 0"},
      {"rules/create", "application/json", R"({"company_id":"acme","name":"R",)", 400, parse, ""},
      {"rules/create", "application/json",
       R"(["acme","R",)" + trigger + R"(,"grp_acme","hard",true,1,"acht"])", 400, parse,
       "trailing characters"},
      {"rules/create", "application/json", valid + " x", 400, parse, "trailing characters"},
      {"rules/create", "application/json",
       R"({"name":"R","approver_group_id":"grp_acme","extra":[1,},"trigger":)" + trigger + "}", 400,
       parse, ""},
      // Name texts for a body that is neither object nor array.
      {"rules/create", "application/json", R"("R")", 422, fit,
       "expected struct CreateRulePayload at line 1 column 3"},
      {"rules/update", "application/json", "true", 422, fit, "expected struct UpdateRulePayload"},
      {"rules/delete", "application/json", "null", 422, fit, "expected struct IdPayload"},
      {"decide", "application/json", "5", 422, fit, "expected struct DecidePayload"},
      // Length texts for an array that ends before a required field.
      {"rules/create", "application/json", R"(["acme","R"])", 422, fit,
       "invalid length 2, expected struct CreateRulePayload with 7 elements"},
      {"rules/update", "application/json", "[]", 422, fit,
       "invalid length 0, expected struct UpdateRulePayload with 8 elements"},
      {"rules/delete", "application/json", "[]", 422, fit,
       "invalid length 0, expected struct IdPayload with 2 elements"},
      {"decide", "application/json", R"(["acme","apr-1"])", 422, fit,
       "invalid length 2, expected struct DecidePayload with 4 elements"},
      // Fields of the wrong kind, twice, missing or null.
      {"rules/create", "application/json",
       R"({"name":"R","name":"R","approver_group_id":"grp_acme","trigger":)" + trigger + "}", 422,
       fit, "duplicate field `name`"},
      {"rules/create", "application/json",
       R"({"name":"R","sort_order":2.0,"approver_group_id":"grp_acme","trigger":)" + trigger + "}",
       422, fit, "sort_order: invalid type: floating point"},
      {"rules/create", "application/json",
       R"({"name":"R","sort_order":"2","approver_group_id":"grp_acme","trigger":)" + trigger + "}",
       422, fit, "sort_order: invalid type: string"},
      {"rules/create", "application/json",
       R"({"name":"R","enabled":null,"approver_group_id":"grp_acme","trigger":)" + trigger + "}",
       422, fit, "enabled: invalid type: null"},
      {"rules/create", "application/json",
       R"({"name":"R","approver_group_id":"grp_acme","trigger":{"type":"amount_over",)"
       R"("amount":500,"side":"debit"}})",
       422, fit, "trigger.amount: invalid type: integer `500`"},
      {"rules/update", "application/json", R"({"company_id":"acme","name":"x"})", 422, fit,
       "missing field `id`"},
      {"decide", "application/json", R"({"id":"apr-1","decision":"approve","id":"apr-1"})", 422,
       fit, "duplicate field `id`"},
      // The query string is read first: with both unreadable, its refusal answers.
      {"rules/create?company_id=acme&company_id=acme", "application/json", "{", 400,
       query + "duplicate field `company_id`", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const std::string sep = c.target.find('?') == std::string::npos ? "?company_id=acme" : "";
    auto r = post("/api/v1/approvals/" + c.target + sep, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.start)) << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
    EXPECT_EQ(r.headers.get("content-type").value_or("").find("application/json"),
              std::string::npos)
        << r.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_rules"), 0);

  // The history's query: a whole signed number is required.
  struct QueryCase {
    std::string query;
    int status;
    std::string text;
  };
  const std::vector<QueryCase> queries = {
      {"company_id=acme", 400, query + "missing field `transaction_id`"},
      {"company_id=acme&transaction_id=12a", 400, query},
      {"company_id=acme&transaction_id=1.0", 400, query},
      {"company_id=acme&transaction_id=1&transaction_id=1", 400,
       query + "duplicate field `transaction_id`"},
      {"company_id=acme&transaction_id=%2B3", 200, R"({"items":[]})"},
      {"company_id=acme&transaction_id=-3&status=x", 200, R"({"items":[]})"},
  };
  for (const QueryCase& c : queries) {
    SCOPED_TRACE(c.query);
    auto r = as(appr_, "GET", "/api/v1/approvals/for-transaction?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
  }
}

}  // namespace
}  // namespace tallvane::api::testing
