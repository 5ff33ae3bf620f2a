// Approval rules: the loader's fallbacks, and the rule routes under
// /api/v1/approvals through the real server.
#include <gtest/gtest.h>

#include "approvals/engine.hpp"
#include "approvals/rules.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"
#include "journal/approval_seam.hpp"
#include "storage/seed_permissions.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using tallvane::approvals::ApprovalMode;
using tallvane::approvals::RuleTrigger;

// Runs against a server started fresh by SetUp, with two companies. "acme" holds three users of
// different groups, two journals and the group grp_acme; "other" holds its own administrator, the
// journal OTHERJ and the group grp_other. Tests pick a session token to choose who acts, then
// check both the HTTP answer and the rows in the database.
class ApprovalRulesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_company("other");
    // An ASSERT that fails here leaves SetUp at once, so the sessions, the seed rows and the
    // server start below are skipped.
    ASSERT_TRUE(storage::seed_company_groups(db(), "other"));
    add_user("boss", {{"acme", "Admin"}}, {"acme"});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("klant", {{"acme", "Klant"}}, {"acme"});
    add_user("stranger", {{"other", "Admin"}}, {"other"});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    klant_ = add_session("klant");
    stranger_ = add_session("stranger");
    // Trigger checks look journals up per company: INKOOP and MEMO are valid for rules of acme,
    // while OTHERJ exists but belongs to other.
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "('acme', 'INKOOP', 'Inkoop', 'Purchase'), ('acme', 'MEMO', 'Memoriaal', 'Memorial'), "
        "('other', 'OTHERJ', 'Other', 'Memorial')");
    // Both groups share one name, so the ids are what tells them apart when a rule names its
    // deciding group.
    exec(
        "INSERT INTO groups (id, company_id, name) VALUES ('grp_acme', 'acme', 'Fiatteurs'), "
        "('grp_other', 'other', 'Fiatteurs')");
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('acme', '4000', 'Kosten', 'ProfitLoss'), ('acme', '1600', 'Crediteuren', 'Balance')");
    start();
  }
  void TearDown() override {
    // The matcher is set through a free function and so lives outside the fixture object. Clearing
    // it before the base teardown keeps it from carrying over into the next test.
    journal::set_transaction_rule_matcher(nullptr);
    ApiTest::TearDown();
  }
  // Parsing throws on a body that is not JSON. The ordered json type keeps keys in the order
  // received, which the key order checks below rely on.
  json body_of(const http::ClientResponse& r) { return json::parse(r.body); }
  // Returns the new rule's id, or "" for any status but 200, so an error body is not searched for
  // an id. EXPECT is used because gtest's ASSERT macros need a function returning void.
  std::string create(const std::string& token, const std::string& body, int want = 200) {
    auto r = as(token, "POST", "/api/v1/approvals/rules/create?company_id=acme", body);
    EXPECT_EQ(r.status, want) << body << " -> " << r.body;
    if (r.status != 200) return "";
    return body_of(r)["id"].get<std::string>();
  }
  // A refused request yields a null json, so a caller's comparison with an array fails instead of
  // throwing.
  json list(const std::string& token, const std::string& company) {
    auto r = as(token, "GET", "/api/v1/approvals/rules?company_id=" + company);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? body_of(r)["items"] : json();
  }
  std::string boss_, clerk_, klant_, stranger_;
};

TEST_F(ApprovalRulesTest, LoaderReadsRowsInOrderWithFallbacks) {
  // Direct inserts get past the checks of the create route, which is how a garbage trigger and a
  // NULL group reach the loader.
  exec(
      "INSERT INTO approval_rules (id, company_id, name, trigger_json, approver_group_id, mode, "
      "enabled, sort_order) VALUES "
      "('r1', 'acme', 'b', '{\"type\":\"journal\",\"journal_id\":\"MEMO\"}', 'g', 'hard', 1, 5), "
      "('r2', 'acme', 'a', '{}', NULL, 'soft', 0, 5), "
      "('r3', 'acme', 'z', 'garbage', 'g', 'soft', 1, -1), "
      "('r4', 'other', 'x', '{}', 'g', 'soft', 1, 0)");
  auto rules = tallvane::approvals::load_approval_rules(db(), "acme");
  ASSERT_TRUE(rules) << rules.error().message;
  // ASSERT guards the indexing below. The fourth row belongs to other, so three remain, sorted as
  // r3 (-1), r2 (5, "a"), r1 (5, "b").
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].id, "r3");
  EXPECT_EQ((*rules)[1].id, "r2");  // equal sort_order: by name
  EXPECT_EQ((*rules)[2].id, "r1");
  // Text that is not JSON falls back to a journal trigger with an empty journal id, and the row
  // stays in the result instead of failing the load.
  EXPECT_EQ((*rules)[0].trigger, RuleTrigger{RuleTrigger::Journal{}});
  // A NULL group is read as an empty string.
  EXPECT_EQ((*rules)[1].approver_group_id, "");
  EXPECT_FALSE((*rules)[1].enabled);
  EXPECT_EQ((*rules)[2].mode, ApprovalMode::Hard);
  EXPECT_EQ((*rules)[2].trigger, RuleTrigger{RuleTrigger::Journal{"MEMO"}});
  EXPECT_EQ((*rules)[2].company_id, "acme");
  EXPECT_EQ((*rules)[0].sort_order, -1);
}

// The keys stand in another order than the stored form, with type last, so comparing the stored
// text later shows that the route writes the trigger anew.
constexpr const char* kInkoopTrigger =
    R"({"side":"debit","amount":"5000.00","journal_id":"INKOOP","type":"journal_and_amount"})";

// Builds a body for acme with the group grp_acme. The trigger must be valid JSON, since it is
// parsed here; extra is raw member text without braces, such as "mode":"hard".
std::string rule_body(const std::string& name, const std::string& trigger,
                      const std::string& extra = "") {
  json b = json::object();
  b["company_id"] = "acme";
  b["name"] = name;
  b["trigger"] = json::parse(trigger);
  b["approver_group_id"] = "grp_acme";
  std::string text = b.dump();
  // Drops the closing brace, then appends a comma, the extra members and a new brace: {"a":1} with
  // "b":2 becomes {"a":1,"b":2}.
  if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
  return text;
}

TEST_F(ApprovalRulesTest, CreatesAndListsRulesInOrder) {
  // A company without rules gets an empty array, not null.
  EXPECT_EQ(list(boss_, "acme"), json::array());
  // Name and group id are sent with spaces around them; the listing below shows both trimmed.
  const std::string id = create(
      boss_,
      R"({"company_id":"acme","name":"  Inkoop boven 5.000 ","approver_group_id":" grp_acme ",)"
      R"("mode":"hard","trigger":)" +
          std::string(kInkoopTrigger) + "}");
  EXPECT_TRUE(id.starts_with("aprule_")) << id;
  EXPECT_EQ(id.size(), std::string("aprule_").size() + 36);
  // Shares sort_order -3 with the next rule and is created first, yet is listed second, because
  // the name breaks the tie.
  create(clerk_, rule_body("b zacht", R"({"type":"journal","journal_id":"MEMO"})",
                           R"("mode":"Hard","enabled":false,"sort_order":-3)"));
  // The mode has a leading space and is taken as soft, not trimmed into hard. The amount "1e3"
  // comes back as "1000".
  create(clerk_, rule_body("a zacht", R"({"type":"amount_over","amount":"1e3","side":"credit"})",
                           R"("mode":" hard","sort_order":-3)"));
  const json items = list(klant_, "acme");  // listing needs no key beyond the company
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["name"], "a zacht");
  EXPECT_EQ(items[1]["name"], "b zacht");
  EXPECT_EQ(items[2]["name"], "Inkoop boven 5.000");
  EXPECT_EQ(items[0]["mode"], "soft");
  // This rule was sent without an enabled field, so true is the default.
  EXPECT_EQ(items[0]["enabled"], true);
  EXPECT_EQ(items[1]["enabled"], false);
  EXPECT_EQ(items[1]["sort_order"], -3);
  // Comparing the dumped text checks the key order too, which comparing single fields would miss.
  EXPECT_EQ(items[0]["trigger"].dump(),
            R"({"type":"amount_over","amount":"1000","side":"credit"})");
  const json& hard = items[2];
  EXPECT_EQ(hard["id"], id);
  EXPECT_EQ(hard["mode"], "hard");
  EXPECT_EQ(hard["approver_group_id"], "grp_acme");
  // No sort_order was sent, so it became 0, which puts this rule after the two at -3.
  EXPECT_EQ(hard["sort_order"], 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : hard.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "trigger", "approver_group_id", "mode",
                                            "enabled", "sort_order", "created_at", "updated_at"}));
  // The stored text has type first, unlike the text sent, and the amount keeps its decimals as
  // "5000.00".
  EXPECT_EQ(
      db().query_one("SELECT trigger_json FROM approval_rules WHERE id = ?1", {id}).value()->str(0),
      R"({"type":"journal_and_amount","journal_id":"INKOOP","amount":"5000.00","side":"debit"})");
  EXPECT_EQ(list(stranger_, "other"), json::array());
}

TEST_F(ApprovalRulesTest, ListsStoredOddities) {
  exec(
      "INSERT INTO approval_rules (id, company_id, name, trigger_json, approver_group_id) VALUES "
      "('r1', 'acme', 'kapot', 'not json', NULL)");
  const json items = list(boss_, "acme");
  ASSERT_EQ(items.size(), 1u);
  // The listing shows an unreadable trigger as null, whereas the loader turns one into a journal
  // trigger with an empty id.
  EXPECT_TRUE(items[0]["trigger"].is_null());
  EXPECT_EQ(items[0]["approver_group_id"], "");
}

TEST_F(ApprovalRulesTest, RefusesInvalidRulesWithTheirKeys) {
  struct Case {
    std::string body;
    std::string key;
  };
  // Each body can be read but breaks a rule, giving status 400 with a key. The third breaks
  // several at once and reports the name, so that check comes first. Matching is exact: "Debit",
  // "memo" and " MEMO " are refused, so journal ids are not trimmed as group ids are. A blank
  // journal id counts as missing, not unknown.
  const std::vector<Case> cases = {
      {rule_body("   ", R"({"type":"journal","journal_id":"MEMO"})"),
       "error.approval.name_required"},
      {R"({"company_id":"acme","name":"R","trigger":{"type":"journal","journal_id":"MEMO"}})",
       "error.approval.group_required"},
      {R"({"company_id":"acme","name":"","trigger":{"type":"journal","journal_id":" "}})",
       "error.approval.name_required"},
      {rule_body("R", R"({"type":"journal","journal_id":"  "})"),
       "error.approval.journal_required"},
      {rule_body("R", R"({"type":"amount_over","amount":"0","side":"debit"})"),
       "error.approval.amount_positive"},
      {rule_body("R", R"({"type":"amount_over","amount":"10","side":"Debit"})"),
       "error.approval.side_invalid"},
      {rule_body("R", R"({"type":"entity_change","entity_type":"relations","operation":"any"})"),
       "error.approval.entity_type_invalid"},
      {rule_body("R", R"({"type":"entity_change","entity_type":"relation","operation":"insert"})"),
       "error.approval.operation_invalid"},
      // The deciding group must be one of the company's own groups.
      {R"({"company_id":"acme","name":"R","approver_group_id":"grp_other",)"
       R"("trigger":{"type":"journal","journal_id":"MEMO"}})",
       "error.approval.group_unknown"},
      {R"({"company_id":"acme","name":"R","approver_group_id":"nope",)"
       R"("trigger":{"type":"entity_change","entity_type":"relation","operation":"any"}})",
       "error.approval.group_unknown"},
      // A journal trigger must name one of the company's journals, exactly.
      {rule_body("R", R"({"type":"journal","journal_id":"OTHERJ"})"),
       "error.approval.journal_unknown"},
      {rule_body("R", R"({"type":"journal","journal_id":" MEMO "})"),
       "error.approval.journal_unknown"},
      {rule_body(
           "R", R"({"type":"journal_and_amount","journal_id":"memo","amount":"1","side":"debit"})"),
       "error.approval.journal_unknown"},
  };
  for (const auto& c : cases) {
    // Names the failing body in the output; since the checks below are EXPECTs, the loop still
    // runs through the remaining cases.
    SCOPED_TRACE(c.body);
    auto r = as(boss_, "POST", "/api/v1/approvals/rules/create?company_id=acme", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(body_of(r)["error_key"], c.key) << r.body;
    EXPECT_EQ(body_of(r)["error_params"], json::object());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_rules"), 0);
}

TEST_F(ApprovalRulesTest, UnreadableBodiesAreRefusedByTheReader) {
  struct Case {
    std::string body;
    int status;
  };
  // Wrong types, an unknown trigger type and a missing name or trigger give 422; text that breaks
  // off gives 400. A missing group is not among them: the body is still read, and the refusal
  // comes later with its own key.
  const std::vector<Case> cases = {
      {rule_body("R", R"({"type":"amount_over","amount":500,"side":"debit"})"), 422},
      {R"({"company_id":"acme","approver_group_id":"grp_acme","trigger":{"type":"journal","journal_id":"MEMO"}})",
       422},
      {R"({"company_id":"acme","name":"R","approver_group_id":"grp_acme"})", 422},
      {rule_body("R", R"({"type":"Journal","journal_id":"MEMO"})"), 422},
      {rule_body("R", R"({"type":"journal","journal_id":"MEMO"})", R"("sort_order":"1")"), 422},
      {R"({"company_id":"acme","name":"R",)", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = as(boss_, "POST", "/api/v1/approvals/rules/create?company_id=acme", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_rules"), 0);
}

TEST_F(ApprovalRulesTest, WritesNeedTheKeyInTheRulesCompany) {
  const std::string trigger = R"({"type":"journal","journal_id":"MEMO"})";
  const std::string create_in_acme = "/api/v1/approvals/rules/create?company_id=acme";
  // A customer of the company lacks the key.
  auto r = as(klant_, "POST", create_in_acme, rule_body("R", trigger));
  EXPECT_EQ(body_of(r)["error_key"], "error.permission_denied") << r.body;
  // Another company's administrator cannot reach this one: not by the query (the frame
  // refuses), nor by the body under a query of their own company.
  r = as(stranger_, "POST", create_in_acme, rule_body("R", trigger));
  EXPECT_EQ(r.status, 403) << r.body;
  r = as(stranger_, "POST", "/api/v1/approvals/rules/create", rule_body("R", trigger));
  EXPECT_EQ(r.status, 403) << r.body;
  r = as(stranger_, "POST", "/api/v1/approvals/rules/create?company_id=other",
         rule_body("R", trigger));
  // The query names the caller's own company but the body names acme, and this mismatch gives 400
  // instead of 403.
  EXPECT_EQ(r.status, 400) << r.body;
  r = as(stranger_, "GET", "/api/v1/approvals/rules?company_id=acme");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_rules"), 0);
  // Without a company in the body the query's counts, without one in the query the
  // body's, and the key is needed in the company the rule goes to.
  add_user("both", {{"acme", "Boekhouder"}, {"other", "Klant"}}, {"acme", "other"});
  // May write rules in acme but is a mere customer in other, so the outcome shows which company
  // the key was checked in.
  const std::string both = add_session("both");
  json no_company = json::parse(rule_body("R", trigger));
  no_company.erase("company_id");
  auto made = as(both, "POST", create_in_acme, no_company.dump());
  EXPECT_EQ(made.status, 200) << made.body;
  made = as(both, "POST", "/api/v1/approvals/rules/create", rule_body("R2", trigger));
  EXPECT_EQ(made.status, 200) << made.body;
  // The same body that was accepted for acme now falls to other. Its group and journal do not
  // exist there, yet the answer is the permission error, so that check comes first.
  made = as(both, "POST", "/api/v1/approvals/rules/create?company_id=other", no_company.dump());
  EXPECT_EQ(body_of(made)["error_key"], "error.permission_denied") << made.body;
  // Journal and group both belong to other, which leaves the missing key as the reason for the
  // refusal.
  json other = json::parse(rule_body("R3", R"({"type":"journal","journal_id":"OTHERJ"})"));
  other["company_id"] = "other";
  other["approver_group_id"] = "grp_other";
  made = as(both, "POST", "/api/v1/approvals/rules/create", other.dump());
  EXPECT_EQ(body_of(made)["error_key"], "error.permission_denied") << made.body;
  // The two are the rule sent without a company in its body and R2, sent without one in the query.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_rules WHERE company_id = 'acme'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_rules WHERE company_id = 'other'"), 0);
  // An API key acts as its user in its company.
  const std::string key = add_api_key("clerk", "acme");
  made = send("POST", create_in_acme, key_headers(key), rule_body("K", trigger));
  EXPECT_EQ(made.status, 200) << made.body;
  const std::string klant_key = add_api_key("klant", "acme");
  made = send("POST", create_in_acme, key_headers(klant_key), rule_body("K2", trigger));
  EXPECT_EQ(body_of(made)["error_key"], "error.permission_denied") << made.body;
  // The two from before plus K; K2 was refused because its key belongs to a customer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_rules WHERE company_id = 'acme'"), 3);
}

TEST_F(ApprovalRulesTest, UpdateOverwritesGivenFieldsAndChecksTheWholeRule) {
  const std::string id = create(boss_, rule_body("Inkoop", kInkoopTrigger, R"("mode":"hard")"));
  // Splices raw member text after the id. The comma is left out when there are no fields, which
  // keeps the body valid JSON.
  auto update = [&](const std::string& token, const std::string& fields) {
    return as(
        token, "POST", "/api/v1/approvals/rules/update?company_id=acme",
        R"({"company_id":"acme","id":")" + id + "\"" + (fields.empty() ? "" : ",") + fields + "}");
  };
  auto r = update(boss_, R"("name":"  Inkoop groot ","sort_order":7,"enabled":false)");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"updated"})");
  json item = list(boss_, "acme")[0];
  EXPECT_EQ(item["name"], "Inkoop groot");
  EXPECT_EQ(item["sort_order"], 7);
  EXPECT_EQ(item["enabled"], false);
  EXPECT_EQ(item["mode"], "hard");  // not given: kept
  EXPECT_EQ(item["trigger"]["amount"], "5000.00");
  // A mode that is given but not exactly "hard" becomes soft, unlike one left out, which is kept.
  // The trigger is replaced whole: no journal_id of the old one remains in the dump below.
  r = update(clerk_,
             R"("mode":"HARD","trigger":{"amount":"10","side":"credit","type":"amount_over"})");
  ASSERT_EQ(r.status, 200) << r.body;
  item = list(boss_, "acme")[0];
  EXPECT_EQ(item["mode"], "soft");
  EXPECT_EQ(item["trigger"].dump(), R"({"type":"amount_over","amount":"10","side":"credit"})");
  EXPECT_EQ(item["name"], "Inkoop groot");

  struct Case {
    std::string fields;
    std::string key;
  };
  // Each case sends one bad field; the rest of the rule comes from the stored row and is valid, so
  // the key points to that field.
  const std::vector<Case> refused = {
      {R"("name":"  ")", "error.approval.name_required"},
      {R"("approver_group_id":"")", "error.approval.group_required"},
      {R"("approver_group_id":"grp_other")", "error.approval.group_unknown"},
      {R"("trigger":{"type":"amount_over","amount":"-1","side":"debit"})",
       "error.approval.amount_positive"},
      {R"("trigger":{"type":"journal","journal_id":"GEEN"})", "error.approval.journal_unknown"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.fields);
    r = update(boss_, c.fields);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(body_of(r)["error_key"], c.key) << r.body;
  }
  // The items include updated_at, so this also shows that a refused update leaves the timestamp
  // alone.
  EXPECT_EQ(list(boss_, "acme")[0], item);  // nothing of a refused update is written

  // A stored trigger that no longer reads must be replaced before anything else changes.
  exec("UPDATE approval_rules SET trigger_json = '{}' WHERE id = ?1", {id});
  // The stored {} reads as a journal trigger without a journal id, so even a change of name fails
  // the check of the whole rule.
  r = update(boss_, R"("name":"x")");
  EXPECT_EQ(body_of(r)["error_key"], "error.approval.journal_required") << r.body;

  // The stored trigger is still broken here, yet the customer gets the permission error, so
  // permission is checked before the rule.
  r = update(klant_, R"("name":"x")");
  EXPECT_EQ(body_of(r)["error_key"], "error.permission_denied") << r.body;
  r = as(boss_, "POST", "/api/v1/approvals/rules/update?company_id=acme",
         R"({"company_id":"acme","id":"aprule_none"})");
  EXPECT_EQ(r.status, 404) << r.body;
  // This message arrives as text under "error", not as an error_key.
  EXPECT_EQ(body_of(r)["error"], "ApprovalRule 'aprule_none' not found");
  // Another company's administrator cannot touch it through their own company either.
  r = as(stranger_, "POST", "/api/v1/approvals/rules/update?company_id=other",
         R"({"company_id":"other","id":")" + id + R"(","name":"gekaapt"})");
  // The rule exists, but is looked up within the caller's company, so the answer is the same 404
  // as for an unknown id.
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_rules WHERE name = 'gekaapt'"), 0);
}

TEST_F(ApprovalRulesTest, DeleteLeavesTheRulesRequests) {
  const std::string id = create(boss_, rule_body("Inkoop", kInkoopTrigger, R"("mode":"hard")"));
  // The request is inserted directly, tied to the rule by its id, without posting a transaction.
  exec(
      "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
      "required_group_id, status) VALUES ('apr_1', 'acme', 1, ?1, 'hard', 'grp_acme', 'pending')",
      {id});
  const std::string body = R"({"company_id":"acme","id":")" + id + "\"}";
  // Both refused attempts come while the rule still exists, so neither answer can be due to an
  // earlier delete.
  auto r = as(klant_, "POST", "/api/v1/approvals/rules/delete?company_id=acme", body);
  EXPECT_EQ(body_of(r)["error_key"], "error.permission_denied") << r.body;
  r = as(stranger_, "POST", "/api/v1/approvals/rules/delete?company_id=other",
         R"({"company_id":"other","id":")" + id + "\"}");
  EXPECT_EQ(r.status, 404) << r.body;
  r = as(boss_, "POST", "/api/v1/approvals/rules/delete?company_id=acme", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"deleted"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_rules"), 0);
  // The pending request outlives its rule and keeps the old rule_id, so code that reads requests
  // must cope with an id that has no rule.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE rule_id = ?1 AND status = "
                  "'pending'",
                  {id}),
            1);
  // Deleting twice is not silently accepted: the second call finds no row and gives 404.
  r = as(boss_, "POST", "/api/v1/approvals/rules/delete?company_id=acme", body);
  EXPECT_EQ(r.status, 404) << r.body;
}

}  // namespace
}  // namespace tallvane::api::testing
