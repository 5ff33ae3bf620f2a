// Booking templates through the real server: a small Dutch company with a
// monthly rent (1,000.00 plus 210.00 VAT, paid from the bank), a weekly
// cleaner and a quarterly insurance; saving, listing, reading, the look-ups
// for a relation and for a bank line, deleting, and who may do what.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_fixture.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kRentLines =
    R"([{"account_id":"4300","description":"Huur kantoor","amount":"1000.00",)"
    R"("debit_credit":"Debit","relation_id":"verhuurder"},)"
    R"({"account_id":"1520","description":"Voorbelasting","amount":"210.00",)"
    R"("debit_credit":"Debit","relation_id":null},)"
    R"({"account_id":"1100","description":"Bank","amount":"1210.00",)"
    R"("debit_credit":"Credit","relation_id":null}])";
constexpr const char* kCleanerLines =
    R"([{"account_id":"4310","description":"Schoonmaak","amount":"75.00",)"
    R"("debit_credit":"Debit","relation_id":null},)"
    R"({"account_id":"1100","description":"Bank","amount":"75.00",)"
    R"("debit_credit":"Credit","relation_id":null}])";
constexpr const char* kInsuranceLines =
    R"([{"account_id":"4400","description":"Verzekering","amount":"450.00",)"
    R"("debit_credit":"Debit","relation_id":null},)"
    R"({"account_id":"1100","description":"Bank","amount":"450.00",)"
    R"("debit_credit":"Credit","relation_id":null}])";

class TemplatesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    add_user("klant", {{"default", "Klant"}}, {"default"});
    add_user("boekhouder", {{"default", "Boekhouder"}}, {"default"});
    boss_ = add_session("boss");
    klant_ = add_session("klant");
    boekhouder_ = add_session("boekhouder");
    for (const char* company : {"default", "acme"}) {
      for (const char* id : {"1100", "1520", "4300", "4310", "4400", "8000"}) {
        exec(
            "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
            "VALUES (?1, ?2, 'a', ?3)",
            {std::string(company), std::string(id),
             std::string(id[0] < '4' ? "Balance" : "ProfitLoss")});
      }
      exec(
          "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
          "(?1, 'MEMO', 'Memoriaal', 'Memorial'), (?1, 'BANK', 'Bank', 'Bank')",
          {std::string(company)});
    }
  }

  // The save body of a template; `extra` members are added as given.
  static std::string body(const std::string& name, const std::string& lines,
                          const std::string& extra = "", const std::string& company = "default") {
    return R"({"company_id":")" + company + R"(","name":")" + name +
           R"(","journal_id":"BANK","lines":)" + lines + (extra.empty() ? "" : "," + extra) + "}";
  }

  std::string save_ok(const std::string& text, const std::string& session = "") {
    auto r = as(session.empty() ? boss_ : session, "POST", "/api/v1/templates", text);
    EXPECT_EQ(r.status, 200) << r.body;
    const json j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("id")) return "";
    EXPECT_EQ(j["status"], "created");
    return j["id"].get<std::string>();
  }

  json get_json(const std::string& target, const std::string& session = "") {
    auto r = as(session.empty() ? boss_ : session, "GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::string boss_;
  std::string klant_;
  std::string boekhouder_;
};

TEST_F(TemplatesTest, SaveListAndGetTheCompanysTemplates) {
  start();
  const std::string rent =
      save_ok(body("Huur", kRentLines,
                   R"("relation_id":"verhuurder","match_iban":"NL91ABNA0417164300",)"
                   R"("is_recurring":true,"recurrence_interval":"monthly","recurring_day":1,)"
                   R"("next_run_date":"2025-06-01","last_run_date":"2020-01-01")"));
  // Lines given in another key order, as an array, and without amount or relation.
  const std::string cleaner = save_ok(body(
      "schoonmaak",
      R"([{"debit_credit":"Debit","amount":"75.00","description":"Schoonmaak","account_id":"4310",)"
      R"("vat_code":"21"},["1100","Bank","75.00","Credit",null]])"));
  const std::string insurance = save_ok(body("Verzekering", kInsuranceLines));
  EXPECT_EQ(rent.size(), 36U);
  EXPECT_NE(rent, cleaner);

  // Stored compactly, every line with its five keys in order.
  auto stored =
      db().query_one("SELECT lines, last_run_date FROM booking_templates WHERE id = ?1", {cleaner});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->str(0), kCleanerLines);
  auto rent_row = db().query_one(
      "SELECT last_run_date, recurring_day FROM booking_templates WHERE id = ?1", {rent});
  ASSERT_TRUE(rent_row && *rent_row);
  EXPECT_TRUE((*rent_row)->is_null(0)) << "last_run_date is never taken from the body";

  // Byte order: upper-case names first.
  const json list = get_json("/api/v1/templates");
  ASSERT_EQ(list["items"].size(), 3U) << list.dump();
  EXPECT_EQ(list["items"][0]["name"], "Huur");
  EXPECT_EQ(list["items"][1]["name"], "Verzekering");
  EXPECT_EQ(list["items"][2]["name"], "schoonmaak");
  const json& item = list["items"][0];
  EXPECT_EQ(item.dump(),
            R"({"id":")" + rent + R"(","name":"Huur","description":null,"journal_id":"BANK",)" +
                R"("lines":)" + kRentLines +
                R"(,"last_used":null,"relation_id":"verhuurder",)"
                R"("match_iban":"NL91ABNA0417164300","match_name_contains":null,)"
                R"("is_recurring":true,"recurrence_interval":"monthly","recurring_day":1,)"
                R"("next_run_date":"2025-06-01","last_run_date":null})");
  EXPECT_EQ(list["items"][1]["is_recurring"], false);
  EXPECT_TRUE(list["items"][1]["recurring_day"].is_null());

  const json one = get_json("/api/v1/templates/get?id=" + insurance);
  EXPECT_EQ(one.dump(), R"({"id":")" + insurance +
                            R"(","name":"Verzekering","description":null,"journal_id":"BANK",)" +
                            R"("lines":)" + kInsuranceLines + "}");

  // Another company sees none of them.
  EXPECT_EQ(get_json("/api/v1/templates?company_id=acme").dump(), R"({"items":[]})");
  auto other = as(boss_, "GET", "/api/v1/templates/get?company_id=acme&id=" + insurance);
  EXPECT_EQ(other.status, 404) << other.body;
  EXPECT_NE(other.body.find(R"("error_params":{"entity":"Template","id":")" + insurance),
            std::string::npos)
      << other.body;
}

TEST_F(TemplatesTest, SavingReplacesOwnTemplatesAndRefusesAnotherCompanysId) {
  start();
  const std::string id = save_ok(body("Huur", kRentLines, R"("description":"oud")"));
  exec("UPDATE booking_templates SET last_used = '2025-01-01 10:00:00' WHERE id = ?1", {id});
  save_ok(body("Huur 2025", kRentLines, R"("id":")" + id + R"(")"));
  auto row = db().query_one(
      "SELECT name, description, last_used FROM booking_templates WHERE id = ?1", {id});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->str(0), "Huur 2025");
  EXPECT_TRUE((*row)->is_null(1));
  EXPECT_TRUE((*row)->is_null(2));

  // The same id under another company: 409, and the template stays as it is.
  auto clash = as(boss_, "POST", "/api/v1/templates",
                  body("Kaping", kCleanerLines, R"("id":")" + id + R"(")", "acme"));
  EXPECT_EQ(clash.status, 409) << clash.body;
  EXPECT_NE(clash.body.find(R"("error_key":"error.already_exists")"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates WHERE id = ?1 AND company_id = "
                  "'default' AND name = 'Huur 2025'",
                  {id}),
            1);

  // A company that does not exist holds no one's booking key: nothing is written.
  auto ghost = as(boss_, "POST", "/api/v1/templates", body("X", "[]", "", "ghost"));
  EXPECT_EQ(ghost.status, 400) << ghost.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates WHERE company_id = 'ghost'"), 0);
}

TEST_F(TemplatesTest, SaveChecksTheBodyAndTheNextRunDate) {
  start();
  // Today is 2025-06-01: a run date may lie at most a year back.
  struct Case {
    const char* next_run_date;
    int status;
  } cases[] = {
      {"2025-06-01", 200},  {"2024-06-01", 200}, {"2026-01-31", 200},
      {"2024-05-31", 400},  {"2024-2-5", 400},   {"2025-02-30", 400},
      {"2025-06-01 ", 400}, {"morgen", 400},     {"", 400},
  };
  for (const Case& c : cases) {
    auto r = as(
        boss_, "POST", "/api/v1/templates",
        body("Huur", kRentLines,
             std::string(R"("next_run_date":")") + c.next_run_date + R"(","is_recurring":true)"));
    EXPECT_EQ(r.status, c.status) << c.next_run_date << ": " << r.body;
    if (c.status == 400) {
      EXPECT_NE(r.body.find(R"("error_key":"error.template.invalid_next_run_date")"),
                std::string::npos)
          << r.body;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates"), 3);

  // Bodies that are no template never reach the handler.
  struct Shape {
    std::string text;
    int status;
  } shapes[] = {
      {body("X", R"([{"account_id":"1","description":"d","amount":12.5,"debit_credit":"Debit"}])"),
       422},
      {body("X", R"([{"account_id":"1","amount":"1","debit_credit":"Debit"}])"), 422},
      {R"({"company_id":"default","name":"X","journal_id":"BANK"})", 422},
      {body("X", "[]", R"("is_recurring":1)"), 422},
      {R"(["default"])", 422},
      {"{", 400},
  };
  for (const Shape& s : shapes) {
    auto r = as(boss_, "POST", "/api/v1/templates", s.text);
    EXPECT_EQ(r.status, s.status) << s.text << ": " << r.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates"), 3);
}

TEST_F(TemplatesTest, TemplatesOfARelation) {
  for (int i = 0; i < 6; ++i) {
    exec(
        "INSERT INTO booking_templates (id, company_id, name, journal_id, lines, relation_id) "
        "VALUES (?1, 'default', 'Huur', 'BANK', ?2, 'verhuurder')",
        {"t" + std::to_string(i), std::string(kRentLines)});
  }
  exec(
      "INSERT INTO booking_templates (id, company_id, name, journal_id, lines, relation_id, "
      "last_used) VALUES ('recent', 'default', 'Huur', 'BANK', '{}', 'verhuurder', "
      "'2025-05-01 09:00:00'), ('empty', 'default', 'Leeg', 'BANK', '[]', '', NULL), "
      "('elders', 'acme', 'Huur', 'BANK', '[]', 'verhuurder', NULL), "
      "('kapot', 'default', 'Kapot', 'BANK', '[{\"account_id\":', 'kapot', NULL)");
  start();
  const json items = get_json("/api/v1/templates/for-relation?relation_id=verhuurder")["items"];
  ASSERT_EQ(items.size(), 5U) << items.dump();
  EXPECT_EQ(items[0].dump(), R"({"id":"recent","name":"Huur","journal_id":"BANK","lines":{}})");
  for (const json& s : items) EXPECT_NE(s["id"], "elders");
  const json no_relation = get_json("/api/v1/templates/for-relation")["items"];
  ASSERT_EQ(no_relation.size(), 1U);
  EXPECT_EQ(no_relation[0]["id"], "empty");
  EXPECT_EQ(get_json("/api/v1/templates/for-relation?relation_id=x&relation_id=nobody").dump(),
            R"({"items":[]})");
  EXPECT_EQ(get_json("/api/v1/templates/for-relation?relation_id=kapot&x=1").dump(),
            R"({"items":[{"id":"kapot","name":"Kapot","journal_id":"BANK","lines":null}]})");
}

TEST_F(TemplatesTest, TemplateForABankLine) {
  exec(
      "INSERT INTO booking_templates (id, company_id, name, journal_id, lines, relation_id, "
      "match_iban, match_name_contains) VALUES "
      "('rent', 'default', 'Huur', 'BANK', ?1, 'verhuurder', 'NL91ABNA0417164300', NULL), "
      "('cleaner', 'default', 'Schoonmaak', 'BANK', ?2, NULL, NULL, 'Schoonmaakbedrijf'), "
      "('cafe', 'default', 'Koffie', 'BANK', 'geen json', NULL, NULL, 'CAFÉ DE MOLEN'), "
      "('blank', 'default', 'Leeg', 'BANK', '[]', NULL, 'NL00BANK0000000000', ''), "
      "('theirs', 'acme', 'Hun huur', 'BANK', '[]', NULL, 'NL02RABO0123456789', 'bakkerij')",
      {std::string(kRentLines), std::string(kCleanerLines)});
  start();
  auto match = [&](const std::string& query) {
    return get_json("/api/v1/templates/for-match" + query);
  };
  const json by_iban = match("?iban=NL91ABNA0417164300&name=Schoonmaakbedrijf+Jansen");
  EXPECT_EQ(by_iban["match"], "iban");
  EXPECT_EQ(by_iban["template"].dump(),
            std::string(R"({"id":"rent","name":"Huur","journal_id":"BANK","lines":)") + kRentLines +
                R"(,"relation_id":"verhuurder"})");

  struct Case {
    const char* query;
    const char* match;  // nullptr: nothing found
    const char* id;
  } cases[] = {
      {"", nullptr, nullptr},
      {"?iban=&name=", nullptr, nullptr},
      {"?iban=nl91abna0417164300", nullptr, nullptr},
      {"?iban=NL91+ABNA+0417+1643+00", nullptr, nullptr},
      {"?iban=NL99INGB0000000000&name=SCHOONMAAKBEDRIJF%20Jansen", "name", "cleaner"},
      {"?name=Caf%C3%A9+de+Molen+1234+Utrecht", "name", "cafe"},
      {"?name=Molen+Caf%C3%A9", nullptr, nullptr},
      {"?name=Schoon", nullptr, nullptr},
      {"?name=Bakkerij+Jansen&iban=NL02RABO0123456789", nullptr, nullptr},
      {"?iban=NL00BANK0000000000", "iban", "blank"},
      {"?name=iets", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const json j = match(c.query);
    if (!c.match) {
      EXPECT_EQ(j.dump(), R"({"match":null,"template":null})") << c.query;
      continue;
    }
    EXPECT_EQ(j["match"], c.match) << c.query << ": " << j.dump();
    EXPECT_EQ(j["template"]["id"], c.id) << c.query << ": " << j.dump();
  }
  const json cafe = match("?name=caf%C3%A9+de+molen");
  EXPECT_TRUE(cafe["template"]["lines"].is_null()) << cafe.dump();
  EXPECT_TRUE(cafe["template"]["relation_id"].is_null()) << cafe.dump();
}

TEST_F(TemplatesTest, DeleteRemovesOnlyTheCompanysOwnTemplate) {
  start();
  const std::string id = save_ok(body("Huur", kRentLines));
  auto elsewhere = as(boss_, "DELETE", "/api/v1/templates/delete?company_id=acme&id=" + id);
  EXPECT_EQ(elsewhere.status, 404) << elsewhere.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates WHERE id = ?1", {id}), 1);

  auto gone = as(boss_, "DELETE", "/api/v1/templates/delete?id=" + id);
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"status":"deleted"})");
  auto again = as(boss_, "DELETE", "/api/v1/templates/delete?id=" + id);
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_NE(again.body.find(R"("error_params":{"entity":"BookingTemplate","id":")" + id + "\"}"),
            std::string::npos)
      << again.body;
  auto none = as(boss_, "DELETE", "/api/v1/templates/delete");
  EXPECT_EQ(none.status, 404) << none.body;
  EXPECT_NE(none.body.find(R"("id":"")"), std::string::npos) << none.body;
  auto twice = as(boss_, "DELETE", "/api/v1/templates/delete?id=a&id=b");
  EXPECT_EQ(twice.status, 400) << twice.body;
}

TEST_F(TemplatesTest, ChangesNeedTheBookingKeyAndEveryRouteTheCompany) {
  start();
  const std::string id = save_ok(body("Huur", kRentLines), boekhouder_);
  // A client-portal user may read but not change templates.
  EXPECT_EQ(get_json("/api/v1/templates", klant_)["items"].size(), 1U);
  auto save = as(klant_, "POST", "/api/v1/templates", body("Huur", kRentLines));
  EXPECT_EQ(save.status, 400) << save.body;
  EXPECT_NE(save.body.find(R"("error_key":"error.permission_denied")"), std::string::npos);
  auto del = as(klant_, "DELETE", "/api/v1/templates/delete?id=" + id);
  EXPECT_EQ(del.status, 400) << del.body;
  EXPECT_NE(del.body.find(R"("error_key":"error.permission_denied")"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates"), 1);

  // A company named in the body is checked as one named in the query.
  auto foreign = as(boekhouder_, "POST", "/api/v1/templates", body("Huur", kRentLines, "", "acme"));
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_NE(foreign.body.find(R"("error":"error.access_denied.company")"), std::string::npos)
      << foreign.body;
  for (const char* target :
       {"/api/v1/templates?company_id=acme", "/api/v1/templates/for-match?company_id=acme&name=x",
        "/api/v1/templates/for-relation?company_id=acme"}) {
    EXPECT_EQ(as(boekhouder_, "GET", target).status, 403) << target;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates"), 1);
}

}  // namespace
}  // namespace tallvane::api::testing
