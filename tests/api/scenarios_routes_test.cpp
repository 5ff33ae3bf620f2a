// The what-if scenario routes through the real server: a scenario of a
// company is made, listed, compared and deleted by an installation
// administrator; the keys each route needs and the company it is judged in.
#include <gtest/gtest.h>

#include <chrono>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "storage/periods_repo.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

const std::string kScenarios = "/api/v1/scenarios";

class ScenarioApiTest : public ApiTest {
 protected:
  void SetUp() override {
    // A writer that gets no turn waits out its whole bound (twice in the
    // busy case): two seconds show the same refusal as five.
    write_wait_ = std::chrono::seconds(2);
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("acme");
    add_company("beta");
    add_user("root", {{"default", "Admin"}}, {"default"});
    add_user("boss", {{"acme", "Admin"}}, {"acme"});
    add_user("reader", {{"acme", "Klant"}}, {"acme"});
    add_user("other", {{"beta", "Admin"}}, {"beta"});
    root_ = add_session("root");
    boss_ = add_session("boss");
    reader_ = add_session("reader");
    other_ = add_session("other");
    key_ = add_api_key("root", "acme");
    exec(
        "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('acme', '11000', 'Bank', 'Balance'), ('acme', '80000', 'Omzet', 'ProfitLoss')");
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) VALUES ('acme', 1, 'MEMO', 'Verkoop', 3, 2025, '2025-03-10')");
    exec(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit) VALUES "
        "('acme', 1, 1, '11000', '2025-03-10', 'a', '121.00', 'Debit'), "
        "('acme', 1, 2, '80000', '2025-03-10', 'b', '121.00', 'Credit')");
    put_setting("acme", "email_on_period_close", "true");
    start();
  }

  std::string root_, boss_, reader_, other_, key_;
};

TEST_F(ScenarioApiTest, AnAdministratorMakesListsComparesAndDeletesAScenario) {
  auto made = as(root_, "POST", kScenarios,
                 R"({"company_id":"acme","label":" Lening 2025 ","note":" met rente "})");
  ASSERT_EQ(made.status, 200) << made.body;
  const json j = json::parse(made.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "scenario_id", "name", "parent_company_id",
                                            "label", "rows_copied"}));
  const std::string id = j["scenario_id"];
  EXPECT_TRUE(id.starts_with("acme__scn_")) << id;
  EXPECT_EQ(j["label"], "Lening 2025");
  EXPECT_EQ(j["rows_copied"]["transaction_lines"], 2);
  EXPECT_FALSE(j["rows_copied"].contains("documents")) << "never copied, never listed";
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = ?1 AND scenario_created_by = "
                  "'root' AND scenario_note = ' met rente '",
                  {id}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies WHERE company_id = ?1", {id}), 0)
      << "scenarios serve administrators; no user is linked";
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = ?1 AND key = "
                  "'email_on_period_close'",
                  {id}),
            0);

  auto listed = as(reader_, "GET", kScenarios + "?company_id=acme&parent_company_id=acme");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json list = json::parse(listed.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["created_by_name"], "User root");

  exec("UPDATE transaction_lines SET amount = '100.00' WHERE company_id = ?1 AND line_nr = 2",
       {id});
  auto compared = as(reader_, "GET", kScenarios + "/" + id + "/compare?company_id=acme");
  ASSERT_EQ(compared.status, 200) << compared.body;
  const json c = json::parse(compared.body);
  EXPECT_EQ(c["parent"]["net_result"], "121.00");
  EXPECT_EQ(c["scenario"]["net_result"], "100.00");
  EXPECT_EQ(c["parent"]["transaction_count"], 1);

  auto deleted = as(root_, "DELETE", kScenarios + "/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"status":"deleted","scenario_id":")" + id + R"("})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1", {id}), 0);
  EXPECT_EQ(as(root_, "DELETE", kScenarios + "/" + id).status, 404);
  EXPECT_EQ(as(root_, "DELETE", kScenarios + "/acme").status, 400) << "not a scenario";
}

// A writer that cannot have the write turn within its wait answers a coded
// 503 with Retry-After, never a 500: whether another process holds SQLite's
// write lock or a writer of this server holds the turn.
TEST_F(ScenarioApiTest, AWriterThatGetsNoTurnAnswersBusyWithRetryAfter) {
  auto outside = storage::Connection::open(pool_->path());
  ASSERT_TRUE(outside) << outside.error().display();
  struct Holder {
    std::string name;
    storage::Connection* conn;
  };
  for (const Holder& h : {Holder{"another process", outside->get()}, Holder{"this server", &db()}}) {
    ASSERT_TRUE(h.conn->exec_script("BEGIN IMMEDIATE")) << h.name;
    auto refused = as(root_, "POST", kScenarios, R"({"company_id":"acme","label":"Vol"})");
    ASSERT_TRUE(h.conn->exec_script("ROLLBACK")) << h.name;
    EXPECT_EQ(refused.status, 503) << h.name << ": " << refused.body;
    EXPECT_EQ(json::parse(refused.body)["error_key"], "error.storage.busy") << h.name;
    EXPECT_EQ(refused.headers.get("retry-after").value_or(""), "1") << h.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE is_scenario = 1"), 0) << h.name;
  }
  auto made = as(root_, "POST", kScenarios, R"({"company_id":"acme","label":"Vol"})");
  EXPECT_EQ(made.status, 200) << made.body;
}

TEST_F(ScenarioApiTest, EachRouteIsRefusedToWhoLacksItsKeyOrCompany) {
  exec(
      "INSERT INTO companies (id, name, parent_company_id, is_scenario) "
      "VALUES ('acme__scn_x', 'Acme — x', 'acme', 1)");
  struct Case {
    std::string who;
    std::string method;
    std::string target;
    std::optional<std::string> body;
  };
  const std::string create = R"({"company_id":"acme","label":"Wat als"})";
  const std::vector<Case> cases = {
      {"boss", "POST", kScenarios, create},  // admin of acme, not of the installation
      {"reader", "POST", kScenarios, create},
      {"key", "POST", kScenarios, create},  // a key of acme acts in acme, not in default
      {"boss", "DELETE", kScenarios + "/acme__scn_x", std::nullopt},
      {"other", "GET", kScenarios + "?company_id=beta&parent_company_id=acme", std::nullopt},
      {"other", "GET", kScenarios + "/acme__scn_x/compare?company_id=beta", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string token = c.who == "boss"     ? boss_
                              : c.who == "reader" ? reader_
                              : c.who == "other"  ? other_
                                                  : std::string();
    auto r = c.who == "key" ? send(c.method, c.target, key_headers(key_), c.body)
                            : as(token, c.method, c.target, c.body);
    EXPECT_NE(r.status, 200) << c.who << " " << c.method << " " << c.target << " " << r.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE is_scenario = 1"), 1);
}

// A scenario's users are its parent's: the parent's bookkeeper books in it
// and reads its figures; a user of another company can neither read nor
// delete it, nor tell it from an id that names nothing.
TEST_F(ScenarioApiTest, TheParentsUsersWorkInTheScenarioAndNobodyElse) {
  add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
  const std::string clerk = add_session("clerk");
  exec(
      "INSERT OR REPLACE INTO journals (company_id, id, description, journal_type) "
      "VALUES ('acme', 'MEMO', 'Memoriaal', 'Memorial')");
  ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "acme", 2025));
  // The booking written by hand above took number 1.
  exec("INSERT OR REPLACE INTO sequences (company_id, name, value) VALUES ('acme', "
       "'transaction_id', 1)");
  auto made = as(root_, "POST", kScenarios, R"({"company_id":"acme","label":"Meer omzet"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = json::parse(made.body)["scenario_id"];

  const json booking = {
      {"company_id", id},
      {"id", 0},
      {"journal_id", "MEMO"},
      {"description", "Extra verkoop"},
      {"period_number", 6},
      {"fiscal_year", 2025},
      {"date", "2025-06-01"},
      {"lines",
       json::array({{{"line_nr", 1},
                     {"account_id", "11000"},
                     {"effective_date", "2025-06-01"},
                     {"description", "x"},
                     {"amount", "500.00"},
                     {"debit_credit", "Debit"}},
                    {{"line_nr", 2},
                     {"account_id", "80000"},
                     {"effective_date", "2025-06-01"},
                     {"description", "x"},
                     {"amount", "500.00"},
                     {"debit_credit", "Credit"}}})}};
  auto booked = as(clerk, "POST", "/api/v1/journals/book?company_id=" + id, booking.dump());
  ASSERT_EQ(booked.status, 200) << booked.body;
  auto pl = as(clerk, "GET", "/api/v1/reports/profit-loss?fiscal_year=2025&company_id=" + id);
  ASSERT_EQ(pl.status, 200) << pl.body;
  EXPECT_EQ(json::parse(pl.body)["net_result"], "621.00") << pl.body;
  auto parent_pl = as(clerk, "GET", "/api/v1/reports/profit-loss?fiscal_year=2025&company_id=acme");
  EXPECT_EQ(json::parse(parent_pl.body)["net_result"], "121.00") << parent_pl.body;

  // The other company's user: refused, and with the very answer an id that
  // names no company gets.
  const auto answers_of = [&](const std::string& target) {
    std::vector<std::string> out;
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/v1/reports/profit-loss?fiscal_year=2025&company_id=" + target},
             {"GET", kScenarios + "/" + target + "/compare?company_id=beta"},
             {"DELETE", kScenarios + "/" + target}}) {
      auto r = as(other_, method, path);
      EXPECT_NE(r.status, 200) << method << " " << path << ": " << r.body;
      // The refusal may echo the id the caller sent; nothing else may differ.
      std::string body = r.body;
      for (std::size_t at = body.find(target); at != std::string::npos; at = body.find(target)) {
        body.replace(at, target.size(), "<id>");
      }
      out.push_back(std::to_string(r.status) + " " + body);
    }
    return out;
  };
  EXPECT_EQ(answers_of(id), answers_of("acme__scn_19990101_000000"));
  // A user of the parent may not book in the scenario what he may not book there.
  EXPECT_NE(as(reader_, "POST", "/api/v1/journals/book?company_id=" + id, booking.dump()).status,
            200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = ?1", {id}), 1);
}

}  // namespace
}  // namespace tallvane::api::testing
