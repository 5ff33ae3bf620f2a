// The account-rules module through the real server: the seeded global rules,
// lists per scope, create/update/delete with the refusal texts, export with
// its rate limit, import (merge and all-or-nothing replace), copy, promote and
// restore of the built-in rules, who may write what; and the exclusion rules
// read for a company.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "booking_templates/account_rules.hpp"
#include "booking_templates/exclusion_matching.hpp"
#include "core/json.hpp"
#include "storage/migrate.hpp"
#include "storage/seed.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Fixture for the tests below. Four users differ in role or in companies, and rules can be put
// straight into the tables to set up a case. The requests then go through the started server,
// while the counting helpers read the database behind it, so a test can check both the answer and
// what was really stored.
class AccountRulesApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The second argument gives a role per company, the third the list of companies. boss is Admin
    // in all three, so a refusal he gets comes from the content of a request and not from his
    // rights.
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}, {"beta", "Admin"}},
             {"default", "acme", "beta"});
    // clerk and client share the same two companies and differ only in role, so where one may
    // write and the other may not, the role decides.
    add_user("clerk", {{"default", "Boekhouder"}, {"acme", "Boekhouder"}}, {"default", "acme"});
    add_user("client", {{"default", "Klant"}, {"acme", "Klant"}}, {"default", "acme"});
    // outsider has the same role as clerk, but in beta alone. His refusals on acme therefore test
    // company access and not the role.
    add_user("outsider", {{"beta", "Boekhouder"}}, {"beta"});
    admin_ = add_session("boss");
    clerk_ = add_session("clerk");
    client_ = add_session("client");
    outsider_ = add_session("outsider");
    start();
  }

  // Inserts a rule directly; returns its id.
  std::int64_t suggestion(const std::string& scope, std::optional<std::string> company,
                          const std::string& prefix, const std::string& label,
                          std::optional<std::string> notes = std::nullopt) {
    // Goes around the API, so nothing is trimmed or validated here and the values are stored as
    // given. The type is fixed at 'any' and the priority at 5, a value unlike the API's default of
    // 0, which lets a later update show that it reset the column. A missing company or note
    // becomes SQL NULL, not an empty string.
    exec(
        "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, "
        "section_label, priority, notes) VALUES (?1, ?2, ?3, 'any', ?4, 5, ?5)",
        {scope, company ? storage::Value(*company) : storage::Value(storage::Null{}), prefix, label,
         notes ? storage::Value(*notes) : storage::Value(storage::Null{})});
    // Has to be read straight after the insert, since the next insert on this connection changes
    // it.
    return db().last_insert_rowid();
  }
  std::int64_t exclusion(const std::string& scope, std::optional<std::string> company,
                         const std::string& match_type, const std::string& pattern) {
    // target_scope is not named, so the table's own default applies to rules made here.
    exec(
        "INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern) "
        "VALUES (?1, ?2, ?3, ?4)",
        {scope, company ? storage::Value(*company) : storage::Value(storage::Null{}), match_type,
         pattern});
    return db().last_insert_rowid();
  }
  std::int64_t company_rules(const std::string& company) {
    // Adds up both tables for one company. Global rules are left out, so the result is zero for a
    // company that has no rules of its own, whatever was seeded.
    return count(
               "SELECT COUNT(*) FROM account_suggestion_rules WHERE scope = 'company' AND "
               "company_id = ?1",
               {company}) +
           count(
               "SELECT COUNT(*) FROM account_exclusion_rules WHERE scope = 'company' AND "
               "company_id = ?1",
               {company});
  }
  std::int64_t all_rules() {
    // Counts every scope and company in both tables. Tests take it before a refused request and
    // compare afterwards, which also catches a row written under the wrong company. It sees
    // numbers of rows only: a changed row needs a check of its own.
    return count("SELECT COUNT(*) FROM account_suggestion_rules") +
           count("SELECT COUNT(*) FROM account_exclusion_rules");
  }

  std::string admin_, clerk_, client_, outsider_;
};

// The answer's status, error key and error text (text checked when given).
void expect_refusal(const http::ClientResponse& r, int status, const std::string& key,
                    const std::string& text, const std::string& what) {
  // An ASSERT_ in a void helper leaves the helper, not the calling test. After a wrong status the
  // rest of this answer is skipped and the test goes on with its next request, so `what` is added
  // to each message to tell which call failed.
  ASSERT_EQ(r.status, status) << what << ": " << r.body;
  // With exceptions turned off, a body that is not JSON gives a discarded value. That is not an
  // object, so the next assertion reports it with the body instead of the test ending in a parse
  // exception.
  json j = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << what << ": " << r.body;
  EXPECT_EQ(j["error_key"], key) << what << ": " << r.body;
  // An empty text means that the wording is not checked, only status and key. Callers use it where
  // the key says enough or where the database words the refusal.
  if (!text.empty()) {
    EXPECT_EQ(j["error"], text) << what << ": " << r.body;
  }
}

std::vector<std::string> field_of(const json& items, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.value(key, std::string("<none>")));
  return out;
}

TEST_F(AccountRulesApiTest, SeedsTheGlobalRulesInOrderOnceAcrossRestarts) {
  // Reads the rows by id, which is the order of insertion, and makes one string of each. Comparing
  // the lists then checks content, order and number at once, and the same lambda is used again
  // after the second seeding.
  auto seeded_suggestions = [&] {
    std::vector<std::string> out;
    auto rows = db().query(
        "SELECT scope, company_id, prefix, account_type, section_label, priority, notes "
        "FROM account_suggestion_rules ORDER BY id");
    // EXPECT_ and not ASSERT_: the latter contains a bare `return`, which does not compile in a
    // lambda that returns a value.
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      EXPECT_EQ(r.str(0), "global");
      EXPECT_TRUE(r.is_null(1));
      // The notes are not part of the string; one of them is checked separately further down.
      out.push_back(r.str(2) + "|" + r.str(3) + "|" + r.str(4) + "|" + std::to_string(r.int64(5)));
    }
    return out;
  };
  // The expectation is built from the module's own table, so it follows a change made there. The
  // fixed numbers after it (35 rules, 15 of type Balance, priority 50 for '99') are written out by
  // hand, so that an accidental change to that table still fails the test.
  std::vector<std::string> expected;
  for (const auto& d : booking_templates::kDefaultSuggestionRules) {
    expected.push_back(std::string(d.prefix) + "|" + std::string(d.account_type) + "|" +
                       std::string(d.section_label) + "|" + std::to_string(d.priority));
  }
  ASSERT_EQ(expected.size(), 35u);
  EXPECT_EQ(seeded_suggestions(), expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE account_type = 'Balance'"),
            15);
  // count() hands back the first integer of the result, so it serves to read a single column as
  // well.
  EXPECT_EQ(count("SELECT priority FROM account_suggestion_rules WHERE prefix = '99'"), 50);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE prefix = '44' AND "
                  "notes = 'Accountant, advies'"),
            1);

  auto seeded_exclusions = [&] {
    std::vector<std::string> out;
    auto rows = db().query(
        "SELECT match_type, pattern, target_scope, notes FROM account_exclusion_rules "
        "WHERE scope = 'global' AND company_id IS NULL ORDER BY id");
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out.push_back(r.str(0) + "|" + r.str(1) + "|" + r.str(2));
    return out;
  };
  // Written out by hand, unlike the suggestions. The prefix rule has target 'all' while the
  // keyword rules have 'pl_all', and the order is that of the ids. The list endpoint sorts
  // differently.
  const std::vector<std::string> exclusions = {
      "prefix|999|all",
      "keyword|resultaat huidig|pl_all",
      "keyword|resultaat vorige|pl_all",
      "keyword|winst huidig|pl_all",
      "keyword|winst vorige|pl_all",
      "keyword|verlies huidig|pl_all",
      "keyword|verlies vorige|pl_all",
      "keyword|uitzoeken|pl_all",
  };
  EXPECT_EQ(seeded_exclusions(), exclusions);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_exclusion_rules WHERE pattern = '999' AND notes = "
                  "'99xxx: technische/afsluit-/tussenrekeningen (decimaal stelsel NL)'"),
            1);

  // A restart: the schema and the seed run again.
  auto migrated = storage::migrate(db());
  ASSERT_TRUE(migrated) << migrated.error().display();
  storage::FirstAdminOptions admin;
  admin.loopback_bind = true;
  ASSERT_TRUE(storage::seed_database(db(), admin));
  // The same lists as before the second run: nothing doubled, nothing reordered.
  EXPECT_EQ(seeded_suggestions(), expected);
  EXPECT_EQ(seeded_exclusions(), exclusions);
  // Other tests lean on these ids. Seeded suggestion 24 is the rule for '44', exclusion 1 is the
  // rule for '999', and the first rows a test inserts itself get 36 and 9. Adding or moving a
  // built-in rule shifts them.
  EXPECT_EQ(count("SELECT MAX(id) FROM account_suggestion_rules"), 35);
  EXPECT_EQ(count("SELECT MAX(id) FROM account_exclusion_rules"), 8);
}

TEST_F(AccountRulesApiTest, ListsByScopeWithoutFallingBackToDefault) {
  // One rule for acme and one for default, each with a label of its own, so that it shows at once
  // when a list contains the other company's rule.
  suggestion("company", "acme", "40", "Inkoop acme", "eigen");
  suggestion("company", "default", "41", "Alleen default");
  exclusion("company", "default", "prefix", "8");

  // No company in the query, so the request is about `default`: its own rule plus the 35 global
  // ones makes 36.
  auto r = as(admin_, "GET", "/api/v1/account-rules/suggestions");
  ASSERT_EQ(r.status, 200) << r.body;
  json items = json::parse(r.body)["items"];
  ASSERT_EQ(items.size(), 36u);
  EXPECT_EQ(items[0]["section_label"], "Alleen default");  // company rules first
  EXPECT_EQ(items[1]["prefix"], "00");
  // Compares the whole text, so the order of the keys counts as well, and company_id has to be
  // absent for a global rule instead of null. The raw string needs the delimiter x because the
  // note ends in `.)` followed by a quote, which would close a plain R"( ... )" too early.
  EXPECT_EQ(items[1].dump(), R"({"id":1,"scope":"global","prefix":"00","account_type":"Balance",)"
                             R"("section_label":"Materiele vaste activa","priority":100,)"
                             R"x("notes":"Vaste activa (inventaris, apparatuur, etc.)"})x");
  // Index 0 is the company rule, so the 15 Balance rules fill 1 to 15 and the first ProfitLoss
  // rule stands at 16.
  EXPECT_EQ(items[15]["account_type"], "Balance");
  EXPECT_EQ(items[16]["account_type"], "ProfitLoss");

  // acme sees the global rules and its own, never default's own rules.
  r = as(admin_, "GET", "/api/v1/account-rules/suggestions?company_id=acme");
  ASSERT_EQ(r.status, 200) << r.body;
  items = json::parse(r.body)["items"];
  ASSERT_EQ(items.size(), 36u);
  // Id 36 is the first one after the 35 seeded rules. Here company_id and notes are present, as
  // they have a value.
  EXPECT_EQ(items[0].dump(),
            R"({"id":36,"scope":"company","company_id":"acme","prefix":"40",)"
            R"("account_type":"any","section_label":"Inkoop acme","priority":5,"notes":"eigen"})");
  for (const auto& item : items) EXPECT_NE(item["section_label"], "Alleen default");

  // The scope filter splits the same 36 rules into 1 and 35. It is matched by case: 'Global' is
  // not recognised, and instead of a refusal it gives the unfiltered list. Creating a rule with
  // that scope is refused, however.
  r = as(admin_, "GET", "/api/v1/account-rules/suggestions?company_id=acme&scope=company");
  EXPECT_EQ(json::parse(r.body)["items"].size(), 1u);
  r = as(admin_, "GET", "/api/v1/account-rules/suggestions?company_id=acme&scope=global");
  EXPECT_EQ(json::parse(r.body)["items"].size(), 35u);
  r = as(admin_, "GET", "/api/v1/account-rules/suggestions?company_id=acme&scope=Global");
  EXPECT_EQ(json::parse(r.body)["items"].size(), 36u);

  r = as(admin_, "GET", "/api/v1/account-rules/exclusions?company_id=acme");
  ASSERT_EQ(r.status, 200) << r.body;
  // Keyword rules come before the prefix rule and are sorted by pattern within their type. By id,
  // '999' would have been first.
  EXPECT_EQ(field_of(json::parse(r.body)["items"], "pattern"),
            (std::vector<std::string>{"resultaat huidig", "resultaat vorige", "uitzoeken",
                                      "verlies huidig", "verlies vorige", "winst huidig",
                                      "winst vorige", "999"}));
  EXPECT_EQ(field_of(json::parse(r.body)["items"], "company_id"),
            std::vector<std::string>(8, "<none>"));
  r = as(admin_, "GET", "/api/v1/account-rules/exclusions");
  // Default's own prefix rule '8' comes ahead of the global keyword rules, so company rules go
  // first here too, before the sorting by type.
  EXPECT_EQ(json::parse(r.body)["items"][0]["pattern"], "8");

  // The functions the annual report uses draw the same line.
  auto acme = booking_templates::read_exclusion_rule_rows(db(), "acme");
  // Both companies read the 8 global rows, and default adds its own prefix '8' to make 9. Account
  // 8000 starts with 8, so it is excluded for default and not for acme; had acme fallen back on
  // default's rules, it would have been excluded there as well.
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->size(), 8u);
  EXPECT_FALSE(booking_templates::account_is_excluded(*acme, "8000", "Omzet", true));
  auto own = booking_templates::read_exclusion_rule_rows(db(), "default");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 9u);
  EXPECT_TRUE(booking_templates::account_is_excluded(*own, "8000", "Omzet", true));

  // A query parameter given twice is refused, even when both values are the same.
  r = as(admin_, "GET", "/api/v1/account-rules/suggestions?scope=all&scope=all");
  EXPECT_EQ(r.status, 400) << r.body;
}

TEST_F(AccountRulesApiTest, CreatesWithTrimmingAndDefaults) {
  // The body's id is ignored: the database hands out its own, and the answer holds just that.
  // Prefix and label are stored without their outer spaces, and the fields left out become 'any',
  // 0 and NULL.
  auto r = as(admin_, "POST", "/api/v1/account-rules/suggestions",
              R"({"id":999,"scope":"company","company_id":"acme","prefix":" 40 ",)"
              R"("section_label":" Kosten "})");
  ASSERT_EQ(r.status, 201) << r.body;
  json answer = json::parse(r.body);
  ASSERT_EQ(answer.size(), 1u);
  const std::int64_t id = answer["id"];
  EXPECT_NE(id, 999);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE id = ?1 AND prefix = '40' "
                  "AND section_label = 'Kosten' AND account_type = 'any' AND priority = 0 AND "
                  "notes IS NULL AND company_id = 'acme'",
                  {id}),
            1);

  // The pattern is trimmed but the notes keep their spaces. A second global rule for '999' next to
  // the seeded one is accepted: create does not look for duplicates, whereas import and restore do
  // for global rules.
  r = as(admin_, "POST", "/api/v1/account-rules/exclusions",
         R"({"scope":"global","match_type":"prefix","pattern":" 999 ","notes":" n "})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::int64_t ex = json::parse(r.body)["id"];
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_exclusion_rules WHERE id = ?1 AND pattern = '999' "
                  "AND target_scope = 'pl_all' AND notes = ' n ' AND company_id IS NULL",
                  {ex}),
            1);

  // The array form, and the reader's refusals before the handler runs.
  r = as(admin_, "POST", "/api/v1/account-rules/suggestions",
         R"([null,"global",null,"8","any","Netto-omzet",3])");
  EXPECT_EQ(r.status, 201) << r.body;
  r = as(admin_, "POST", "/api/v1/account-rules/suggestions", R"([null,"global",null,"8"])");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(r.body.find("struct SuggestionRuleDto with 8 elements"), std::string::npos) << r.body;
  r = as(admin_, "POST", "/api/v1/account-rules/suggestions", R"({"scope":"global","prefix":"8"})");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(r.body.find("missing field `section_label`"), std::string::npos) << r.body;
  // Leaving target_scope out gives the default, but an explicit null is not the same as leaving it
  // out and is refused while the body is read.
  r = as(admin_, "POST", "/api/v1/account-rules/exclusions",
         R"({"scope":"global","match_type":"prefix","pattern":"9","target_scope":null})");
  EXPECT_EQ(r.status, 422) << r.body;

  // Values outside the tables' lists are refused by the database.
  r = as(admin_, "POST", "/api/v1/account-rules/suggestions",
         R"({"scope":"global","prefix":"8","section_label":"X","account_type":"balance"})");
  expect_refusal(r, 400, "error.check_constraint", "", "account_type");
  r = as(admin_, "POST", "/api/v1/account-rules/exclusions",
         R"({"scope":"global","match_type":"prefix","pattern":"9","target_scope":"balance"})");
  expect_refusal(r, 400, "error.check_constraint", "", "target_scope");
}

// Each bad rule goes through create, update and import and has to give the same status, key and
// text each time. A check added to one of the three paths but not to the others shows up here.
TEST_F(AccountRulesApiTest, CreateUpdateAndImportRefuseTheSameContent) {
  // The updates need existing rules of acme; otherwise they could end in 404 before the content
  // mattered.
  const std::int64_t sid = suggestion("company", "acme", "40", "Kosten");
  const std::int64_t eid = exclusion("company", "acme", "keyword", "privé");
  const std::int64_t before = all_rules();

  // An empty text in a case leaves the wording unchecked, as expect_refusal does. Blank means
  // blank after trimming, so spaces and a tab are tried as well as an empty string, also for
  // company_id.
  struct Case {
    const char* kind;  // "s" suggestion, "e" exclusion
    const char* rule;
    const char* key;
    const char* text;
  } cases[] = {
      {"s", R"({"scope":"company","company_id":"acme","prefix":"  ","section_label":"K"})",
       "error.validation", "prefix en section_label zijn verplicht"},
      {"s", R"({"scope":"company","company_id":"acme","prefix":"4","section_label":" \t"})",
       "error.validation", "prefix en section_label zijn verplicht"},
      {"s", R"({"scope":"Global","prefix":"4","section_label":"K"})", "error.validation",
       "scope moet 'global' of 'company' zijn"},
      {"s", R"({"scope":"company","prefix":"4","section_label":"K"})", "error.validation",
       "scope='company' vereist company_id"},
      {"s", R"({"scope":"company","company_id":"","prefix":"4","section_label":"K"})",
       "error.validation", "scope='company' vereist company_id"},
      {"s", R"({"scope":"company","company_id":"  ","prefix":"4","section_label":"K"})",
       "error.validation", "scope='company' vereist company_id"},
      {"e", R"({"scope":"company","company_id":"acme","match_type":"prefix","pattern":"  "})",
       "error.account_rules.pattern_required", ""},
      {"e", R"({"scope":"company","company_id":"acme","match_type":"keyword","pattern":""})",
       "error.account_rules.pattern_required", ""},
      {"e", R"({"scope":"company","company_id":"acme","match_type":"Prefix","pattern":"9"})",
       "error.account_rules.match_type_invalid", ""},
      {"e", R"({"scope":"company","company_id":"acme","match_type":"regex","pattern":"9"})",
       "error.account_rules.match_type_invalid", ""},
      {"e", R"({"scope":"company","match_type":"prefix","pattern":"9"})", "error.validation",
       "scope='company' vereist company_id"},
  };
  for (const Case& c : cases) {
    const bool s = std::string(c.kind) == "s";
    const std::string base =
        std::string("/api/v1/account-rules/") + (s ? "suggestions" : "exclusions");
    const std::string what = std::string(c.rule);
    expect_refusal(as(admin_, "POST", base, c.rule), 400, c.key, c.text, "create " + what);
    // The query names acme, the company of both rules, so that the refusal is about the content
    // and not about the company.
    expect_refusal(
        as(admin_, "PUT", base + "/" + std::to_string(s ? sid : eid) + "?company_id=acme", c.rule),
        400, c.key, c.text, "update " + what);
    // In an import no company is named by the body, so a company element
    // must name its own.
    const std::string doc = std::string(R"({"mode":"merge","data":{")") +
                            (s ? "suggestions" : "exclusions") + R"(":[)" + c.rule + "]}}";
    // The document is put together as text, so the rule goes in exactly as it was sent to the
    // other two endpoints.
    expect_refusal(as(admin_, "POST", "/api/v1/account-rules/import", doc), 400, c.key, c.text,
                   "import " + what);
  }
  // The number of rows does not show whether an update got through, so the two stored rules are
  // also checked for their old prefix and pattern.
  EXPECT_EQ(all_rules(), before);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM account_suggestion_rules WHERE id = ?1 AND prefix = '40'", {sid}),
      1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM account_exclusion_rules WHERE id = ?1 AND pattern = 'privé'",
            {eid}),
      1);
}

TEST_F(AccountRulesApiTest, UpdatesAndDeletesOnlyTheRulesTheQueryNames) {
  const std::int64_t own = suggestion("company", "acme", "40", "Kosten", "oud");
  const std::string path = "/api/v1/account-rules/suggestions/" + std::to_string(own);

  // Another company in the query than the body's: refused, naming both.
  auto r = as(admin_, "PUT", path,
              R"({"scope":"company","company_id":"acme","prefix":"41",)"
              R"("section_label":"K2"})");
  expect_refusal(r, 400, "error.request.company_not_used",
                 "error.request.company_not_used|body=acme&company=default", "");
  EXPECT_EQ(json::parse(r.body)["error_params"], json({{"body", "acme"}, {"company", "default"}}));
  // A rule of another company than the query's, or a global rule without
  // allow_global: 404.
  r = as(admin_, "PUT", path + "?company_id=beta",
         R"({"scope":"company","company_id":"beta","prefix":"41","section_label":"K2"})");
  expect_refusal(r, 404, "error.not_found", "rule '" + std::to_string(own) + "' not found", "");
  EXPECT_EQ(json::parse(r.body)["error_params"],
            json({{"entity", "rule"}, {"id", std::to_string(own)}}));
  // Id 24 is the seeded global rule for '44'. Even an administrator does not reach it without
  // saying allow_global.
  r = as(admin_, "PUT", "/api/v1/account-rules/suggestions/24",
         R"({"scope":"global","prefix":"44","section_label":"X"})");
  expect_refusal(r, 404, "error.not_found", "", "global without allow_global");

  // The rule of the query's company: every column from the body.
  r = as(admin_, "PUT", path + "?company_id=acme",
         R"({"scope":"company","company_id":"acme","prefix":" 41 ","section_label":"K2"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"updated":true})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE id = ?1 AND prefix = '41' "
                  "AND notes IS NULL AND priority = 0",
                  {own}),
            1);

  r = as(admin_, "PUT", "/api/v1/account-rules/suggestions/24?allow_global=true",
         R"({"scope":"global","prefix":"44","account_type":"ProfitLoss","section_label":"Advies",)"
         R"("priority":7})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count("SELECT priority FROM account_suggestion_rules WHERE id = 24"), 7);

  // A word, a fraction and a number of twenty digits, more than 64 bits can hold, are malformed
  // ids and give 400. A well-formed id that matches nothing gives 404.
  for (const char* bad : {"x", "1.5", "99999999999999999999"}) {
    r = as(admin_, "DELETE", std::string("/api/v1/account-rules/suggestions/") + bad);
    EXPECT_EQ(r.status, 400) << bad;
  }
  // The flag takes true or false; 1 is refused instead of being read as true.
  r = as(admin_, "DELETE", path + "?allow_global=1");
  EXPECT_EQ(r.status, 400) << r.body;
  // Without a company the query means `default`, so acme's rule is not found and stays. The next
  // call names acme and does delete it, which also shows that the 404 removed nothing. Deleting it
  // once more gives 404 again.
  r = as(admin_, "DELETE", path);
  EXPECT_EQ(r.status, 404) << r.body;
  r = as(admin_, "DELETE", path + "?company_id=acme&allow_global=false");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"deleted":true})");
  r = as(admin_, "DELETE", path + "?company_id=acme");
  EXPECT_EQ(r.status, 404) << r.body;

  // Exclusions: an update may not store a blank pattern either.
  const std::int64_t ex = exclusion("company", "acme", "keyword", "privé");
  const std::string expath = "/api/v1/account-rules/exclusions/" + std::to_string(ex);
  // The first update sets target_scope and notes to something other than their defaults. The
  // second leaves them out, so that 'pl_all' and NULL afterwards can only come from the reset.
  r = as(admin_, "PUT", expath + "?company_id=acme",
         R"({"scope":"company","company_id":"acme","match_type":"prefix","pattern":" 12 ",)"
         R"("target_scope":"all","notes":"n"})");
  ASSERT_EQ(r.status, 200) << r.body;
  r = as(admin_, "PUT", expath + "?company_id=acme",
         R"({"scope":"company","company_id":"acme","match_type":"prefix","pattern":"13"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_exclusion_rules WHERE id = ?1 AND pattern = '13' "
                  "AND target_scope = 'pl_all' AND notes IS NULL",
                  {ex}),
            1);
  // Exclusion 1 is the seeded '999' rule; with allow_global a built-in rule can be deleted like
  // any other.
  r = as(admin_, "DELETE", "/api/v1/account-rules/exclusions/1?allow_global=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_exclusion_rules WHERE id = 1"), 0);
}

// Three kinds of refusal are told apart here: a missing permission is 400 with
// error.permission_denied, global writes by someone who is not an administrator are 403
// admin_only, and a company the caller may not use is 403 company.
TEST_F(AccountRulesApiTest, WritesNeedTheirKeys) {
  const std::int64_t own = suggestion("company", "acme", "40", "Kosten");
  const std::string acme_rule =
      R"({"scope":"company","company_id":"acme","prefix":"4","section_label":"K"})";
  const std::string global_rule = R"({"scope":"global","prefix":"4","section_label":"K"})";
  const std::int64_t before = all_rules();

  // No `ledger.manage` in the company: refused.
  auto r = as(client_, "POST", "/api/v1/account-rules/suggestions", acme_rule);
  expect_refusal(r, 400, "error.permission_denied", "", "client create");
  r = as(client_, "DELETE",
         "/api/v1/account-rules/suggestions/" + std::to_string(own) + "?company_id=acme");
  expect_refusal(r, 400, "error.permission_denied", "", "client delete");
  // There are no rules in the body, but a replace would still clear acme's own rules, so it needs
  // the write permission all the same.
  r = as(client_, "POST", "/api/v1/account-rules/import",
         R"({"company_id":"acme","mode":"replace","data":{}})");
  expect_refusal(r, 400, "error.permission_denied", "", "client replace");
  r = as(client_, "POST", "/api/v1/account-rules/copy-from-company",
         R"({"source_company_id":"default","target_company_id":"acme"})");
  expect_refusal(r, 400, "error.permission_denied", "", "client copy");
  // ...but it may read.
  EXPECT_EQ(as(client_, "GET", "/api/v1/account-rules/suggestions?company_id=acme").status, 200);

  // A bookkeeper writes the company's rules but no global ones.
  r = as(clerk_, "POST", "/api/v1/account-rules/suggestions", acme_rule);
  EXPECT_EQ(r.status, 201) << r.body;
  r = as(clerk_, "POST", "/api/v1/account-rules/suggestions", global_rule);
  expect_refusal(r, 403, "error.access_denied", "error.access_denied.admin_only", "clerk global");
  // The rule is acme's own and not global. Asking for allow_global is already enough for the
  // refusal.
  r = as(clerk_, "DELETE",
         "/api/v1/account-rules/suggestions/" + std::to_string(own) +
             "?company_id=acme&allow_global=true");
  expect_refusal(r, 403, "error.access_denied", "error.access_denied.admin_only", "allow_global");
  // The first element is one the clerk may write, the second is not. The whole document is
  // refused, and the count further down shows that the first was not stored either.
  r = as(clerk_, "POST", "/api/v1/account-rules/import",
         std::string(R"({"company_id":"acme","mode":"replace","data":{"suggestions":[)") +
             acme_rule + "," + global_rule + "]}}");
  expect_refusal(r, 403, "error.access_denied", "error.access_denied.admin_only", "clerk import");
  for (const char* path :
       {"/api/v1/account-rules/restore-defaults", "/api/v1/account-rules/promote-to-global"}) {
    r = as(clerk_, "POST", path, R"({"kind":"suggestion","rule_ids":[1],"company_id":"acme"})");
    expect_refusal(r, 403, "error.access_denied", "error.access_denied.admin_only", path);
  }
  // The one extra row is the rule the clerk created himself.
  EXPECT_EQ(all_rules(), before + 1);

  // A body company the caller may not use: the request context's refusal.
  r = as(outsider_, "POST", "/api/v1/account-rules/suggestions", acme_rule);
  expect_refusal(r, 403, "error.access_denied", "error.access_denied.company", "outsider");
  // The target is his own beta, but reading from acme is refused: a copy needs access to both
  // companies.
  r = as(outsider_, "POST", "/api/v1/account-rules/copy-from-company?company_id=beta",
         R"({"source_company_id":"acme","target_company_id":"beta"})");
  expect_refusal(r, 403, "error.access_denied", "error.access_denied.company", "copy source");
  // The request itself is about beta, but the company named inside an element is checked too, so a
  // rule cannot be used to name a company the caller has no access to.
  r = as(outsider_, "POST", "/api/v1/account-rules/import?company_id=beta",
         std::string(R"({"data":{"suggestions":[)") + acme_rule + "]}}");
  expect_refusal(r, 403, "error.access_denied", "error.access_denied.company", "import element");
  r = as(outsider_, "PUT",
         "/api/v1/account-rules/suggestions/" + std::to_string(own) + "?company_id=beta",
         acme_rule);
  // The query names beta, the body acme: one request names one company.
  expect_refusal(r, 400, "error.request.company_mismatch",
                 "error.request.company_mismatch|query=beta&body=acme", "move into acme");
  EXPECT_EQ(all_rules(), before + 1);

  // API keys act with their user's keys: an administrator's key writes
  // global rules, a bookkeeper's does not.
  const std::string boss_key = add_api_key("boss", "default");
  r = send("POST", "/api/v1/account-rules/suggestions", key_headers(boss_key), global_rule);
  EXPECT_EQ(r.status, 201) << r.body;
  r = send("POST", "/api/v1/account-rules/restore-defaults", key_headers(boss_key), "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  const std::string clerk_key = add_api_key("clerk", "acme");
  r = send("POST", "/api/v1/account-rules/suggestions?company_id=acme", key_headers(clerk_key),
           global_rule);
  expect_refusal(r, 403, "error.access_denied", "error.access_denied.admin_only", "clerk key");
  r = send("POST", "/api/v1/account-rules/suggestions?company_id=acme", key_headers(clerk_key),
           acme_rule);
  EXPECT_EQ(r.status, 201) << r.body;
}

// Two moments of failure, both leaving the old rules in place: one that shows only when the
// database refuses a row halfway, and one that the check beforehand finds.
TEST_F(AccountRulesApiTest, ReplaceImportIsAllOrNothing) {
  suggestion("company", "acme", "40", "Kosten");
  exclusion("company", "acme", "keyword", "privé");
  const std::int64_t before = all_rules();

  // One element outside a table's list: the database refuses it inside the
  // transaction, and the deletions of "replace" are undone with it.
  auto r = as(admin_, "POST", "/api/v1/account-rules/import",
              R"({"company_id":"acme","mode":"replace","data":{)"
              R"("suggestions":[{"scope":"company","prefix":"8","section_label":"Omzet"}],)"
              R"("exclusions":[{"scope":"company","match_type":"prefix","pattern":"9"},)"
              R"({"scope":"company","match_type":"prefix","pattern":"7","target_scope":"x"}]}})");
  expect_refusal(r, 400, "error.check_constraint", "", "bad target_scope");
  EXPECT_EQ(all_rules(), before);
  // The total alone could hide a swap between companies, so acme's own two rules are counted as
  // well.
  EXPECT_EQ(company_rules("acme"), 2);
  // One element the rules refuse: refused before anything is written.
  r = as(admin_, "POST", "/api/v1/account-rules/import",
         R"({"company_id":"acme","mode":"replace","data":{)"
         R"("exclusions":[{"scope":"company","match_type":"regex","pattern":"9"}]}})");
  expect_refusal(r, 400, "error.account_rules.match_type_invalid", "", "bad match_type");
  EXPECT_EQ(company_rules("acme"), 2);

  // A replace deletes, so it does not fall back on a default company: the body has to name one.
  r = as(admin_, "POST", "/api/v1/account-rules/import", R"({"mode":"replace","data":{}})");
  expect_refusal(r, 400, "error.account_rules.replace_needs_company", "", "no company");

  // A good replace with only suggestions clears the exclusions too.
  r = as(
      admin_, "POST", "/api/v1/account-rules/import",
      R"({"company_id":"acme","mode":"replace","data":{)"
      R"("suggestions":[{"scope":"company","company_id":"beta","prefix":"8","section_label":"O"}]}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"imported_suggestions":1,"imported_exclusions":0,"mode":"replace"})");
  EXPECT_EQ(company_rules("acme"), 1);
  EXPECT_EQ(company_rules("beta"), 0);
}

TEST_F(AccountRulesApiTest, ExportsAndImportsBetweenCompanies) {
  suggestion("company", "acme", "40", "Kosten", "n");
  exclusion("company", "acme", "keyword", "privé");
  // Must not turn up in acme's export, and counts later on in the total for beta.
  suggestion("company", "beta", "41", "Van beta");

  auto r = as(admin_, "GET", "/api/v1/account-rules/export?company_id=acme");
  ASSERT_EQ(r.status, 200) << r.body;
  json doc = json::parse(r.body);
  std::vector<std::string> keys;
  // The json type used here keeps the order of the keys, so this checks the order in the document
  // too.
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "exported_at", "exported_from_company",
                                            "include_global", "suggestions", "exclusions"}));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["exported_at"], "2025-06-01T12:00:00+00:00");
  EXPECT_EQ(doc["exported_from_company"], "acme");
  EXPECT_EQ(doc["include_global"], false);
  // The id is exported as null, since an id means nothing in another database, while the company
  // is kept in each rule.
  EXPECT_EQ(doc["suggestions"].dump(),
            R"([{"id":null,"scope":"company","company_id":"acme","prefix":"40",)"
            R"("account_type":"any","section_label":"Kosten","priority":5,"notes":"n"}])");
  EXPECT_EQ(doc["exclusions"].size(), 1u);

  r = as(admin_, "GET", "/api/v1/account-rules/export?company_id=acme&include_global=true");
  json with_global = json::parse(r.body);
  // The 35 global suggestions plus acme's one, and the 8 global exclusions plus its one.
  EXPECT_EQ(with_global["suggestions"].size(), 36u);
  EXPECT_EQ(with_global["exclusions"].size(), 9u);
  // A kind filter empties the other list but leaves its key in the document, so a reader can count
  // on both. An unknown kind is no error: it matches nothing.
  r = as(admin_, "GET", "/api/v1/account-rules/export?company_id=acme&kind=suggestion");
  EXPECT_EQ(json::parse(r.body)["exclusions"], json::array());
  r = as(admin_, "GET", "/api/v1/account-rules/export?company_id=acme&kind=other");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["suggestions"], json::array());
  EXPECT_EQ(as(admin_, "GET", "/api/v1/account-rules/export?include_global=yes").status, 400);

  // acme's document into beta, twice: company rules arrive as beta's each
  // time, the global rules are already there and are skipped.
  json import = {{"company_id", "beta"}, {"data", with_global}};
  for (int round = 1; round <= 2; ++round) {
    r = as(admin_, "POST", "/api/v1/account-rules/import", import.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"imported_suggestions":1,"imported_exclusions":1,"mode":"merge"})");
  }
  // Beta's own rule plus two from each of two rounds makes 1 + 2 + 2 = 5. A merge does not compare
  // company rules with those already there, so importing again doubles them; global rules are
  // compared.
  EXPECT_EQ(company_rules("beta"), 5);
  EXPECT_EQ(company_rules("acme"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE scope = 'global'"), 35);

  // Two equal new global rules in one document give one row; an unknown
  // mode merges and is echoed.
  r = as(admin_, "POST", "/api/v1/account-rules/import",
         R"({"mode":"Replace","data":{"suggestions":[)"
         R"({"scope":"global","company_id":"acme","prefix":" 77 ","section_label":"Nieuw"},)"
         R"({"scope":"global","prefix":"77","section_label":"Nieuw","priority":3}]}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"imported_suggestions":1,"imported_exclusions":0,"mode":"Replace"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE prefix = '77' AND "
                  "scope = 'global' AND company_id IS NULL"),
            1);
  r = as(admin_, "POST", "/api/v1/account-rules/import", R"({"data":{}})");
  EXPECT_EQ(r.body, R"({"imported_suggestions":0,"imported_exclusions":0,"mode":"merge"})");
}

TEST_F(AccountRulesApiTest, TheTwentyFirstExportWithinFiveMinutesIsRefused) {
  // Twenty exports are allowed. The number of the round goes into the message, so that a limit set
  // too low shows where it struck.
  for (int i = 1; i <= 20; ++i) {
    auto r = as(admin_, "GET", "/api/v1/account-rules/export");
    ASSERT_EQ(r.status, 200) << i << " " << r.body;
  }
  // One caller, whatever address he sends from; another user behind the
  // same address counts on his own.
  http::Headers elsewhere = session_headers(admin_);
  elsewhere.set("x-forwarded-for", "203.0.113.9");
  auto r = send("GET", "/api/v1/account-rules/export", elsewhere);
  expect_refusal(r, 429, "error.rate_limited", "error.export.rate_limited", "21st");
  EXPECT_EQ(as(clerk_, "GET", "/api/v1/account-rules/export").status, 200);
  // One second beyond the five minutes, so the earlier exports no longer count. Moving the test
  // clock saves the waiting.
  clock_.advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(as(admin_, "GET", "/api/v1/account-rules/export").status, 200);
}

TEST_F(AccountRulesApiTest, CopiesCompanyRulesInOneTransaction) {
  const std::int64_t s1 = suggestion("company", "acme", "40", "Kosten");
  suggestion("company", "acme", "41", "Meer kosten");
  exclusion("company", "acme", "keyword", "privé");

  auto r = as(admin_, "POST", "/api/v1/account-rules/copy-from-company",
              R"({"source_company_id":"acme","target_company_id":"default"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"copied_suggestions":2,"copied_exclusions":1})");
  // Two suggestions and one exclusion; default had no rules of its own before.
  EXPECT_EQ(company_rules("default"), 3);

  // `kinds` limits the copy to one table. The same exclusion is copied a second time: copying does
  // not skip what the target already has.
  r = as(admin_, "POST", "/api/v1/account-rules/copy-from-company",
         R"({"source_company_id":"acme","target_company_id":"default","kinds":["exclusion"]})");
  EXPECT_EQ(r.body, R"({"copied_suggestions":0,"copied_exclusions":1})");

  // An unknown kind after a good one: nothing is copied at all.
  const std::int64_t before = all_rules();
  // The good kind is first on purpose. If kinds were handled one at a time without a shared check
  // or transaction, the suggestions would have been copied before 'rules' was refused.
  r = as(admin_, "POST", "/api/v1/account-rules/copy-from-company",
         R"({"source_company_id":"acme","target_company_id":"default",)"
         R"("kinds":["suggestion","rules"]})");
  expect_refusal(r, 400, "error.validation", "onbekende kind 'rules'", "unknown kind");
  EXPECT_EQ(all_rules(), before);

  // A long id list (beyond SQLite's bound-parameter limit) filters both tables.
  json ids = json::array();
  for (std::int64_t i = 100000; i < 140000; ++i) ids.push_back(i);
  ids.push_back(s1);
  ids.push_back(1);  // a global rule: never copied
  json body = {{"source_company_id", "acme"}, {"target_company_id", "beta"}, {"rule_ids", ids}};
  r = as(admin_, "POST", "/api/v1/account-rules/copy-from-company", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"copied_suggestions":1,"copied_exclusions":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE company_id = 'beta' AND "
                  "scope = 'company' AND prefix = '40'"),
            1);
}

TEST_F(AccountRulesApiTest, PromotesCompanyRulesToGlobal) {
  const std::int64_t own = suggestion("company", "acme", "40", "Kosten");
  const std::int64_t other = suggestion("company", "beta", "41", "Elders");
  const std::int64_t ex = exclusion("company", "acme", "keyword", "privé");

  // With no ids there is nothing to do, and the unknown kind is not even looked at. The next call
  // has an id and is refused for its kind.
  auto r = as(admin_, "POST", "/api/v1/account-rules/promote-to-global",
              R"({"kind":"whatever","rule_ids":[],"company_id":"acme"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"promoted":0})");
  r = as(admin_, "POST", "/api/v1/account-rules/promote-to-global",
         R"({"kind":"suggestions","rule_ids":[1],"company_id":"acme"})");
  expect_refusal(r, 400, "error.validation", "onbekende rule-kind 'suggestions'", "kind");
  // The array form needs all three elements here; the company may be null but not left off the
  // end.
  r = as(admin_, "POST", "/api/v1/account-rules/promote-to-global", R"(["suggestion",[1]])");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(r.body.find("struct PromoteBody with 3 elements"), std::string::npos) << r.body;

  // Three ids at the end exist: acme's rule, beta's rule and a rule that is already global. Only
  // the first belongs to the company in the body, so one is promoted, and the others are passed
  // over without an error.
  json ids = json::array();
  for (std::int64_t i = 200000; i < 240000; ++i) ids.push_back(i);
  ids.push_back(own);
  ids.push_back(other);
  ids.push_back(1);
  json body = {{"kind", "suggestion"}, {"rule_ids", ids}, {"company_id", "acme"}};
  r = as(admin_, "POST", "/api/v1/account-rules/promote-to-global", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"promoted":1})");
  // The row is looked up by its old id: promoting changes the rule itself and makes no copy, so
  // acme no longer has it as its own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE id = ?1 AND "
                  "scope = 'global' AND company_id IS NULL",
                  {own}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE id = ?1 AND "
                  "scope = 'company' AND company_id = 'beta'",
                  {other}),
            1);
  // `{ex}` becomes an array with one number; nlohmann makes an object only of a list of pairs that
  // start with a string.
  body = {{"kind", "exclusion"}, {"rule_ids", {ex}}, {"company_id", nullptr}};
  r = as(admin_, "POST", "/api/v1/account-rules/promote-to-global", body.dump());
  EXPECT_EQ(r.body, R"({"promoted":0})");  // acme's rule, but the body names `default`
}

TEST_F(AccountRulesApiTest, RestoresTheBuiltInRulesThatAreMissing) {
  // Nothing is missing yet, so this shows that a restore leaves complete rules alone. It also
  // shows that the body may be absent.
  auto r = as(admin_, "POST", "/api/v1/account-rules/restore-defaults");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"restored_suggestions":0,"restored_exclusions":0})");

  // Rule 24 is the only one for '44', as the count of zero confirms, so its absence is what the
  // restore has to notice.
  r = as(admin_, "DELETE", "/api/v1/account-rules/suggestions/24?allow_global=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_suggestion_rules WHERE prefix = '44'"), 0);
  // A company rule with the same key does not count as the global rule.
  suggestion("company", "acme", "44", "Administratie- en advieskosten");

  // The company in the query does not change what is restored: the new row is global, without a
  // company.
  r = as(admin_, "POST", "/api/v1/account-rules/restore-defaults?company_id=acme");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"restored_suggestions":1,"restored_exclusions":0})");
  auto row = db().query_one(
      "SELECT account_type, section_label, priority, notes, company_id FROM "
      "account_suggestion_rules WHERE scope = 'global' AND prefix = '44'");
  // Two checks in one: the query succeeded, and it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->str(0), "ProfitLoss");
  EXPECT_EQ((*row)->str(1), "Administratie- en advieskosten");
  EXPECT_EQ((*row)->int64(2), 100);
  EXPECT_EQ((*row)->str(3), "Accountant");
  EXPECT_TRUE((*row)->is_null(4));

  // A second run finds the rule it has just put back and adds nothing, so a restore can be
  // repeated.
  r = as(admin_, "POST", "/api/v1/account-rules/restore-defaults");
  EXPECT_EQ(r.body, R"({"restored_suggestions":0,"restored_exclusions":0})");
}

}  // namespace
}  // namespace tallvane::api::testing
