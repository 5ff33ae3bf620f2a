// A database of the previous schema, with the filing marks of a company
// whose fiscal year starts in April still keyed by fiscal period, started by
// the real server beside a stopped long write (of another company, or of
// the April company itself): the update converts every mark whole into the
// calendar period it guarded, with its days, and the seeds reach every
// company. A second start beside the registration, and a start after an
// administrator resolved it, change nothing of the marks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "storage/db.hpp"
#include "storage/long_write.hpp"
#include "storage/schema_scripts.hpp"
#include "storage/sql_split.hpp"
#include "support/dutch_books.hpp"
#include "support/http_client.hpp"
#include "support/server_folder.hpp"
#include "support/tallvane_process.hpp"

namespace tallvane::web {
namespace {

// The first script of this version: a database of the previous one has
// every script before it, and the guards its start made.
constexpr int kFirstScriptOfThisVersion = 115;

std::string statement_trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  const auto last = s.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

void make_previous_schema(storage::Connection& conn) {
  for (const storage::SchemaScript& s : storage::SCHEMA_SCRIPTS) {
    if (s.number >= kFirstScriptOfThisVersion) break;
    for (const std::string& statement : storage::split_sql_statements(s.sql)) {
      const std::string sql = statement_trimmed(statement);
      if (sql.empty()) continue;
      auto r = conn.execute_once(sql);
      ASSERT_TRUE(r) << s.name << ": " << r.error().display() << "\n" << sql;
    }
  }
  ASSERT_TRUE(conn.execute_once("BEGIN IMMEDIATE"));
  ASSERT_TRUE(storage::ensure_long_write_guards(conn));
  ASSERT_TRUE(conn.execute_once("COMMIT"));
}

// The April company and the calendar company, their filing marks (`marks`:
// the VALUES of company, key, filing time and reference) and a long write of
// `registered` standing stopped.
void add_companies_marks_and_write(storage::Connection& conn, const std::string& marks,
                                   const std::string& registered) {
  ASSERT_TRUE(conn.execute(
      "INSERT INTO companies (id, name) VALUES ('april', 'April BV'), ('kalender', 'Kalender BV')"));
  ASSERT_TRUE(
      conn.execute("INSERT INTO settings (company_id, key, value) VALUES ('april', "
                   "'fiscal_year_start_month', '4')"));
  ASSERT_TRUE(conn.execute(
      "INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number, "
      "filed_at, reference) VALUES " +
      marks));
  ASSERT_TRUE(conn.execute(
      "INSERT INTO long_writes (id, company, kind, stopped) VALUES ('lw-standing', ?1, "
      "'csv_import_relations', 'row [\"x\"] of relations changed since the long write left it')",
      {registered}));
}

// Every filing mark: company, calendar key, days, reference.
constexpr std::string_view kMarksSql =
    "SELECT group_concat(r, ' ') FROM (SELECT company_id || ':' || fiscal_year || '/' || "
    "period_type || '/' || period_number || '=' || COALESCE(period_start, '-') || '..' || "
    "COALESCE(period_end, '-') || '#' || reference AS r FROM vat_return_status "
    "ORDER BY company_id, fiscal_year, period_type, period_number)";

// April 2025 to June 2025 (fiscal 2025 quarter 1 of the April company), its
// fiscal 2024 month 11 (February 2025), and a calendar company's quarter.
constexpr std::string_view kCalendarMarks =
    "april:2025/month/2=2025-02-01..2025-02-28#AM "
    "april:2025/quarter/2=2025-04-01..2025-06-30#A1 "
    "kalender:2025/quarter/2=2025-04-01..2025-06-30#K2";

class SchemaUpdateBesideLongWriteTest : public testing::ServerFolderTest,
                                        public ::testing::WithParamInterface<const char*> {
 protected:
  std::string marks() const {
    auto conn = open_db();
    auto row = conn->query_one(kMarksSql);
    return row && row->has_value() ? (*row)->str(0) : "(unreadable)";
  }
  // Companies lacking a seed: their filter mode, or their built-in groups.
  std::int64_t companies_without_seeds() const {
    return count_rows(
        "SELECT COUNT(*) FROM companies c WHERE NOT EXISTS (SELECT 1 FROM settings s WHERE "
        "s.company_id = c.id AND s.key = 'mailbox_filter_mode') OR NOT EXISTS (SELECT 1 FROM "
        "groups g WHERE g.company_id = c.id AND g.name = 'Admin' AND g.is_system = 1)");
  }
};

TEST_P(SchemaUpdateBesideLongWriteTest, EveryMarkIsConvertedOnceAndEveryCompanySeeded) {
  const std::string registered = GetParam();
  std::filesystem::create_directories(db_file_.parent_path());
  {
    auto conn = open_db();
    make_previous_schema(*conn);
    ASSERT_FALSE(HasFatalFailure());
    add_companies_marks_and_write(
        *conn,
        "('april', 2025, 'quarter', 1, '2025-07-20 10:00:00', 'A1'), "
        "('april', 2024, 'month', 11, '2025-03-20 10:00:00', 'AM'), "
        "('kalender', 2025, 'quarter', 2, '2025-07-20 10:00:00', 'K2')",
        registered);
    ASSERT_FALSE(HasFatalFailure());
  }

  {
    auto server = serve();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_for_log("Recovery at start-up finished")) << server->new_log();
    EXPECT_TRUE(testing::lines_with(server->log(), "left out").empty()) << server->log();
    EXPECT_TRUE(testing::lines_with(server->log(), "Seeding").empty()) << server->log();
    ASSERT_EQ(server->stop(), 0);
  }
  EXPECT_EQ(marks(), kCalendarMarks);
  EXPECT_EQ(companies_without_seeds(), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM long_writes WHERE id = 'lw-standing'"), 1);

  // A second start beside the registration, then its resolve.
  std::string token;
  {
    auto conn = open_db();
    token = testing::add_admin_session(*conn);
  }
  {
    auto server = serve();
    ASSERT_TRUE(server);
    EXPECT_EQ(marks(), kCalendarMarks);
    const testing::HttpAnswer resolved =
        testing::http_request(port_, "POST", "/api/v1/monitor/long-writes/resolve?id=lw-standing",
                              {{"x-session-id", token}}, "");
    ASSERT_EQ(resolved.status, 200) << resolved.body;
    ASSERT_EQ(server->stop(), 0);
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM long_writes"), 0);

  // The start after the resolve.
  {
    auto server = serve();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_for_log("Recovery at start-up finished")) << server->new_log();
    ASSERT_EQ(server->stop(), 0);
  }
  EXPECT_EQ(marks(), kCalendarMarks);
  EXPECT_EQ(companies_without_seeds(), 0);
}

INSTANTIATE_TEST_SUITE_P(RegisteredIn, SchemaUpdateBesideLongWriteTest,
                         ::testing::Values("kalender", "april"));

// The previous version's start beside a registration of the calendar
// company: its conversion keyed the April company's marks by calendar
// period, and its filling in of the days was refused for the calendar
// company's mark and so left out for all. The marks it left without days
// beside the days' columns are not taken for fiscal marks again: the April
// company's stay as they stand (quarter 2 of 2025 stays April to June),
// named in the log at every start and in the monitor; the calendar
// company's, whose fiscal periods are the calendar's, gets its days.
TEST_F(SchemaUpdateBesideLongWriteTest, MarksThePreviousVersionLeftWithoutDaysStayAndAreNamed) {
  std::filesystem::create_directories(db_file_.parent_path());
  std::string token;
  {
    auto conn = open_db();
    make_previous_schema(*conn);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(conn->execute("ALTER TABLE vat_return_status ADD COLUMN period_start TEXT"));
    ASSERT_TRUE(conn->execute("ALTER TABLE vat_return_status ADD COLUMN period_end TEXT"));
    add_companies_marks_and_write(
        *conn,
        "('april', 2025, 'quarter', 2, '2025-07-20 10:00:00', 'A1'), "
        "('april', 2025, 'month', 2, '2025-03-20 10:00:00', 'AM'), "
        "('kalender', 2025, 'quarter', 2, '2025-07-20 10:00:00', 'K2')",
        "kalender");
    ASSERT_FALSE(HasFatalFailure());
  }
  constexpr std::string_view kLeft =
      "april:2025/month/2=-..-#AM "
      "april:2025/quarter/2=-..-#A1 "
      "kalender:2025/quarter/2=2025-04-01..2025-06-30#K2";
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto server = serve();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_for_log("Recovery at start-up finished")) << server->new_log();
    EXPECT_EQ(marks(), kLeft);
    const auto named = testing::lines_with(server->new_log(), "VAT filing mark left as it stands");
    ASSERT_EQ(named.size(), 2U) << server->log();
    EXPECT_NE(named[0].find("april: month 2 of 2025"), std::string::npos) << named[0];
    EXPECT_NE(named[1].find("april: quarter 2 of 2025"), std::string::npos) << named[1];
    if (token.empty()) {
      // The administrator's session, once the first start has seeded the rights.
      ASSERT_EQ(server->stop(), 0);
      token = testing::add_admin_session(*open_db());
      continue;
    }
    const testing::HttpAnswer status =
        testing::http_request(port_, "GET", "/api/v1/monitor/status", {{"x-session-id", token}}, "");
    ASSERT_EQ(status.status, 200) << status.body;
    const auto j = nlohmann::json::parse(status.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j["vat_marks_without_days"].is_array()) << status.body;
    ASSERT_EQ(j["vat_marks_without_days"].size(), 2U) << status.body;
    const auto& quarter = j["vat_marks_without_days"][1];
    EXPECT_EQ(quarter.value("company_id", ""), "april");
    EXPECT_EQ(quarter.value("fiscal_year", 0), 2025);
    EXPECT_EQ(quarter.value("period_type", ""), "quarter");
    EXPECT_EQ(quarter.value("period_number", 0), 2);
    EXPECT_EQ(quarter.value("reference", ""), "A1");
    ASSERT_EQ(server->stop(), 0);
  }
}

}  // namespace
}  // namespace tallvane::web
