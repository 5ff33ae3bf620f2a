// Booking templates through the real server: a small Dutch company with a
// monthly rent (1,000.00 plus 210.00 VAT, paid from the bank), a weekly
// cleaner and a quarterly insurance; saving, listing, reading, the look-ups
// for a relation and for a bank line, deleting, booking one template now,
// the recurring run (catch-up, closed periods, broken templates, races), and
// who may do what.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "approvals/engine.hpp"
#include "api_fixture.hpp"
#include "booking_templates/recurring_run.hpp"
#include "core/json.hpp"
#include "journal/approval_seam.hpp"
#include "storage/db.hpp"
#include "support/log_capture.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Checks booking templates over HTTP and, where no route is needed, by calling the recurring run
// on the database pool. Rows are seeded through the save route or straight in SQL, a request or
// run follows, and the tests compare the answer, the stored rows or both. "Today" comes from the
// fixture's clock, so each expected date follows from that clock and its local offset. A booked
// transaction is traced back to its template through its description, which ends in the template
// id. The line texts below are written exactly as the server stores them, because they are
// compared byte for byte.
constexpr const char* kRentLines =
    R"([{"account_id":"4300","description":"Huur kantoor","amount":"1000.00",)"
    R"("debit_credit":"Debit","relation_id":"verhuurder"},)"
    R"({"account_id":"1520","description":"Voorbelasting","amount":"210.00",)"
    R"("debit_credit":"Debit","relation_id":null},)"
    R"({"account_id":"1100","description":"Bank","amount":"1210.00",)"
    R"("debit_credit":"Credit","relation_id":null}])";
// Spaces, key order and the explicit null all matter here: the first test saves these same lines
// in two other shapes and expects exactly this text in the database.
constexpr const char* kCleanerLines =
    R"([{"account_id":"4310","description":"Schoonmaak","amount":"75.00",)"
    R"("debit_credit":"Debit","relation_id":null},)"
    R"({"account_id":"1100","description":"Bank","amount":"75.00",)"
    R"("debit_credit":"Credit","relation_id":null}])";
// Debit and credit are both 450.00. The lines have to balance, since a template with unequal sides
// is refused at booking time.
constexpr const char* kInsuranceLines =
    R"([{"account_id":"4400","description":"Verzekering","amount":"450.00",)"
    R"("debit_credit":"Debit","relation_id":null},)"
    R"({"account_id":"1100","description":"Bank","amount":"450.00",)"
    R"("debit_credit":"Credit","relation_id":null}])";

// Gives every test two companies with the same accounts and journals, so a refusal for acme cannot
// come from a missing account or journal there. The admin reaches both companies; the other two
// users reach only default, which lets one set of requests tell a missing permission from a
// missing company.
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
        // The first digit picks the type: 1100 and 1520 start below '4' and become Balance, while
        // 4300, 4310, 4400 and 8000 become ProfitLoss.
        exec(
            "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
            "VALUES (?1, ?2, 'a', ?3)",
            {std::string(company), std::string(id),
             std::string(id[0] < '4' ? "Balance" : "ProfitLoss")});
      }
      // Both rows use the one bound value ?1, so each company gets its own MEMO and BANK. The
      // templates here all name BANK.
      exec(
          "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
          "(?1, 'MEMO', 'Memoriaal', 'Memorial'), (?1, 'BANK', 'Bank', 'Bank')",
          {std::string(company)});
    }
  }

  // The save body of a template; `extra` members are added as given.
  static std::string body(const std::string& name, const std::string& lines,
                          const std::string& extra = "", const std::string& company = "default") {
    // Plain concatenation without escaping: name and company must hold no quotes, lines must be
    // complete JSON, and extra must be whole members without a leading comma. For example, extra
    // "id":"t" gives ...,"lines":[],"id":"t"}.
    return R"({"company_id":")" + company + R"(","name":")" + name +
           R"(","journal_id":"BANK","lines":)" + lines + (extra.empty() ? "" : "," + extra) + "}";
  }

  // An empty session stands for the admin. The checks are EXPECT rather than ASSERT because
  // gtest's fatal assertions work only in functions returning void; after a failure the caller
  // goes on with whatever comes back.
  std::string save_ok(const std::string& text, const std::string& session = "") {
    auto r = as(session.empty() ? boss_ : session, "POST", "/api/v1/templates", text);
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions switched off, text that is no JSON yields a discarded value. That is not an
    // object, so the next line returns an empty id instead of throwing.
    const json j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("id")) return "";
    // The status is "created" for a replace as well, so this helper also serves saves that carry
    // an existing id.
    EXPECT_EQ(j["status"], "created");
    return j["id"].get<std::string>();
  }

  // Expects 200, and puts the target in the failure message because several tests call this in a
  // row. Unreadable text gives a discarded value, not an exception.
  json get_json(const std::string& target, const std::string& session = "") {
    auto r = as(session.empty() ? boss_ : session, "GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // A recurring template stored directly, as a save long ago left it.
  void recurring_row(const std::string& id, const std::string& lines, const std::string& interval,
                     const std::string& next_run, std::optional<int> day = std::nullopt,
                     const std::string& company = "default") {
    // ?1 fills both id and name, so the id can be used to find the template and its bookings. The
    // row skips the checks of the save route, which lets tests store lines or dates that a save
    // refuses. Without a day, recurring_day is NULL.
    exec(
        "INSERT INTO booking_templates (id, company_id, name, journal_id, lines, is_recurring, "
        "recurrence_interval, recurring_day, next_run_date) "
        "VALUES (?1, ?2, ?1, 'BANK', ?3, 1, ?4, ?5, ?6)",
        {id, company, lines, interval,
         day ? storage::Value(std::int64_t{*day}) : storage::Value(storage::Null{}), next_run});
  }

  // Moves the clock and the local offset, given in whole hours and stored in seconds. The text
  // must parse, as the result is dereferenced at once. Call it before the requests that depend on
  // the date.
  void set_now(const std::string& rfc3339, int local_offset_hours = 0) {
    clock_.set(*core::Timestamp::parse_rfc3339(rfc3339));
    clock_.set_local_offset(local_offset_hours * 3600);
    // The sessions made at set-up may have expired by the new time.
    boss_ = add_session("boss");
    // The members are overwritten, so a session copied before this call is no longer the one the
    // helpers use.
    klant_ = add_session("klant");
    boekhouder_ = add_session("boekhouder");
  }

  // All twelve periods get the same dates in January 2000, which contain none of the booked dates.
  // A test that closes one of them therefore relies on the year and period number, not on the
  // start and end dates.
  void open_periods(int year, const std::string& company = "default") {
    for (int m = 1; m <= 12; ++m) {
      exec(
          "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, "
          "start_date, end_date, status) VALUES (?1, ?2, ?3, 'p', '2000-01-01', '2000-01-31', "
          "'Open')",
          {company, std::int64_t{year}, std::int64_t{m}});
    }
  }

  // The dates booked for a template, in booking order.
  std::vector<std::string> booked_dates(const std::string& template_id) {
    std::vector<std::string> out;
    // The description is the only link from a transaction to its template. Ordering by id rather
    // than date means the expected lists also prove that older run dates were booked first.
    auto rows = db().query("SELECT date FROM transactions WHERE description = ?1 ORDER BY id",
                           {"Vaste boeking — " + template_id});
    // A failed query is reported here and gives an empty list, so a test that expects no bookings
    // still fails.
    EXPECT_TRUE(rows);
    if (rows) {
      for (const storage::Row& r : *rows) out.push_back(r.str(0));
    }
    return out;
  }

  std::string column(const std::string& sql, const std::vector<storage::Value>& params = {}) {
    auto row = db().query_one(sql, params);
    if (!row || !*row) return "<none>";
    return (*row)->is_null(0) ? "<null>" : (*row)->str(0);
  }

  // The default body names no company, and the run then works on default. The response is returned
  // unchecked, since several tests expect a refusal.
  http::ClientResponse run_recurring(const std::string& body = "{}",
                                     const std::string& session = "") {
    return as(session.empty() ? boss_ : session, "POST", "/api/v1/templates/run-recurring", body);
  }

  // Values from add_session that are passed to as(). They are replaced whenever set_now moves the
  // clock, so read the member at each call.
  std::string boss_;
  std::string klant_;
  std::string boekhouder_;
};

// Follows three saved templates through storage, the list and the single read, and shows that
// input shape, stored shape and answered shape are separate things.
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
  // 36 characters is the length of a UUID in text form; the body gave no id, so the server made
  // one.
  EXPECT_EQ(rent.size(), 36U);
  EXPECT_NE(rent, cleaner);

  // Stored compactly, every line with its five keys in order.
  auto stored =
      db().query_one("SELECT lines, last_run_date FROM booking_templates WHERE id = ?1", {cleaner});
  // Two things can be empty, the query result and the row in it. Both are checked before the
  // double dereference below, and ASSERT ends the test if either is.
  ASSERT_TRUE(stored && *stored);
  // The object's vat_code is dropped, its missing relation becomes null, and the array's values
  // are taken by position: account, description, amount, side, relation.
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
  // ordered_json keeps members in the order they were read, so comparing dumps also fixes the
  // order of the keys in the answer.
  EXPECT_EQ(item.dump(),
            R"({"id":")" + rent + R"(","name":"Huur","description":null,"journal_id":"BANK",)" +
                R"("lines":)" + kRentLines +
                R"(,"last_used":null,"relation_id":"verhuurder",)"
                R"("match_iban":"NL91ABNA0417164300","match_name_contains":null,)"
                R"("is_recurring":true,"recurrence_interval":"monthly","recurring_day":1,)"
                R"("next_run_date":"2025-06-01","last_run_date":null})");
  // A save without recurrence members stores a template that does not recur, with no day set.
  EXPECT_EQ(list["items"][1]["is_recurring"], false);
  EXPECT_TRUE(list["items"][1]["recurring_day"].is_null());

  const json one = get_json("/api/v1/templates/get?id=" + insurance);
  // The single read gives a smaller object than the list: nothing about last use, matching or
  // recurrence.
  EXPECT_EQ(one.dump(), R"({"id":")" + insurance +
                            R"(","name":"Verzekering","description":null,"journal_id":"BANK",)" +
                            R"("lines":)" + kInsuranceLines + "}");

  // Another company sees none of them.
  EXPECT_EQ(get_json("/api/v1/templates?company_id=acme").dump(), R"({"items":[]})");
  auto other = as(boss_, "GET", "/api/v1/templates/get?company_id=acme&id=" + insurance);
  // The id exists, but under default. The answer is the same 404 as for an unknown id, and it
  // names the entity "Template", where the delete route says "BookingTemplate".
  EXPECT_EQ(other.status, 404) << other.body;
  EXPECT_NE(other.body.find(R"("error_params":{"entity":"Template","id":")" + insurance),
            std::string::npos)
      << other.body;
}

// Saving with a known id replaces the whole row within the same company. The id is unique over all
// companies, so another company cannot take it over.
TEST_F(TemplatesTest, SavingReplacesOwnTemplatesAndRefusesAnotherCompanysId) {
  start();
  const std::string id = save_ok(body("Huur", kRentLines, R"("description":"oud")"));
  // Sets last_used by hand, so that the replace below can be seen to clear it.
  exec("UPDATE booking_templates SET last_used = '2025-01-01 10:00:00' WHERE id = ?1", {id});
  save_ok(body("Huur 2025", kRentLines, R"("id":")" + id + R"(")"));
  auto row = db().query_one(
      "SELECT name, description, last_used FROM booking_templates WHERE id = ?1", {id});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->str(0), "Huur 2025");
  // The second save left the description out, and "oud" is gone: members that are absent are
  // reset, not kept from the old row.
  EXPECT_TRUE((*row)->is_null(1));
  EXPECT_TRUE((*row)->is_null(2));

  // The same id under another company: 409, and the template stays as it is.
  auto clash = as(boss_, "POST", "/api/v1/templates",
                  body("Kaping", kCleanerLines, R"("id":")" + id + R"(")", "acme"));
  EXPECT_EQ(clash.status, 409) << clash.body;
  EXPECT_NE(clash.body.find(R"("error_key":"error.already_exists")"), std::string::npos);
  // The name and company in the condition show that the refused save changed neither of them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates WHERE id = ?1 AND company_id = "
                  "'default' AND name = 'Huur 2025'",
                  {id}),
            1);

  // A company that does not exist holds no one's booking key: nothing is written.
  auto ghost = as(boss_, "POST", "/api/v1/templates", body("X", "[]", "", "ghost"));
  EXPECT_EQ(ghost.status, 400) << ghost.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates WHERE company_id = 'ghost'"), 0);
}

// Separates two kinds of refusal: a well-formed body with an unusable run date, and a body of the
// wrong shape.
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
  // The limit is inclusive: 2024-06-01 is exactly one year back and passes, 2024-05-31 is a day
  // further and fails. Future dates pass. The text must be a real, zero-padded date with nothing
  // after it, and an empty string is refused rather than read as "no date".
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
  // One row for each of the three accepted dates; the six refused saves left nothing behind.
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
  // Text that is JSON but has a wrong type or a missing member gives 422, and text that is no JSON
  // gives 400. So a numeric amount 12.5 is a shape error, as amounts must be strings, and
  // is_recurring must be a real boolean, not 1.
  for (const Shape& s : shapes) {
    auto r = as(boss_, "POST", "/api/v1/templates", s.text);
    EXPECT_EQ(r.status, s.status) << s.text << ": " << r.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates"), 3);
}

// The look-up for a relation returns at most five templates, the last used first, and copes with
// stored lines that are not an array or not JSON at all.
TEST_F(TemplatesTest, TemplatesOfARelation) {
  for (int i = 0; i < 6; ++i) {
    // Six unused templates, together with "recent" below, make seven for this relation in default,
    // which is more than one answer holds.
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
  // "recent" was inserted last, yet comes first because it alone has a last_used value. Its stored
  // {} is passed on as it is.
  EXPECT_EQ(items[0].dump(), R"({"id":"recent","name":"Huur","journal_id":"BANK","lines":{}})");
  for (const json& s : items) EXPECT_NE(s["id"], "elders");
  // Without the parameter the look-up uses an empty relation id. That finds the row stored with ''
  // and not those whose relation is NULL.
  const json no_relation = get_json("/api/v1/templates/for-relation")["items"];
  ASSERT_EQ(no_relation.size(), 1U);
  EXPECT_EQ(no_relation[0]["id"], "empty");
  // A repeated relation_id is accepted here, whereas a repeated id on the delete route is refused
  // with 400.
  EXPECT_EQ(get_json("/api/v1/templates/for-relation?relation_id=x&relation_id=nobody").dump(),
            R"({"items":[]})");
  // Lines cut off in the middle become null in the answer, so one damaged template does not make
  // the whole look-up fail.
  EXPECT_EQ(get_json("/api/v1/templates/for-relation?relation_id=kapot&x=1").dump(),
            R"({"items":[{"id":"kapot","name":"Kapot","journal_id":"BANK","lines":null}]})");
}

// Matching tries the IBAN first and the name second. The seeded rows include an empty name
// pattern, lines that are not JSON and another company's template, each of which must leave the
// other look-ups alone.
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
  // The IBAN belongs to "rent" and the name would fit "cleaner"; the IBAN decides.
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
  // An IBAN must match exactly, so lower case or spaces find nothing. For names, the stored text
  // must occur within the given name, ignoring case even for É: "CAFÉ DE MOLEN" fits "Café de
  // Molen 1234 Utrecht", but "Schoon" is shorter than the stored "Schoonmaakbedrijf" and does not
  // fit. The empty pattern of "blank" must match no name, although an empty text occurs in every
  // text.
  for (const Case& c : cases) {
    const json j = match(c.query);
    if (!c.match) {
      // Finding nothing is a normal 200 answer with both members null, not a 404.
      EXPECT_EQ(j.dump(), R"({"match":null,"template":null})") << c.query;
      continue;
    }
    EXPECT_EQ(j["match"], c.match) << c.query << ": " << j.dump();
    EXPECT_EQ(j["template"]["id"], c.id) << c.query << ": " << j.dump();
  }
  const json cafe = match("?name=caf%C3%A9+de+molen");
  // The template is still found by name although its stored lines are not JSON; only the lines are
  // answered as null.
  EXPECT_TRUE(cafe["template"]["lines"].is_null()) << cafe.dump();
  EXPECT_TRUE(cafe["template"]["relation_id"].is_null()) << cafe.dump();
}

TEST_F(TemplatesTest, DeleteRemovesOnlyTheCompanysOwnTemplate) {
  start();
  const std::string id = save_ok(body("Huur", kRentLines));
  // The admin has access to acme, so this 404 comes from the template belonging to another company
  // and not from missing rights.
  auto elsewhere = as(boss_, "DELETE", "/api/v1/templates/delete?company_id=acme&id=" + id);
  EXPECT_EQ(elsewhere.status, 404) << elsewhere.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates WHERE id = ?1", {id}), 1);

  auto gone = as(boss_, "DELETE", "/api/v1/templates/delete?id=" + id);
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"status":"deleted"})");
  auto again = as(boss_, "DELETE", "/api/v1/templates/delete?id=" + id);
  // Deleting twice is not silently accepted: the second call finds no row and says so, with the id
  // in the error parameters.
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_NE(again.body.find(R"("error_params":{"entity":"BookingTemplate","id":")" + id + "\"}"),
            std::string::npos)
      << again.body;
  auto none = as(boss_, "DELETE", "/api/v1/templates/delete");
  // A missing id is treated as an empty one, so it ends in "not found" with id "" rather than a
  // complaint about the request.
  EXPECT_EQ(none.status, 404) << none.body;
  EXPECT_NE(none.body.find(R"("id":"")"), std::string::npos) << none.body;
  auto twice = as(boss_, "DELETE", "/api/v1/templates/delete?id=a&id=b");
  EXPECT_EQ(twice.status, 400) << twice.body;
}

// Two checks are kept apart. A missing permission inside the user's own company gives 400 with
// error_key, while a company the user has no access to gives 403 with error.
TEST_F(TemplatesTest, ChangesNeedTheBookingKeyAndEveryRouteTheCompany) {
  start();
  // Saved by the bookkeeper, not the admin, which shows that this role is enough to change
  // templates.
  const std::string id = save_ok(body("Huur", kRentLines), boekhouder_);
  // A client-portal user may read but not change templates.
  EXPECT_EQ(get_json("/api/v1/templates", klant_)["items"].size(), 1U);
  auto save = as(klant_, "POST", "/api/v1/templates", body("Huur", kRentLines));
  EXPECT_EQ(save.status, 400) << save.body;
  EXPECT_NE(save.body.find(R"("error_key":"error.permission_denied")"), std::string::npos);
  auto del = as(klant_, "DELETE", "/api/v1/templates/delete?id=" + id);
  EXPECT_EQ(del.status, 400) << del.body;
  EXPECT_NE(del.body.find(R"("error_key":"error.permission_denied")"), std::string::npos);
  // The refused save added no second row and the refused delete did not remove the first one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates"), 1);

  // A company named in the body is checked as one named in the query.
  auto foreign = as(boekhouder_, "POST", "/api/v1/templates", body("Huur", kRentLines, "", "acme"));
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_NE(foreign.body.find(R"("error":"error.access_denied.company")"), std::string::npos)
      << foreign.body;
  // Reading another company is refused on these routes as well, whatever the rest of the query
  // asks for.
  for (const char* target :
       {"/api/v1/templates?company_id=acme", "/api/v1/templates/for-match?company_id=acme&name=x",
        "/api/v1/templates/for-relation?company_id=acme"}) {
    EXPECT_EQ(as(boekhouder_, "GET", target).status, 403) << target;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates"), 1);
}

// Booking one template by hand uses today's date and leaves its schedule alone, so the regular run
// on the next run date still takes place.
TEST_F(TemplatesTest, RunOneBooksTheTemplateTodayInTheCompanysFiscalPeriod) {
  // The fiscal year starts in April: 2025-06-01 lies in year 2025, period 3.
  put_setting("default", "fiscal_year_start_month", "4");
  start();
  const std::string rent = save_ok(body(
      "Huur", kRentLines, R"("is_recurring":true,"next_run_date":"2025-07-01","recurring_day":1)"));
  auto r = as(boss_, "POST", "/api/v1/templates/run-one", R"({"id":")" + rent + R"("})");
  // ASSERT rather than EXPECT, because the parse on the next line throws on text that is not JSON.
  ASSERT_EQ(r.status, 200) << r.body;
  const json answer = json::parse(r.body);
  EXPECT_EQ(answer["status"], "created");
  const std::int64_t id = answer["transaction_id"].get<std::int64_t>();
  auto t = db().query_one(
      "SELECT description, date, fiscal_year, period_number, journal_id, is_posted "
      "FROM transactions WHERE company_id = 'default' AND id = ?1",
      {id});
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->str(0), "Vaste boeking — " + rent);
  EXPECT_EQ((*t)->str(1), "2025-06-01");
  EXPECT_EQ((*t)->int64(2), 2025);
  EXPECT_EQ((*t)->int64(3), 3);
  EXPECT_EQ((*t)->str(4), "BANK");
  // No approval rule is set up in this test, so the transaction is posted at once.
  EXPECT_EQ((*t)->int64(5), 1);
  auto lines = db().query(
      "SELECT line_nr, account_id, amount, debit_credit, relation_id, effective_date "
      "FROM transaction_lines WHERE transaction_id = ?1 ORDER BY line_nr",
      {id});
  ASSERT_TRUE(lines);
  // One transaction line per template line, in template order; amounts, sides and relations are
  // carried over and a null relation stays null.
  ASSERT_EQ(lines->size(), 3U);
  EXPECT_EQ((*lines)[0].str(1), "4300");
  EXPECT_EQ((*lines)[0].str(2), "1000.00");
  EXPECT_EQ((*lines)[0].str(4), "verhuurder");
  EXPECT_EQ((*lines)[1].str(1), "1520");
  EXPECT_TRUE((*lines)[1].is_null(4));
  EXPECT_EQ((*lines)[2].str(2), "1210.00");
  EXPECT_EQ((*lines)[2].str(3), "Credit");
  EXPECT_EQ((*lines)[2].str(5), "2025-06-01");
  // The schedule stays; the template is marked used.
  EXPECT_EQ(column("SELECT next_run_date FROM booking_templates WHERE id = ?1", {rent}),
            "2025-07-01");
  EXPECT_EQ(column("SELECT last_run_date FROM booking_templates WHERE id = ?1", {rent}), "<null>");
  // Only last_used changes, to the clock's date and time. last_run_date belongs to the recurring
  // run and stays empty here.
  EXPECT_EQ(column("SELECT last_used FROM booking_templates WHERE id = ?1", {rent}),
            "2025-06-01 12:00:00");

  // Another company's template is not found; nothing is booked.
  auto other = as(boss_, "POST", "/api/v1/templates/run-one",
                  R"({"company_id":"acme","id":")" + rent + R"("})");
  EXPECT_EQ(other.status, 404) << other.body;
  // The id is required: both an empty object and an array with a single value are refused as a
  // wrong shape.
  EXPECT_EQ(as(boss_, "POST", "/api/v1/templates/run-one", "{}").status, 422);
  EXPECT_EQ(as(boss_, "POST", "/api/v1/templates/run-one", R"(["x"])").status, 422);
  // Still the one transaction from the first call; none of the three refused calls booked
  // anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 1);
}

TEST_F(TemplatesTest, ABookingFromATemplatePassesTheApprovalRules) {
  // A hard rule on the bank journal: the rent booked from its template waits
  // for a decision like any other booking, with the poster as requester.
  tallvane::approvals::install_approval_engine();
  exec("INSERT INTO groups (id, company_id, name) VALUES ('g-appr', 'default', 'Goedkeurders')");
  exec(
      "INSERT INTO approval_rules (id, company_id, name, trigger_json, approver_group_id, mode) "
      "VALUES ('aprule_bank', 'default', 'Bank', '{\"type\":\"journal\",\"journal_id\":\"BANK\"}', "
      "'g-appr', 'hard')");
  start();
  const std::string rent = save_ok(body("Huur", kRentLines, ""));
  auto r = as(boss_, "POST", "/api/v1/templates/run-one", R"({"id":")" + rent + R"("})");
  // The matcher is process-wide and would apply to later tests too. It is removed before the first
  // ASSERT, since a failing ASSERT leaves the test at once and would skip this line.
  journal::set_transaction_rule_matcher(nullptr);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::int64_t id = json::parse(r.body)["transaction_id"].get<std::int64_t>();
  // The count helper reads the column itself here: the transaction exists, with is_posted 0,
  // although the route answered 200.
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE company_id = 'default' AND id = " +
                  std::to_string(id)),
            0);
  EXPECT_EQ(column("SELECT requested_by FROM approval_requests WHERE rule_id = 'aprule_bank' "
                   "AND transaction_id = ?1",
                   {id}),
            "boss");
}

// A stored template can be unfit to book, because its lines are only tested in full when it is
// used. Each reason has its own status and text, and none may leave a transaction behind.
TEST_F(TemplatesTest, ATemplateThatCannotBeBookedBooksNothing) {
  exec(
      "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, "
      "start_date, end_date, status) VALUES ('acme', 2025, 6, 'Jun', '2025-06-01', "
      "'2025-06-30', 'Closed')");
  struct Case {
    std::string lines;
    int status;
    std::string error;  // part of the answer
  } cases[] = {
      {"[]", 400, "Transaction must have at least one line"},
      {R"([{"account_id":"4300","description":"d","amount":"1","debit_credit":"debit"}])", 400,
       "invalid debit_credit 'debit' in template t"},
      {R"([{"account_id":"4300","description":"d","amount":"","debit_credit":"Debit"}])", 400,
       "invalid amount in template t: "},
      {R"([{"account_id":"4300","description":"d","amount":"1,00","debit_credit":"Debit"}])", 400,
       "invalid amount in template t: "},
      {R"([{"account_id":"4300","description":"d","amount":12.5,"debit_credit":"Debit"}])", 500,
       "error.storage"},
      {R"([{"account_id":"4300","description":"d","amount":"100","debit_credit":"Debit"},)"
       R"({"account_id":"1100","description":"d","amount":"90","debit_credit":"Credit"}])",
       400, "error.not_balanced"},
      {R"([{"account_id":"4300","description":"d","amount":"-5","debit_credit":"Debit"},)"
       R"({"account_id":"1100","description":"d","debit_credit":"Credit"}])",
       400, "negative amount"},
  };
  start();
  // A wrong value inside readable lines gives 400: the side is case-sensitive, and an empty amount
  // or a decimal comma is no amount. A numeric 12.5 makes the stored lines themselves unreadable
  // and gives 500. In the last case -5 against 0 is also out of balance, but the negative amount
  // is what gets reported.
  for (const Case& c : cases) {
    // Every case reuses the id 't', so the row of the previous one has to go first.
    exec("DELETE FROM booking_templates");
    exec(
        "INSERT INTO booking_templates (id, company_id, name, journal_id, lines) "
        "VALUES ('t', 'default', 't', 'BANK', ?1)",
        {c.lines});
    auto r = as(boss_, "POST", "/api/v1/templates/run-one", R"({"id":"t"})");
    EXPECT_EQ(r.status, c.status) << c.lines << ": " << r.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << c.lines << ": " << r.body;
  }
  // Amounts absent or null book 0; a closed period refuses the date.
  exec(
      "INSERT INTO booking_templates (id, company_id, name, journal_id, lines) VALUES "
      "('nul', 'default', 'n', 'BANK', ?1), ('dicht', 'acme', 'd', 'BANK', ?2)",
      {std::string(R"([{"account_id":"4300","description":"d","amount":null,)"
                   R"("debit_credit":"Debit"},["1100","d",null,"Credit",null]])"),
       std::string(kCleanerLines)});
  // Zero against zero balances, so this template does book, with two lines of amount '0'.
  EXPECT_EQ(as(boss_, "POST", "/api/v1/templates/run-one", R"({"id":"nul"})").status, 200);
  auto closed =
      as(boss_, "POST", "/api/v1/templates/run-one", R"({"company_id":"acme","id":"dicht"})");
  // June 2025 is closed for acme and the clock stands at 2025-06-01. The refusal is 403, unlike
  // the 400 for bad lines.
  EXPECT_EQ(closed.status, 403) << closed.body;
  EXPECT_NE(closed.body.find("error.period_closed"), std::string::npos) << closed.body;
  // The only transaction is that of "nul"; the seven failing templates and the closed period added
  // none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE amount = '0'"), 2);
}

// One run books every date that has passed, each under its own date, up to and including today in
// local time.
TEST_F(TemplatesTest, RunRecurringCatchesUpEveryRunDateOnTheLocalDate) {
  // 22:30 UTC on the 14th is already the 15th at +02:00: today is 2024-04-15.
  set_now("2024-04-14T22:30:00+00:00", 2);
  // Day 31 is cut to the length of each month without being lost: 31 January, 29 February (a leap
  // year), 31 March, then 30 April as the next date.
  recurring_row("huur", kRentLines, "monthly", "2024-01-31", 31);
  recurring_row("schoonmaak", kCleanerLines, "weekly", "2024-03-27");
  // Due on the 16th, one day after the local today, so it must stay unbooked.
  recurring_row("verzekering", kInsuranceLines, "quarterly", "2024-04-16", 16);
  recurring_row("stil", kInsuranceLines, "monthly", "2024-01-01");
  exec("UPDATE booking_templates SET is_recurring = 0 WHERE id = 'stil'");
  start();

  auto r = run_recurring();
  ASSERT_EQ(r.status, 200) << r.body;
  const json answer = json::parse(r.body);
  EXPECT_EQ(answer["status"], "ok");
  // Only templates with something due get an item, so "verzekering" and "stil" are absent from the
  // answer.
  ASSERT_EQ(answer["count"], 2) << r.body;
  const json& rent = answer["items"][0];
  EXPECT_EQ(rent["template_id"], "huur");
  EXPECT_EQ(rent["created_transaction_ids"].size(), 3U);
  EXPECT_EQ(rent["next_run_date"], "2024-04-30");
  EXPECT_EQ(booked_dates("huur"),
            (std::vector<std::string>{"2024-01-31", "2024-02-29", "2024-03-31"}));
  // last_run_date holds the day of the run, not the last date booked, which was 31 March.
  EXPECT_EQ(column("SELECT last_run_date FROM booking_templates WHERE id = 'huur'"), "2024-04-15");
  EXPECT_EQ(booked_dates("schoonmaak"),
            (std::vector<std::string>{"2024-03-27", "2024-04-03", "2024-04-10"}));
  // From 27 March in steps of seven days: 3, 10 and then 17 April, the first date after today.
  EXPECT_EQ(answer["items"][1]["next_run_date"], "2024-04-17");
  EXPECT_TRUE(booked_dates("verzekering").empty());
  EXPECT_TRUE(booked_dates("stil").empty());

  // A second run on the same day books nothing.
  auto again = run_recurring(R"(["default"])");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, R"({"status":"ok","count":0,"items":[]})");
  // Three for the rent and three for the cleaner, all from the first run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 6);
}

// Dates are booked in order and the first refusal stops that template. The next run date stays on
// the refused date, so a later run takes up exactly there.
TEST_F(TemplatesTest, AClosedMonthStopsTheCatchUpUntilItIsOpenedAgain) {
  set_now("2024-04-15T10:00:00+00:00");
  open_periods(2024);
  exec(
      "UPDATE fiscal_periods SET status = 'Closed' WHERE fiscal_year = 2024 AND period_number = 2");
  recurring_row("huur", kRentLines, "monthly", "2024-01-31", 31);
  start();

  auto r = run_recurring();
  // A failed run is not undone: the answer is 403, yet its items still report what was booked
  // before the failure, here January.
  EXPECT_EQ(r.status, 403) << r.body;
  const json failed = json::parse(r.body);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error_key"], "error.period_closed");
  EXPECT_EQ(failed["template_id"], "huur");
  ASSERT_EQ(failed["items"].size(), 1U) << r.body;
  EXPECT_EQ(failed["items"][0]["created_transaction_ids"].size(), 1U);
  // Points at the refused date itself. Moving on to March would leave February unbooked for good.
  EXPECT_EQ(failed["items"][0]["next_run_date"], "2024-02-29");
  EXPECT_EQ(booked_dates("huur"), (std::vector<std::string>{"2024-01-31"}));
  EXPECT_EQ(column("SELECT next_run_date FROM booking_templates WHERE id = 'huur'"), "2024-02-29");

  // Still closed: nothing more, January not again.
  EXPECT_EQ(run_recurring().status, 403);
  EXPECT_EQ(booked_dates("huur"), (std::vector<std::string>{"2024-01-31"}));

  exec("UPDATE fiscal_periods SET status = 'Open' WHERE fiscal_year = 2024 AND period_number = 2");
  // February and March follow in one run, and January is not repeated because the schedule had
  // already passed it.
  auto reopened = run_recurring();
  EXPECT_EQ(reopened.status, 200) << reopened.body;
  EXPECT_EQ(booked_dates("huur"),
            (std::vector<std::string>{"2024-01-31", "2024-02-29", "2024-03-31"}));
}

// A failure stays within its own template. The run goes on with the rest, collects each failure
// and leaves the schedule of the failed ones as it was.
TEST_F(TemplatesTest, ABrokenTemplateDoesNotHoldUpTheOthers) {
  set_now("2024-04-15T10:00:00+00:00");
  recurring_row("a-kapot", R"([{"account_id":"4300","amount":12}])", "monthly", "2024-04-01");
  recurring_row("b-huur", kRentLines, "monthly", "2024-04-01", 1);
  recurring_row("c-datum", kRentLines, "monthly", "2024-4-1");
  // A date that has the right form but does not exist; the save route would refuse it, so it is
  // put in by SQL.
  exec("UPDATE booking_templates SET next_run_date = '2024-02-30' WHERE id = 'c-datum'");
  recurring_row("elders", kCleanerLines, "weekly", "2024-04-15", std::nullopt, "acme");
  start();

  auto r = run_recurring();
  EXPECT_EQ(r.status, 500) << r.body;
  const json failed = json::parse(r.body);
  // The top level of the answer describes the first failure, and the failed list holds both.
  EXPECT_EQ(failed["template_id"], "a-kapot");
  ASSERT_EQ(failed["failed"].size(), 2U) << r.body;
  EXPECT_EQ(failed["failed"][1]["template_id"], "c-datum");
  // The count includes the two failed templates, so "b-huur" is the second item, between them.
  EXPECT_EQ(failed["count"], 3);
  EXPECT_EQ(failed["items"][1]["created_transaction_ids"].size(), 1U);
  EXPECT_EQ(booked_dates("b-huur"), (std::vector<std::string>{"2024-04-01"}));
  EXPECT_EQ(column("SELECT next_run_date FROM booking_templates WHERE id = 'a-kapot'"),
            "2024-04-01");
  EXPECT_EQ(column("SELECT next_run_date FROM booking_templates WHERE id = 'c-datum'"),
            "2024-02-30");

  // The sweep logs each broken template with its reason and books the other
  // companies.
  tallvane::testing::LogCapture log("info");
  // The sweep takes no session or company. It goes through the companies itself, so acme's
  // template, which the request above did not touch, is now booked.
  booking_templates::book_due_recurring_templates(*pool_, clock_);
  EXPECT_EQ(log.lines("Recurring template a-kapot of company default could not be booked: "
                      "Storage(\"template lines invalid: ")
                .size(),
            1U)
      << log.text();
  EXPECT_EQ(log.lines("Recurring template c-datum of company default could not be booked: "
                      "Storage(\"bad next_run_date: 2024-02-30")
                .size(),
            1U)
      << log.text();
  EXPECT_EQ(log.lines("Recurring sweep: 1 template(s) processed for company acme").size(), 1U);
  EXPECT_EQ(booked_dates("elders").size(), 1U);
  // Still one: the sweep found its next run date already moved past today.
  EXPECT_EQ(booked_dates("b-huur").size(), 1U);
  EXPECT_TRUE(booked_dates("a-kapot").empty());
}

// The option limits the dates booked per template in one pass, so a long backlog is spread over
// several passes without losing or repeating a date. The run is called on the pool directly, and
// no server is started.
TEST_F(TemplatesTest, APassBooksAFixedNumberOfRunDatesPerTemplate) {
  set_now("2024-04-15T10:00:00+00:00");
  // 26 February plus seven weeks is 15 April, which is today and counts as due.
  recurring_row("schoonmaak", kCleanerLines, "weekly", "2024-02-26");  // 8 dates due
  const booking_templates::RecurringOptions two{2};
  auto first = booking_templates::run_recurring_for_company(*pool_, "default", clock_, two);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->items.size(), 1U);
  EXPECT_EQ(first->items[0].created_transaction_ids.size(), 2U);
  // The pass booked 26 February and 4 March and left the schedule on the third date.
  EXPECT_EQ(first->items[0].next_run_date, "2024-03-11");
  // Six passes in all. Four are enough for eight dates at two a pass, and the last two must
  // succeed without booking anything.
  for (int pass = 0; pass < 5; ++pass) {
    ASSERT_TRUE(booking_templates::run_recurring_for_company(*pool_, "default", clock_, two));
  }
  EXPECT_EQ(booked_dates("schoonmaak"),
            (std::vector<std::string>{"2024-02-26", "2024-03-04", "2024-03-11", "2024-03-18",
                                      "2024-03-25", "2024-04-01", "2024-04-08", "2024-04-15"}));
}

// Requests, sweeps on the same pool and sweeps on a second pool all compete for the same due
// dates. However they interleave, each date must be booked once and the schedules must end past
// today.
TEST_F(TemplatesTest, RacingRunsBookEachRunDateOnce) {
  set_now("2024-04-15T10:00:00+00:00");
  recurring_row("huur", kRentLines, "monthly", "2024-01-31", 31);
  recurring_row("schoonmaak", kCleanerLines, "weekly", "2024-01-01");
  recurring_row("verzekering", kInsuranceLines, "quarterly", "2023-07-15", 15);
  start();
  // A second server on the same database file: a pool of its own.
  storage::PoolOptions other_options;
  other_options.path = pool_->path();
  auto other = storage::Pool::open(other_options);
  ASSERT_TRUE(other) << other.error().display();

  // Holds the threads back until all nine exist, so that the runs overlap instead of finishing one
  // by one.
  std::atomic<bool> go{false};
  std::vector<std::thread> runners;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    runners.emplace_back([&] {
      while (!go) std::this_thread::yield();
      // A request must answer 200 even when another runner has already taken some or all of its
      // dates.
      if (run_recurring().status == 200) ++answered;
    });
    runners.emplace_back([&] {
      while (!go) std::this_thread::yield();
      booking_templates::book_due_recurring_templates(*pool_, clock_);
    });
    // Takes its own copy of the second pool's handle; everything else is captured by reference.
    runners.emplace_back([&, pool = *other] {
      while (!go) std::this_thread::yield();
      booking_templates::book_due_recurring_templates(*pool, clock_);
    });
  }
  go = true;
  // The threads use local variables of this test, and the checks below need the final state, so
  // all of them must have ended first.
  for (std::thread& t : runners) t.join();
  EXPECT_EQ(answered, 3);

  EXPECT_EQ(booked_dates("huur"),
            (std::vector<std::string>{"2024-01-31", "2024-02-29", "2024-03-31"}));
  // 1 January to 15 April 2024 is 105 days, or 15 weeks, which makes 16 dates with both ends
  // included.
  EXPECT_EQ(booked_dates("schoonmaak").size(), 16U);
  // Catches doubles over all templates: if one date were booked twice for a template, there would
  // be fewer distinct pairs than transactions.
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT DISTINCT description, date FROM transactions)"),
            count("SELECT COUNT(*) FROM transactions"));
  EXPECT_EQ(booked_dates("verzekering"),
            (std::vector<std::string>{"2023-07-15", "2023-10-15", "2024-01-15", "2024-04-15"}));
  EXPECT_EQ(column("SELECT next_run_date FROM booking_templates WHERE id = 'schoonmaak'"),
            "2024-04-22");
}

// The server remembers the last booked run date apart from the schedule. A save that would set the
// schedule back onto that date is refused, and the run itself keeps a second guard.
TEST_F(TemplatesTest, AStaleSaveDoesNotBookARunDateTwice) {
  set_now("2024-04-15T10:00:00+00:00");
  start();
  // Ends in a comma, so that a next_run_date member can be appended directly.
  const std::string schedule =
      R"("is_recurring":true,"recurrence_interval":"monthly","recurring_day":15,)";
  const std::string id =
      save_ok(body("Huur", kRentLines, schedule + R"("next_run_date":"2024-04-15")"));
  // Books 15 April and moves the schedule to 15 May, which the edit screen below does not know.
  ASSERT_EQ(run_recurring().status, 200);
  ASSERT_EQ(booked_dates(id), std::vector<std::string>{"2024-04-15"});

  // The edit screen was opened before the run: its save carries 2024-04-15.
  const std::string stale =
      body("Huur kantoor", kRentLines,
           R"("id":")" + id + R"(",)" + schedule + R"("next_run_date":"2024-04-15")");
  auto refused = as(boss_, "POST", "/api/v1/templates", stale);
  ASSERT_EQ(refused.status, 400) << refused.body;
  const json error = json::parse(refused.body);
  // The error gives the last booked date, from which a caller can tell why this date is no longer
  // accepted.
  EXPECT_EQ(error["error_key"], "error.template.next_run_date_booked");
  EXPECT_EQ(error["error_params"]["last_booked_run_date"], "2024-04-15");
  EXPECT_EQ(run_recurring().status, 200);
  // The refused save left the schedule on 15 May, so the second run had nothing to do.
  EXPECT_EQ(booked_dates(id), std::vector<std::string>{"2024-04-15"});

  // Saved with the date the run left, the edit goes through and the last
  // booked date outlives the replace.
  save_ok(body("Huur kantoor", kRentLines,
               R"("id":")" + id + R"(",)" + schedule + R"("next_run_date":"2024-05-15")"));
  // A replace resets last_used, as an earlier test shows, but must keep this column. Without it
  // the next check would have nothing to compare with.
  EXPECT_EQ(column("SELECT last_booked_run_date FROM booking_templates WHERE id = ?1", {id}),
            "2024-04-15");
  // Put back on the booked date by other means, the run moves past it unbooked.
  exec("UPDATE booking_templates SET next_run_date = '2024-04-15' WHERE id = ?1", {id});
  EXPECT_EQ(run_recurring().status, 200);
  EXPECT_EQ(booked_dates(id), std::vector<std::string>{"2024-04-15"});
  EXPECT_EQ(column("SELECT next_run_date FROM booking_templates WHERE id = ?1", {id}),
            "2024-05-15");
}

// Both run routes take the company from the body and check access to it first for the bookkeeper's
// foreign request, then nothing is booked for either company until a permitted call is made.
TEST_F(TemplatesTest, RunningTemplatesNeedsTheBookingKeyInTheBodysCompany) {
  set_now("2024-04-15T10:00:00+00:00");
  recurring_row("huur", kRentLines, "monthly", "2024-04-01", 1);
  recurring_row("elders", kRentLines, "monthly", "2024-04-01", 1, "acme");
  start();
  for (const char* path : {"/api/v1/templates/run-recurring", "/api/v1/templates/run-one"}) {
    // The same body serves both paths: run-one needs the id, and run-recurring has no use for it.
    // The user can reach the company but may not book, hence 400.
    auto r = as(klant_, "POST", path, R"({"id":"huur"})");
    EXPECT_EQ(r.status, 400) << path << ": " << r.body;
    EXPECT_NE(r.body.find(R"("error_key":"error.permission_denied")"), std::string::npos);
    auto foreign = as(boekhouder_, "POST", path, R"({"company_id":"acme","id":"elders"})");
    EXPECT_EQ(foreign.status, 403) << path << ": " << foreign.body;
    EXPECT_NE(foreign.body.find(R"("error":"error.access_denied.company")"), std::string::npos)
        << foreign.body;
  }
  // Checked before the permitted run below, so any transaction found here would come from a
  // refused request.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
  EXPECT_EQ(run_recurring("{}", boekhouder_).status, 200);
  EXPECT_EQ(booked_dates("huur").size(), 1U);
  // The bookkeeper's run covers default only, although acme has a template due on the same date.
  EXPECT_TRUE(booked_dates("elders").empty());
}

// A run date that is due today is part of the forecast until it is booked, and part of the bank
// balance afterwards. Booking it must move the amount from one to the other, not count it twice.
TEST_F(TemplatesTest, TheForecastCountsABookedRunOnce) {
  // Just after local midnight (+02:00) the rent of the new day is due.
  set_now("2025-06-01T22:30:00+00:00", 2);
  recurring_row("huur", kRentLines, "monthly", "2025-06-02", 2);
  start();
  auto forecast = [&] {
    auto r = as(boss_, "GET", "/api/v1/reports/liquidity-forecast?weeks=8");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  };
  const json before = forecast();
  EXPECT_EQ(before["as_of"], "2025-06-02");
  ASSERT_EQ(run_recurring().status, 200);
  EXPECT_EQ(booked_dates("huur"), (std::vector<std::string>{"2025-06-02"}));
  const json after = forecast();
  // The balance at the end of the eight weeks must not change. If the booked rent were also still
  // forecast, it would be 1210.00 lower.
  EXPECT_EQ(after["items"].back()["balance"], before["items"].back()["balance"]) << after.dump();
  // There are no other bookings, so the starting balance is just the rent credited to the bank: 0
  // minus 1210.00.
  EXPECT_EQ(after["starting_balance"], "-1210.00") << after.dump();
}

}  // namespace
}  // namespace tallvane::api::testing
