// The companies module through the real server: list visibility, creation
// with its periods, details and update, purge refusals and the two database
// downloads (snapshot file and SQL dump).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "api/routes/companies/database_download.hpp"
#include "api_fixture.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

class CompaniesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    start();
  }

  http::ClientResponse as_admin(const std::string& method, const std::string& target,
                                std::optional<std::string> body = {}) {
    return send(method, target, session_headers(admin_), std::move(body));
  }

  std::string period_dates(const std::string& company, int period) {
    auto row = db().query_one(
        "SELECT start_date || '..' || end_date FROM fiscal_periods "
        "WHERE company_id = ?1 AND fiscal_year = 2025 AND period_number = ?2",
        {company, std::int64_t{period}});
    if (!row || !*row) return "";
    return (**row).str(0);
  }

  std::string admin_;
};

TEST_F(CompaniesTest, ListShowsVisibleCompaniesRealOnesFirst) {
  add_company("alpha");
  exec("UPDATE companies SET name = 'Alpha' WHERE id = 'alpha'");
  add_company("beta");
  add_company("aap");
  exec("UPDATE companies SET name = 'Aap', is_scenario = 1 WHERE id = 'aap'");

  auto all = as_admin("GET", "/api/v1/companies");
  ASSERT_EQ(all.status, 200) << all.body;
  std::vector<std::string> ids;
  for (const auto& item : json::parse(all.body)["items"]) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "beta", "default", "aap"}));
  const json first = json::parse(all.body)["items"][2];
  EXPECT_EQ(first.dump(),
            json::parse(R"({"id":"default","name":"Mijn Administratie","created_at":")" +
                        first["created_at"].get<std::string>() +
                        R"(","parent_company_id":null,"is_scenario":false,"scenario_label":null,)"
                        R"("workflow_status":"active","workflow_status_at":null,)"
                        R"("workflow_note":null})")
                .dump());

  // A linked user sees his companies only; a user with no link sees none.
  add_user("clerk", {}, {"beta", "gone"});
  auto linked = send("GET", "/api/v1/companies", session_headers(add_session("clerk")));
  ASSERT_EQ(linked.status, 200) << linked.body;
  ASSERT_EQ(json::parse(linked.body)["items"].size(), 1U);
  EXPECT_EQ(json::parse(linked.body)["items"][0]["id"], "beta");
}

TEST_F(CompaniesTest, CreatesCompanyWithTheCurrentYearsPeriods) {
  struct Case {
    std::string start_month;
    std::string period1;
    std::string period10;
  } cases[] = {
      {"1", "2025-01-01..2025-01-31", "2025-10-01..2025-10-31"},
      {"4", "2025-04-01..2025-04-30", "2026-01-01..2026-01-31"},
  };
  int n = 0;
  for (const Case& c : cases) {
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) "
         "VALUES ('default', 'fiscal_year_start_month', ?1)",
         {c.start_month});
    const std::string id = "acme" + std::to_string(++n);
    auto r = as_admin("POST", "/api/v1/companies",
                      R"({"id":"  )" + id + R"( ","name":"Acme BV"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"created","id":")" + id + R"("})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 "
                    "AND fiscal_year = 2025 AND status = 'Open'",
                    {id}),
              12);
    EXPECT_EQ(period_dates(id, 1), c.period1) << c.start_month;
    EXPECT_EQ(period_dates(id, 10), c.period10) << c.start_month;
  }
}

TEST_F(CompaniesTest, CreationRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string key;
  } cases[] = {
      {R"({"id":"   ","name":"X"})", 400, "error.company.id_name_required"},
      {R"({"id":"x","name":" "})", 400, "error.company.id_name_required"},
      {R"({"id":" SyStem ","name":"X"})", 400, "error.company.reserved_system"},
      {R"({"id":"default","name":"X"})", 400, "error.company.exists"},
  };
  for (const Case& c : cases) {
    auto r = as_admin("POST", "/api/v1/companies", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_EQ(json::parse(r.body)["error_key"], c.key) << c.body;
  }
  auto missing = as_admin("POST", "/api/v1/companies", R"({"id":"x"})");
  EXPECT_EQ(missing.status, 422);
  add_user("clerk", {{"default", "Boekhouder"}}, {"default"});
  auto denied = send("POST", "/api/v1/companies", session_headers(add_session("clerk")),
                     std::string(R"({"id":"new","name":"New"})"));
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'new'"), 0);
}

TEST_F(CompaniesTest, DetailsAndUpdate) {
  auto made = as_admin("POST", "/api/v1/companies", R"({"id":"acme","name":"Acme"})");
  ASSERT_EQ(made.status, 200) << made.body;
  exec("INSERT OR REPLACE INTO settings (company_id, key, value) "
       "VALUES ('default', 'company_kvk', '999')");
  auto before = as_admin("GET", "/api/v1/companies/acme?company_id=acme");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_TRUE(json::parse(before.body)["kvk_number"].is_null());

  auto put = as_admin("PUT", "/api/v1/companies/acme?company_id=acme",
                      R"({"name":"  Acme Holding ","street":"Dorpsstraat 1","city":"  ",)"
                      R"("country":" ","kvk_number":" 12345678 ","other":1})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, R"({"status":"updated","id":"acme"})");
  auto after = json::parse(as_admin("GET", "/api/v1/companies/acme?company_id=acme").body);
  EXPECT_EQ(after["name"], "Acme Holding");
  EXPECT_EQ(after["street"], "Dorpsstraat 1");
  EXPECT_TRUE(after["city"].is_null());
  EXPECT_EQ(after["country"], "NL");
  EXPECT_EQ(after["kvk_number"], "12345678");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme' AND action = 'update' "
                  "AND entity_type = 'company' AND details = 'Acme Holding'"),
            1);

  EXPECT_EQ(as_admin("GET", "/api/v1/companies/nope?company_id=default").status, 404);
  EXPECT_EQ(as_admin("PUT", "/api/v1/companies/nope", "{}").status, 404);
  EXPECT_EQ(json::parse(as_admin("PUT", "/api/v1/companies/SYSTEM", "{}").body)["error_key"],
            "error.company.reserved_system");
}

TEST_F(CompaniesTest, PurgeRefusalsAndPurge) {
  add_company("acme");
  add_company("other");
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) "
       "VALUES ('acme', '1000', 'Kas', 'Balance'), ('other', '1000', 'Kas', 'Balance')");
  struct Case {
    std::string target;
    std::string error;
  } refusals[] = {
      {"/api/v1/companies/purge?company_id=acme&confirm=yes",
       "Add ?confirm=YES to confirm deletion. This is irreversible!"},
      {"/api/v1/companies/purge?company_id=system", "Add ?confirm=YES to confirm deletion. "
                                                     "This is irreversible!"},
      {"/api/v1/companies/purge?company_id=SyStem&confirm=YES", "error.company.reserved_system"},
      {"/api/v1/companies/purge?company_id=default&confirm=YES",
       "error.company.reserved_default"},
  };
  for (const Case& c : refusals) {
    auto r = as_admin("POST", c.target);
    EXPECT_EQ(r.status, 400) << c.target << r.body;
    const json j = json::parse(r.body);
    EXPECT_TRUE(j["error"] == c.error || j["error_key"] == c.error) << c.target << r.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id IN ('default', 'system', 'acme')"), 3);
  EXPECT_EQ(as_admin("GET", "/api/v1/companies/purge").status, 405);

  auto purged = as_admin("POST", "/api/v1/companies/purge?company_id=acme&confirm=YES");
  ASSERT_EQ(purged.status, 200) << purged.body;
  const json j = json::parse(purged.body);
  EXPECT_EQ(j["deleted"].dump(),
            R"({"relaties":0,"rekeningen":1,"boekingen":0,"boekingsregels":0,"dagboeken":0,)"
            R"("btw_codes":0,"documenten":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'other'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'system' AND action = 'purge' "
                  "AND entity_id = 'acme' AND details = 'Purged: 0 relations, 0 transactions'"),
            1);
}

TEST_F(CompaniesTest, SnapshotDownloadHoldsTheLatestCommit) {
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) "
       "VALUES ('default', '1000', 'Kas', 'Balance')");
  auto r = as_admin("GET", "/api/v1/companies/backup");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/x-sqlite3");
  EXPECT_EQ(r.headers.get("content-disposition").value_or(""),
            "attachment; filename=\"tallvane-backup-20250601-120000.db\"");
  const auto file = dir_ / "download.db";
  std::ofstream(file, std::ios::binary) << r.body;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.string().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> copy(raw, &sqlite3_close);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(copy.get(),
                               "SELECT description FROM ledger_accounts WHERE id = '1000'", -1,
                               &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "Kas");
  sqlite3_finalize(st);

  add_user("clerk", {{"default", "Boekhouder"}}, {"default"});
  EXPECT_EQ(send("GET", "/api/v1/companies/backup", session_headers(add_session("clerk"))).status,
            403);
}

TEST_F(CompaniesTest, SqlDumpLoadsBackWithTheSameRows) {
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type, category) "
       "VALUES ('default', '1000', 'O''Brien kas', 'Balance', CAST(X'FF41' AS TEXT))");
  auto r = as_admin("GET", "/api/v1/companies/backup-sql");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/sql; charset=utf-8");
  EXPECT_NE(r.body.find("'O''Brien kas'"), std::string::npos);
  EXPECT_NE(r.body.find("CAST(X'FF41' AS TEXT)"), std::string::npos);
  EXPECT_EQ(r.body.rfind("COMMIT;\n"), r.body.size() - 8);

  const auto file = dir_ / "restored.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> restored(raw, &sqlite3_close);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(restored.get(), r.body.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << (err ? err : "");
  // Every table holds the same rows as the live database.
  auto tables = db().query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(tables);
  ASSERT_EQ(sqlite3_exec(restored.get(),
                         ("ATTACH '" + (dir_ / "tallvane.db").string() + "' AS live").c_str(),
                         nullptr, nullptr, &err),
            SQLITE_OK)
      << (err ? err : "");
  for (const storage::Row& t : *tables) {
    const std::string name = t.str(0);
    const std::string sql = "SELECT (SELECT COUNT(*) FROM (SELECT * FROM main.\"" + name +
                            "\" EXCEPT SELECT * FROM live.\"" + name +
                            "\")) + (SELECT COUNT(*) FROM (SELECT * FROM live.\"" + name +
                            "\" EXCEPT SELECT * FROM main.\"" + name + "\"))";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(restored.get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << name << ": " << sqlite3_errmsg(restored.get());
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), 0) << name;
    sqlite3_finalize(st);
  }
}

TEST(SqlLiteral, ValuesByStorageClass) {
  using routes::companies::sql_literal;
  EXPECT_EQ(sql_literal(storage::Null{}), "NULL");
  EXPECT_EQ(sql_literal(std::int64_t{-42}), "-42");
  EXPECT_EQ(sql_literal(2.0), "2");
  EXPECT_EQ(sql_literal(0.1), "0.1");
  EXPECT_EQ(sql_literal(-0.0), "-0");
  EXPECT_EQ(sql_literal(std::numeric_limits<double>::quiet_NaN()), "NULL");
  EXPECT_EQ(sql_literal(storage::Blob{"\x0A\xFF"}), "X'0AFF'");
  EXPECT_EQ(sql_literal(std::string("it's")), "'it''s'");
}

}  // namespace
}  // namespace tallvane::api::testing
