// The workbench through the real server: three clients with a booked year
// come back as one archive whose PDFs show each company's own result and
// balance total, worked out by hand; a scenario copy and an unknown id are
// reported in `_summary.json`; the bulk workflow status and the minutes
// recorded as time entries show in the companies dashboard.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "storage/periods_repo.hpp"
#include "storage/seed_permissions.hpp"
#include "support/booking_body.hpp"
#include "support/pdf_tools.hpp"
#include "support/zip_contents.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// One company's figures, in two notations. The amounts to book are plain decimals without a sign,
// as the booking request takes them; the printed ones use a point for thousands, a comma for cents
// and brackets for a loss.
struct WorkbenchClient {
  std::string id;
  std::string name;
  std::string capital;   // paid into the bank on 2 January
  std::string revenue;   // received
  std::string expenses;  // paid
  // Worked out by hand: revenue - expenses, and capital + revenue - expenses.
  std::string result_printed;
  // Account 1100 is the only one under the assets, so this total is what the three bookings leave
  // in the bank.
  std::string assets_printed;
};

// Bakery: 48250.75 - 12400.25 = 35850.50, and with 20000.00 capital 55850.50. Van Dam makes a
// loss, 18300.40 - 21000.90 = -2700.50, yet 5000.00 capital keeps his assets at 2299.50. The
// ampersand in the third name has to come through to the PDF's text unchanged.
const std::vector<WorkbenchClient> kWorkbenchClients = {
    {"korenschoof", "Bakkerij De Korenschoof BV", "20000.00", "48250.75", "12400.25", "35.850,50",
     "55.850,50"},
    {"vandam", "Fietsenmakerij Van Dam", "5000.00", "18300.40", "21000.90", "(2.700,50)",
     "2.299,50"},
    {"knip", "Kapsalon Knip & Co", "1500.00", "9999.99", "0.99", "9.999,00", "11.499,00"},
};

// Companies, rights and books are written straight into the database before the server starts; the
// bookings then go through its API, so the reports rest on entries made the way a user makes them.
class WorkbenchApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal assertion in the base set-up returns only from that function, so without this check
    // the code below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // The office's administrator: every company may be named (an unknown id
    // too), and the clients' own keys come from his group in each.
    std::vector<std::pair<std::string, std::string>> groups = {{"default", "Admin"}};
    // Grows in step with `groups`: a company is added to both, and both must be complete before
    // `add_user` takes them.
    std::vector<std::string> linked = {"default"};
    for (const WorkbenchClient& c : kWorkbenchClients) {
      add_company(c.id);
      exec("UPDATE companies SET name = ?1 WHERE id = ?2", {c.name, c.id});
      ASSERT_TRUE(storage::seed_company_groups(db(), c.id));
      groups.emplace_back(c.id, "Boekhouder");
      linked.push_back(c.id);
      set_up_books(c.id);
    }
    // A what-if copy of the bakery, which the workbench leaves alone.
    add_company("korenschoof-scenario");
    // The copy gets groups and a link like the real clients, so that when it is skipped the cause
    // is this flag and not a lack of access.
    exec("UPDATE companies SET is_scenario = 1 WHERE id = 'korenschoof-scenario'");
    ASSERT_TRUE(storage::seed_company_groups(db(), "korenschoof-scenario"));
    groups.emplace_back("korenschoof-scenario", "Boekhouder");
    linked.push_back("korenschoof-scenario");
    add_user("anna", groups, linked);
    accountant_ = add_session("anna");
    // `book` posts to the running server under anna's session, so both the session and this start
    // must come before the first booking.
    start();
    for (const WorkbenchClient& c : kWorkbenchClients) {
      // Capital goes to a balance account: it raises the assets but leaves the result alone.
      book(c.id, "2025-01-02", "0500", c.capital);
      book(c.id, "2025-03-01", "8000", c.revenue);
      book(c.id, "2025-04-01", "4000", "-" + c.expenses);
    }
  }

  // The least a company needs for an annual report here: four accounts, a journal, fiscal periods,
  // and one report section for each account.
  void set_up_books(const std::string& company) {
    for (const auto& [id, type] :
         std::vector<std::pair<std::string, std::string>>{{"0500", "Balance"},
                                                          {"1100", "Balance"},
                                                          {"4000", "ProfitLoss"},
                                                          {"8000", "ProfitLoss"}}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES (?1, ?2, ?3, ?4)",
          {company, id, "Rekening " + id, type});
    }
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES (?1, 'MEMO', 'Memoriaal', 'Memorial')",
        {company});
    for (int year : {2024, 2025}) ASSERT_TRUE(storage::ensure_fiscal_periods(db(), company, year));
    for (const auto& [parent, label, account] :
         std::vector<std::array<std::string, 3>>{{"balance_assets", "Liquide middelen", "1100"},
                                                 {"balance_liabilities", "Eigen vermogen", "0500"},
                                                 {"pl_revenue", "Netto-omzet", "8000"},
                                                 {"pl_expenses", "Huisvesting", "4000"}}) {
      // Must run before the link below, which finds the section's id by company and label. A label
      // that matched nothing would insert no row and raise no error, so the labels have to stay
      // unique within a company.
      exec(
          "INSERT INTO annual_report_sections (company_id, parent, sort_order, label) "
          "VALUES (?1, ?2, 1, ?3)",
          {company, parent, label});
      exec(
          "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) "
          "SELECT id, ?1, ?2 FROM annual_report_sections WHERE company_id = ?1 AND label = ?3",
          {company, account, label});
    }
  }

  // Money into the bank from `account`; a leading "-" pays it out instead.
  void book(const std::string& company, const std::string& date, const std::string& account,
            std::string amount) {
    // The sign only picks the sides; both lines carry the bare amount. "-12400.25" on 4000 becomes
    // 12400.25 credit on 1100 and 12400.25 debit on 4000.
    const bool out = amount.starts_with('-');
    if (out) amount.erase(0, 1);
    using Line = tallvane::testing::BookingLine;
    // The period is the month cut from the date, "2025-03-01" giving 3. The fiscal year is fixed,
    // so dates passed in must lie in 2025.
    const json body = tallvane::testing::booking_body(
        {company, "MEMO", date, 2025, std::stoi(date.substr(5, 2)), "boeking"},
        {Line{"1100", amount, out ? "Credit" : "Debit"},
         Line{account, amount, out ? "Debit" : "Credit"}});
    auto r = as(accountant_, "POST", "/api/v1/journals/book?company_id=" + company + "&force=true",
                body.dump());
    // This leaves only `book`, but a fatal failure during set-up still keeps gtest from running
    // the test body.
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // The temporary stream closes at the end of its statement, so the file is complete when the path
  // is returned. A second call in the same test overwrites the first archive.
  std::filesystem::path write_archive(const std::string& bytes) {
    const auto file = dir_ / "jaarrekeningen.zip";
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  std::string accountant_;
};

TEST_F(WorkbenchApiTest, ThreeClientsComeBackAsOneArchiveWithTheirOwnFiguresAndASummary) {
  // The two ids to be skipped stand among the good ones, which shows that a skip neither ends the
  // batch nor shifts the order of the rest.
  auto r = as(accountant_, "POST", "/api/v1/workbench/bulk-jaarrekening",
              R"({"company_ids":["korenschoof","vandam","korenschoof-scenario","knip","onbekend"],)"
              R"("fiscal_year":2025})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/zip");
  EXPECT_TRUE(r.headers.get("content-disposition")
                  .value_or("")
                  .starts_with("attachment; filename=\"jaarrekeningen-2025.zip\""))
      << r.headers.get("content-disposition").value_or("");
  EXPECT_EQ(
      tallvane::testing::zip_entry_names(r.body),
      (std::vector<std::string>{"jaarrekening-2025-korenschoof.pdf", "jaarrekening-2025-vandam.pdf",
                                "jaarrekening-2025-knip.pdf", "_summary.json"}));
  const auto archive = write_archive(r.body);
  ASSERT_TRUE(tallvane::testing::zip_tests_clean(archive));

  for (const WorkbenchClient& c : kWorkbenchClients) {
    const std::string pdf =
        tallvane::testing::zip_entry_bytes(archive, "jaarrekening-2025-" + c.id + ".pdf");
    // `-layout` keeps a label and its amount on one line, which the search by line below depends
    // on.
    const std::string text = tallvane::testing::poppler_output("pdftotext -layout", pdf, " -");
    EXPECT_NE(text.find(c.name), std::string::npos) << c.id << "\n" << text;
    const struct {
      const char* label;
      std::string printed;
    } rows[] = {{"Resultaat voor belastingen", c.result_printed},
                {"Totaal activa", c.assets_printed}};
    for (const auto& row : rows) {
      // The amount must stand on its label's own line; the same figure elsewhere in the report
      // does not count.
      const std::string line = tallvane::testing::line_with(text, row.label);
      EXPECT_NE(line.find(row.printed), std::string::npos)
          << c.id << " " << row.label << ": " << line << "\n"
          << text;
    }
  }

  const json summary = json::parse(tallvane::testing::zip_entry_bytes(archive, "_summary.json"));
  EXPECT_EQ(summary["fiscal_year"], 2025);
  EXPECT_EQ(summary["generated_at"], "2025-06-01T12:00:00+00:00");
  const json& items = summary["items"];
  // Fatal, because the loop below indexes `expected` by the item's position and a sixth item would
  // read past its end.
  ASSERT_EQ(items.size(), 5U) << summary.dump(2);
  const struct {
    const char* id;
    const char* status;
    const char* reason;  // skipped only
  } expected[] = {{"korenschoof", "included", ""},
                  {"vandam", "included", ""},
                  {"korenschoof-scenario", "skipped", "scenario"},
                  {"knip", "included", ""},
                  {"onbekend", "skipped", "not_found"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i]["company_id"], expected[i].id);
    EXPECT_EQ(items[i]["status"], expected[i].status) << expected[i].id;
    // Wrapped in a string because comparing two `const char*` would compare addresses.
    if (std::string(expected[i].status) == "skipped") {
      EXPECT_EQ(items[i]["reason"], expected[i].reason);
    } else {
      EXPECT_EQ(items[i]["filename"], "jaarrekening-2025-" + std::string(expected[i].id) + ".pdf");
      EXPECT_GT(items[i]["bytes"].get<std::int64_t>(), 1000);
    }
  }
  // One row for the whole batch, counting the five ids asked for, not the three included.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'system' AND "
                  "action = 'bulk_jaarrekening' AND details = 'year=2025 count=5'"),
            1);
}

TEST_F(WorkbenchApiTest, WorkflowAndMinutesOfTheMonthShowInTheCompaniesDashboard) {
  auto r = as(accountant_, "POST", "/api/v1/workbench/bulk-workflow",
              R"({"company_ids":["korenschoof","korenschoof-scenario","vandam","onbekend"],)"
              R"("status":"ready_for_review","note":"klaar voor controle"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Ids that fail do not undo the others: two are updated and the answer is still 200.
  // `ordered_json` compares objects in key order, so the order of the fields is pinned too.
  EXPECT_EQ(json::parse(r.body),
            json::parse(R"({"status":"applied","updated":2,"failed":[)"
                        R"({"company_id":"korenschoof-scenario",)"
                        R"("error_key":"error.workbench.scenario_excluded"},)"
                        R"({"company_id":"onbekend","error_key":"error.company.not_found"}],)"
                        R"("new_status":"ready_for_review"})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE workflow_status_by = 'anna' AND "
                  "workflow_status_at = '2025-06-01T12:00:00+00:00'"),
            2);

  // Minutes of this month (the clock's local date when none is sent), and one
  // entry of May that the month leaves out.
  for (const auto& [company, body] : std::vector<std::pair<std::string, std::string>>{
           {"korenschoof", R"({"company_id":"korenschoof","action":"controle","minutes":90})"},
           {"korenschoof", R"({"company_id":"korenschoof","action":" intake ","minutes":45})"},
           {"korenschoof", R"({"company_id":"korenschoof","action":"intake","minutes":600,)"
                           R"("entry_date":"2025-05-31"})"},
           {"knip", R"({"company_id":"knip","action":"btw_aangifte","minutes":20})"}}) {
    auto made = as(accountant_, "POST", "/api/v1/time-entries?company_id=" + company, body);
    ASSERT_EQ(made.status, 200) << made.body;
  }
  // Three of the four entries; the fourth carries its own date, the last day before the month
  // begins.
  EXPECT_EQ(count("SELECT COUNT(*) FROM time_entries WHERE entry_date = '2025-06-01'"), 3);

  auto dash = as(accountant_, "GET", "/api/v1/companies/dashboard");
  ASSERT_EQ(dash.status, 200) << dash.body;
  std::map<std::string, json> by_id;
  // Kept in a named variable because the loop below walks a reference into it.
  const json dashboard = json::parse(dash.body);
  for (const json& item : dashboard["items"]) by_id[item["id"]] = item;
  // 90 + 45 = 135 for the bakery, without May's 600. Knip was not in the bulk request and so keeps
  // "active".
  const struct {
    const char* id;
    const char* status;
    std::int64_t minutes;
  } expected[] = {{"korenschoof", "ready_for_review", 135},
                  {"vandam", "ready_for_review", 0},
                  {"knip", "active", 20}};
  for (const auto& e : expected) {
    // Checked first, since `operator[]` on the map would quietly add an empty entry for a missing
    // company.
    ASSERT_TRUE(by_id.contains(e.id)) << dash.body;
    EXPECT_EQ(by_id[e.id]["workflow_status"], e.status) << e.id;
    EXPECT_EQ(by_id[e.id]["minutes_this_month"], e.minutes) << e.id;
  }
  EXPECT_EQ(by_id["korenschoof"]["workflow_note"], "klaar voor controle");
}

}  // namespace
}  // namespace tallvane::api::testing
