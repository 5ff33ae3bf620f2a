// The bank match rules under /api/v1/bank/match-rules through the real
// server: the payload checks in their order, the stored form, the list order,
// the five routes with their ids and 404s, the keys and the company of a
// request; and the rules as the statement matcher loads them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "banking/match_rules.hpp"
#include "core/json.hpp"
#include "import_export/bank/matcher.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Tests here send requests with as(), which carries a session token, and then look past the answer
// into bank_match_rules through db(), count() and exec(), so reply and stored row are checked
// together. SetUp prepares two companies' worth of callers with different rights and starts the
// server; create() and list() are the shared way to add and read rules. Counts over the whole
// table rely on each test starting with no rules. A request that names no company, sent by boss_,
// works in "default"; other companies are named in the query or the body. The last test goes one
// step further and feeds rules stored over HTTP to the loader and the matcher.
constexpr const char* kRulesPath = "/api/v1/bank/match-rules";

// The four callers differ in one respect each: boss_ is Admin in both companies, clerk_ and robot_
// hold different groups in acme, and guest_ is linked to acme without any group. Tests pick a
// caller for the right it has or lacks, so a change to a group here changes what they prove.
class BankRulesApiTest : public ApiTest {
 protected:
  void SetUp() override {
    // This override replaces the base version, so the base set-up runs only because it is called
    // here.
    ApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("robot", {{"acme", "Api"}}, {"acme"});
    add_user("guest", {}, {"acme"});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    robot_ = add_session("robot");
    guest_ = add_session("guest");
    start();
  }

  // Creates a rule as `token`; returns its id (empty when refused).
  std::string create(const std::string& token, const json& body, const std::string& query = "") {
    // `query` carries its own leading "?". Because it is a std::string, the + with the char
    // pointer kRulesPath compiles; where a literal is appended instead, the tests wrap kRulesPath
    // in std::string first.
    auto r = as(token, "POST", kRulesPath + query, body.dump());
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // The test goes on after a refusal, with an empty id.
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return "";
    return json::parse(r.body)["id"];
  }

  // Returns the whole answer object, so callers take "items" from it. The body is parsed even
  // after a wrong status; one that is not JSON then throws and fails the test.
  json list(const std::string& token, const std::string& query = "") {
    auto r = as(token, "GET", kRulesPath + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

  std::string boss_, clerk_, robot_, guest_;
};

// The smallest payload that is accepted: a name, a target account and one condition. Without the
// description pattern it would be refused as error.bank_rule.no_condition. Several tests count on
// the defaults it leaves open, such as priority 100 and enabled.
json minimal_rule(const std::string& name = "Huur") {
  return {{"name", name}, {"target_account_id", "4300"}, {"description_pattern", "%huur%"}};
}

std::string error_key_of(const std::string& body) {
  // A JSON object without the key gives "-", which equals no real key, so the comparison fails
  // readably instead of throwing.
  return json::parse(body).value("error_key", std::string("-"));
}

TEST_F(BankRulesApiTest, RefusalsAnswerTheKeyAndWriteNothing) {
  // Two kinds of refusal: a payload that does not fit the expected shape (field missing, wrong
  // type) gives 422 with a plain message, while one that fits but breaks a rule gives 400 with an
  // error key. Apart from the fault under test a case is kept acceptable; the blank name, for
  // instance, comes with a direction so that a condition is present. The confidence must be text:
  // the number 0.5 is a type error. A null direction is refused too, although a null note is
  // accepted in the next test.
  struct Case {
    json body;
    int status;
    std::string contains;
  } cases[] = {
      {{{"name", " "}, {"target_account_id", "4300"}, {"direction", "debit"}},
       400,
       R"({"error":"error.bank_rule.name_required","error_key":"error.bank_rule.name_required",)"
       R"("error_params":{}})"},
      {{{"name", "X"},
        {"target_account_id", "4300"},
        {"match_mode", "regex"},
        {"counterparty_name_pattern", std::string(1001, 'x')}},
       400,
       R"("error_key":"error.bank_rule.invalid_regex")"},
      {{{"name", "X"}, {"target_account_id", "4300"}},
       400,
       R"("error_key":"error.bank_rule.no_condition")"},
      {{{"target_account_id", "4300"}, {"direction", "debit"}}, 422, "missing field `name`"},
      {{{"name", "X"},
        {"target_account_id", "4300"},
        {"direction", "debit"},
        {"confidence_override", 0.5}},
       422,
       "invalid type"},
      {{{"name", "X"}, {"target_account_id", "4300"}, {"direction", nullptr}}, 422, "invalid type"},
  };
  for (const Case& c : cases) {
    auto r = as(boss_, "POST", kRulesPath, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }
  // Written as raw text because a json object holds a key once and could not carry the second
  // "name".
  auto dup = as(boss_, "POST", kRulesPath,
                R"({"name":"X","name":"Y","target_account_id":"1","direction":"debit"})");
  EXPECT_EQ(dup.status, 422);
  // Covers all seven refused requests above at once, the six cases and the doubled key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_match_rules"), 0);
}

TEST_F(BankRulesApiTest, StoresThePayloadTrimmedWithNullsAndDefaults) {
  // Name and target account get surrounding white space, which must go; the patterns get an empty
  // and a blank text, which must be told apart.
  json body = minimal_rule(" Huur ");
  body["target_account_id"] = "\t4300 ";
  body["counterparty_name_pattern"] = "";
  body["counterparty_iban_pattern"] = "  ";
  body["note"] = nullptr;
  auto r = as(boss_, "POST", kRulesPath, body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const json answer = json::parse(r.body);
  const std::string id = answer["id"];
  // ordered_json keeps the keys as they arrived, so comparing the dump also fixes their order and
  // rules out extra keys.
  EXPECT_EQ(answer.dump(), R"({"id":")" + id + R"(","status":"created"})");
  EXPECT_TRUE(std::regex_match(id, std::regex("brule_[0-9a-f]{32}"))) << id;

  // The numbers passed to the row's readers below are positions in this SELECT, so a column added
  // in the middle shifts all later checks. The last expression yields 1 when both timestamps are
  // equal and filled.
  auto row = db().query_one(
      "SELECT company_id, name, enabled, priority, counterparty_iban_pattern, "
      "counterparty_name_pattern, description_pattern, amount_min, amount_max, direction, "
      "target_account_id, target_relation_id, target_vat_code, confidence_override, match_mode, "
      "note, created_at = updated_at AND created_at <> '' FROM bank_match_rules WHERE id = ?1",
      {id});
  // The outer value tells whether the query ran, the inner one whether it found a row; both must
  // hold before **row.
  ASSERT_TRUE(row && *row);
  const storage::Row& s = **row;
  EXPECT_EQ(s.str(0), "default");
  EXPECT_EQ(s.str(1), "Huur");
  EXPECT_EQ(s.int64(2), 1);
  EXPECT_EQ(s.int64(3), 100);
  // Two spaces are stored as they came, whereas the empty name pattern in the next column became
  // NULL: patterns are not trimmed, and just the empty text counts as absent.
  EXPECT_EQ(s.text(4), "  ");
  EXPECT_TRUE(s.is_null(5));
  EXPECT_EQ(s.text(6), "%huur%");
  EXPECT_TRUE(s.is_null(7));
  EXPECT_TRUE(s.is_null(8));
  EXPECT_EQ(s.str(9), "any");
  EXPECT_EQ(s.str(10), "4300");
  EXPECT_TRUE(s.is_null(11));
  EXPECT_TRUE(s.is_null(12));
  EXPECT_EQ(s.str(13), "0.95");
  EXPECT_EQ(s.str(14), "like");
  EXPECT_TRUE(s.is_null(15));
  EXPECT_EQ(s.int64(16), 1);

  // Same body twice: two rules. A company named only in the body is the one
  // written to; named differently in the query too, the request is refused.
  const std::string again = create(boss_, minimal_rule(), "?company_id=default");
  json for_acme = minimal_rule();
  for_acme["company_id"] = "acme";
  EXPECT_EQ(
      as(boss_, "POST", std::string(kRulesPath) + "?company_id=default", for_acme.dump()).status,
      400);
  const std::string in_acme = create(boss_, for_acme);
  EXPECT_NE(again, id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_match_rules WHERE company_id = 'acme' AND id = ?1",
                  {in_acme}),
            1);
  // The first rule and `again`; the request with conflicting companies added nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_match_rules WHERE company_id = 'default'"), 2);
}

TEST_F(BankRulesApiTest, ListsByPriorityThenByteOrderOfName) {
  EXPECT_EQ(list(boss_).dump(), R"({"items":[]})");
  json disabled = minimal_rule("alpha");
  disabled["priority"] = 5;
  disabled["enabled"] = false;
  // Created in an order that differs from the expected one, so insertion order cannot pass the
  // test. At equal priority bytes decide: "A" (0x41), "Z" (0x5A), "b" (0x62), which puts "Zeta"
  // before "beta".
  for (const char* name : {"beta", "Zeta", "Alpha"}) {
    json b = minimal_rule(name);
    b["priority"] = 10;
    create(boss_, b);
  }
  // Created after the other three yet listed first through priority 5, which also shows that the
  // list includes disabled rules. The acme rule on the next line must stay out of this list.
  create(boss_, disabled);
  create(boss_, minimal_rule("elders"), "?company_id=acme");

  const json items = list(boss_)["items"];
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Alpha", "Zeta", "beta"}));
  EXPECT_EQ(items[0]["enabled"], false);
  EXPECT_EQ(items[1]["enabled"], true);

  // One stored rule in full, keys in column order.
  json full = {{"name", "Volledig"},
               {"enabled", true},
               {"priority", -3},
               {"counterparty_iban_pattern", "NL%"},
               {"counterparty_name_pattern", "^Jansen"},
               {"description_pattern", "huur"},
               {"amount_min", "10"},
               {"amount_max", "100.50"},
               {"direction", "credit"},
               {"target_account_id", "8000"},
               {"target_relation_id", "R1"},
               {"target_vat_code", "V21"},
               {"confidence_override", "abc"},
               {"match_mode", "regex"},
               {"note", "n"}};
  const std::string id = create(clerk_, full, "?company_id=acme");
  const json acme = list(robot_, "?company_id=acme")["items"];
  // "Volledig" with priority -3 comes first; "elders" follows with the default 100.
  ASSERT_EQ(acme.size(), 2U);
  // A copy, because the timestamps vary per run and have to be removed before the exact
  // comparison. The confidence "abc" comes back unchanged: the API stores that text without
  // requiring a number.
  json first = acme[0];
  EXPECT_FALSE(first["created_at"].get<std::string>().empty());
  first.erase("created_at");
  first.erase("updated_at");
  EXPECT_EQ(first.dump(),
            R"({"id":")" + id +
                R"(","name":"Volledig","enabled":true,"priority":-3,)"
                R"("counterparty_iban_pattern":"NL%","counterparty_name_pattern":"^Jansen",)"
                R"("description_pattern":"huur","amount_min":"10","amount_max":"100.50",)"
                R"("direction":"credit","target_account_id":"8000","target_relation_id":"R1",)"
                R"("target_vat_code":"V21","confidence_override":"abc","match_mode":"regex",)"
                R"("note":"n"})");

  // Values the store cannot read as their type take their fallbacks.
  exec("UPDATE bank_match_rules SET enabled = 'x', priority = 'hoog' WHERE id = ?1", {id});
  // The changed rule has moved from index 0 to 1. SQLite sorts text after numbers, so 'hoog' lands
  // behind the 100 of "elders", although it is then read as 100 itself.
  const json odd = list(boss_, "?company_id=acme")["items"];
  EXPECT_EQ(odd[1]["enabled"], false);
  EXPECT_EQ(odd[1]["priority"], 100);
}

TEST_F(BankRulesApiTest, UpdatesTogglesAndDeletesExistingRulesOnly) {
  json body = minimal_rule();
  body["priority"] = 7;
  body["enabled"] = false;
  body["note"] = "eerste";
  const std::string id = create(boss_, body);
  // Both times are put far back so that the update's new updated_at is visibly later, even when
  // everything runs within one second. The text form compares in time order.
  exec(
      "UPDATE bank_match_rules SET created_at = '2020-01-01 00:00:00', "
      "updated_at = '2020-01-01 00:00:00'");

  // Replaced whole: the defaults come back for what the body leaves out.
  auto updated =
      as(boss_, "PUT", std::string(kRulesPath) + "/" + id,
         json{{"name", "Nieuw"}, {"target_account_id", "4400"}, {"direction", "debit"}}.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.body, R"({"id":")" + id + R"(","status":"updated"})");
  // All columns are tested in one WHERE, so a single wrong value gives 0. Priority 7 went back to
  // 100, disabled to enabled, and pattern and note to NULL, while created_at survived the
  // replacement.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_match_rules WHERE id = ?1 AND name = 'Nieuw' AND "
                  "priority = 100 AND enabled = 1 AND description_pattern IS NULL AND note IS NULL "
                  "AND direction = 'debit' AND created_at = '2020-01-01 00:00:00' AND "
                  "updated_at > created_at",
                  {id}),
            1);

  // The PUT has just moved updated_at, so it is set back again; otherwise the check below could
  // not tell whether the toggle touched it.
  exec("UPDATE bank_match_rules SET updated_at = '2020-01-01 00:00:00'");
  auto toggled = as(boss_, "POST", std::string(kRulesPath) + "/" + id + "/toggle");
  ASSERT_EQ(toggled.status, 200) << toggled.body;
  EXPECT_EQ(toggled.body, R"({"id":")" + id + R"(","status":"toggled"})");
  // count() reads the first column as a number, here the flag itself: the PUT left 1, this toggle
  // gives 0 and the second one 1 again.
  EXPECT_EQ(count("SELECT enabled FROM bank_match_rules WHERE id = ?1", {id}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_match_rules WHERE id = ?1 AND updated_at > "
                  "'2020-01-01 00:00:00'",
                  {id}),
            1);
  as(boss_, "POST", std::string(kRulesPath) + "/" + id + "/toggle");
  EXPECT_EQ(count("SELECT enabled FROM bank_match_rules WHERE id = ?1", {id}), 1);

  // An unknown id, or another company's rule: 404, nothing changed.
  const std::string elsewhere = create(boss_, minimal_rule("Acme"), "?company_id=acme");
  // These requests name no company and so work in "default". The rule in acme is therefore not
  // found, although boss is Admin there as well, and its answer has the same form as that for an
  // unknown id.
  for (const std::string& missing : {std::string("brule_onbekend"), elsewhere}) {
    SCOPED_TRACE(missing);
    const std::string path = std::string(kRulesPath) + "/" + missing;
    const std::string not_found = R"({"error":"BankMatchRule ')" + missing +
                                  R"(' not found","error_key":"error.not_found",)"
                                  R"("error_params":{"entity":"BankMatchRule","id":")" +
                                  missing + R"("}})";
    auto u = as(boss_, "PUT", path, minimal_rule("Weg").dump());
    EXPECT_EQ(u.status, 404);
    EXPECT_EQ(u.body, not_found);
    auto t = as(boss_, "POST", path + "/toggle");
    EXPECT_EQ(t.status, 404);
    EXPECT_EQ(t.body, not_found);
    auto d = as(boss_, "DELETE", path);
    EXPECT_EQ(d.status, 404);
    EXPECT_EQ(d.body, not_found);
  }
  // Name and flag show that neither the PUT with "Weg", nor the toggle, nor the DELETE reached the
  // other company's rule.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_match_rules WHERE id = ?1 AND name = 'Acme' AND "
                  "enabled = 1",
                  {elsewhere}),
            1);

  auto deleted = as(boss_, "DELETE", std::string(kRulesPath) + "/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"id":")" + id + R"(","status":"deleted"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_match_rules WHERE id = ?1", {id}), 0);
  // Deleting twice is not silently accepted: the second request finds no rule.
  EXPECT_EQ(as(boss_, "DELETE", std::string(kRulesPath) + "/" + id).status, 404);
}

TEST_F(BankRulesApiTest, ChangesNeedBankImportAndACompanyTheCallerMayUse) {
  const std::string id = create(clerk_, minimal_rule(), "?company_id=acme");
  ASSERT_FALSE(id.empty());
  const std::string acme = "?company_id=acme";
  const std::string rule_path = std::string(kRulesPath) + "/" + id;

  // The Api group holds report.view but not bank.import; the permission is
  // checked before the body's rules.
  struct Change {
    const char* method;
    std::string target;
    std::optional<std::string> body;
  } changes[] = {
      {"POST", kRulesPath + acme, minimal_rule().dump()},
      {"POST", kRulesPath + acme, json{{"name", ""}, {"target_account_id", "1"}}.dump()},
      {"PUT", rule_path + acme, minimal_rule("Anders").dump()},
      {"POST", rule_path + "/toggle" + acme, std::nullopt},
      {"DELETE", rule_path + acme, std::nullopt},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = as(robot_, c.method, c.target, c.body);
    // A missing permission answers 400, the same status as a broken payload rule, so the error key
    // is what tells them apart.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_key_of(r.body), "error.permission_denied");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_match_rules WHERE id = ?1 AND name = 'Huur' AND "
                  "enabled = 1",
                  {id}),
            1);
  // Together with the check above: the existing rule is unchanged and neither POST added one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_match_rules"), 1);
  EXPECT_EQ(list(robot_, acme)["items"].size(), 1U);

  // Linked to the company but in no group: not even the list.
  auto guest_list = as(guest_, "GET", kRulesPath + acme);
  EXPECT_EQ(guest_list.status, 400);
  EXPECT_EQ(error_key_of(guest_list.body), "error.permission_denied");

  // A body naming a company the clerk may not use: the frame's 403, as JSON.
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    json b = minimal_rule();
    b["company_id"] = "default";
    // No company in the query, so the one in the body is what gets refused. The PUT aims at the
    // clerk's own acme rule, so the path is not the cause.
    auto r = as(clerk_, method, std::string(method) == "POST" ? std::string(kRulesPath) : rule_path,
                b.dump());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"error.access_denied.company","error_key":"error.access_denied",)"
                      R"("error_params":{"company":"default"}})");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_match_rules WHERE company_id = 'default'"), 0);
  // A query naming it is refused before any handler.
  EXPECT_EQ(as(clerk_, "GET", kRulesPath + std::string("?company_id=default")).status, 403);

  // The Boekhouder holds bank.import in acme.
  EXPECT_EQ(as(clerk_, "PUT", rule_path + acme, minimal_rule("Anders").dump()).status, 200);
  EXPECT_EQ(as(clerk_, "POST", rule_path + "/toggle" + acme).status, 200);
  // Last of the three, since the update and the toggle need the rule to exist.
  EXPECT_EQ(as(clerk_, "DELETE", rule_path + acme).status, 200);
}

TEST_F(BankRulesApiTest, TheMatcherLoadsTheEnabledRulesInPriorityOrder) {
  auto rule = [](const char* name, int priority) {
    json b = minimal_rule(name);
    b["priority"] = priority;
    return b;
  };
  json regex = rule("Rabo", 20);
  // Leaves the IBAN pattern and the amounts as this rule's conditions; the entry matched below is
  // given no description.
  regex.erase("description_pattern");
  regex["match_mode"] = "regex";
  regex["counterparty_iban_pattern"] = "^NL\\d{2}RABO";
  regex["target_relation_id"] = "R9";
  regex["confidence_override"] = "0.5";
  regex["amount_min"] = "10";
  regex["amount_max"] = "abc";
  create(boss_, regex);
  json odd = rule("Vreemd", 10);
  odd["confidence_override"] = " 0.5";
  odd["direction"] = "debit";
  create(boss_, odd);
  json off = rule("Uit", 1);
  off["enabled"] = false;
  create(boss_, off);
  // Priorities 0 here and 1 for "Uit" would put these two in front if the loader ignored the
  // company or the enabled flag.
  create(boss_, rule("Elders", 0), "?company_id=acme");

  auto loaded = banking::load_enabled_match_rules(db(), "default");
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_EQ(loaded->size(), 2U);
  const auto& first = (*loaded)[0];
  EXPECT_EQ(first.name, "Vreemd");
  EXPECT_EQ(first.priority, 10);
  EXPECT_EQ(first.direction, "debit");
  EXPECT_EQ(first.confidence, 0.95F);  // " 0.5" does not parse
  EXPECT_EQ(first.description_pattern, "%huur%");
  EXPECT_FALSE(first.counterparty_iban_pattern);
  EXPECT_EQ(first.match_mode, "like");
  const auto& second = (*loaded)[1];
  EXPECT_TRUE(second.id.starts_with("brule_"));
  EXPECT_EQ(second.confidence, 0.5F);
  EXPECT_EQ(second.amount_min, core::Decimal::parse("10").value());
  EXPECT_FALSE(second.amount_max);  // not a number: no bound
  EXPECT_EQ(second.target_relation_id, "R9");
  EXPECT_EQ(second.match_mode, "regex");

  // Applied as the upload applies them.
  std::vector<import_export::bank::BankEntry> entries(1);
  // Within the rule's lower bound of 10, and not stopped above because "abc" gave no upper bound.
  // As a credit it passes by "Vreemd", which comes first but asks for a debit.
  entries[0].amount = core::Decimal::parse("1000.00").value();
  entries[0].credit_debit = import_export::bank::CreditDebit::Credit;
  // Lower case on purpose: the pattern is written with NL and RABO, so the match must ignore case.
  entries[0].counterparty_iban = "nl91rabo0123456789";
  import_export::bank::match_bank_entries(entries, {}, {}, *loaded, "47990", "80002");
  EXPECT_EQ(entries[0].matched_account_id, "4300");
  // Both loaded rules point to account 4300, so the relation and the 0.5 are what prove that
  // "Rabo" was the one applied.
  EXPECT_EQ(entries[0].matched_relation_id, "R9");
  EXPECT_EQ(entries[0].match_confidence, 0.5F);

  // The confidence text as a 32-bit float; what does not read gives 0.95.
  struct Case {
    // The whole text has to read as a number: a leading plus, an exponent and a bare ".5" are
    // fine, but the trailing space in "0.5 " already gives the fallback.
    const char* text;
    float confidence;
  } cases[] = {{"0.8", 0.8F},  {"+0.25", 0.25F}, {"1e-1", 0.1F},  {".5", 0.5F},
               {"abc", 0.95F}, {"", 0.95F},      {"0.5 ", 0.95F}, {"--1", 0.95F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Written with SQL so that each text, the empty one included, stands in the column exactly as
    // listed.
    exec("UPDATE bank_match_rules SET confidence_override = ?1 WHERE name = 'Rabo'",
         {std::string(c.text)});
    auto again = banking::load_enabled_match_rules(db(), "default");
    ASSERT_TRUE(again);
    // Index 1 is still "Rabo", as its priority of 20 was not touched; at() throws if fewer rules
    // were loaded.
    EXPECT_EQ(again->at(1).confidence, c.confidence);
  }
}

}  // namespace
}  // namespace tallvane::api::testing
