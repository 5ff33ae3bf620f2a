// The workbench against a fresh database: the bulk workflow status (refusal
// order, unknown and scenario companies reported, all changes and the audit
// row in one transaction), the archive entry names, and the bulk annual
// reports archive with its summary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collaboration/workbench.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/timestamp.hpp"
#include "storage/db.hpp"
#include "support/ledger_fixture.hpp"
#include "support/zip_contents.hpp"

namespace tallvane::collaboration {
namespace {

// Shared by both kinds of bulk test. The helpers read the stored rows back directly with SQL, so
// an expectation checks what was written and not only what the call returned.
class WorkbenchTest : public tallvane::testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function; without this check the
    // inserts below would still run on a database that was not set up.
    if (HasFatalFailure()) return;
    // The installation company that carries the workbench's audit rows.
    add_company("system", "Systeem");
    for (const char* id : {"c1", "c2", "c3", "c4", "scen"}) add_company(id, id);
    exec("UPDATE companies SET is_scenario = 1 WHERE id = 'scen'");
    // Gives c1 a note it can lose: "oud" still there proves a refused call wrote nothing, and "-"
    // later proves the note was cleared.
    exec("UPDATE companies SET workflow_note = 'oud' WHERE id = 'c1'");
  }
  // Joins four columns so one comparison covers them all. NULL reads as "-", while an empty string
  // would leave nothing between the bars, so the two stay distinguishable.
  std::string workflow(const std::string& id) {
    return text(
        "SELECT workflow_status || '|' || COALESCE(workflow_status_at, '-') || '|' || "
        "COALESCE(workflow_status_by, '-') || '|' || COALESCE(workflow_note, '-') "
        "FROM companies WHERE id = ?1",
        {id});
  }
  // Counts only rows filed under the system company; an audit row filed under a changed company
  // would not be seen here.
  std::int64_t workbench_audits(const std::string& action) {
    return count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'system' AND action = ?1",
                 {action});
  }
};

TEST_F(WorkbenchTest, BulkWorkflowRefusesAnEmptyListBeforeAStatusOutsideTheEight) {
  // The first case breaks both rules, an empty list and an unknown status, so its message shows
  // which check runs first. The others show that the status is compared exactly, without trimming
  // or folding case, and is echoed as given.
  const struct {
    std::vector<std::string> ids;
    std::string status;
    std::string error;
  } cases[] = {
      {{}, "bogus", "Validation error: error.workbench.no_clients_selected"},
      {{"c1"}, "Active", "Validation error: error.workflow.invalid_status|status=Active"},
      {{"c1"}, "active ", "Validation error: error.workflow.invalid_status|status=active "},
      {{"c1"}, "", "Validation error: error.workflow.invalid_status|status="},
  };
  for (const auto& c : cases) {
    auto r = bulk_set_workflow_status(db(), c.ids, c.status, std::nullopt, std::nullopt, "t");
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().display(), c.error);
  }
  // This is the state SetUp left, so none of the refusals touched c1.
  EXPECT_EQ(workflow("c1"), "active|-|-|oud");
  EXPECT_EQ(workbench_audits("bulk_workflow_status"), 0);
}

TEST_F(WorkbenchTest, BulkWorkflowChangesKnownCompaniesAndReportsTheOthersInListOrder) {
  const std::string at = "2026-12-18T09:30:00.5+00:00";
  // Five ids go in: c1 appears twice, scen is a scenario and nergens does not exist.
  auto r = bulk_set_workflow_status(db(), {"c1", "scen", "nergens", "c2", "c1"}, "in_progress",
                                    "jaarwerk", "u-anna", at);
  ASSERT_TRUE(r) << r.error().display();
  // The repeated c1 counts each time: c1, c2, c1 makes 3, and with the 2 failures all five list
  // entries are accounted for.
  EXPECT_EQ(r->updated, 3);
  ASSERT_EQ(r->failed.size(), 2U);
  EXPECT_EQ(r->failed[0].company_id, "scen");
  EXPECT_EQ(r->failed[0].error_key, "error.workbench.scenario_excluded");
  EXPECT_EQ(r->failed[1].company_id, "nergens");
  EXPECT_EQ(r->failed[1].error_key, "error.company.not_found");
  // The time is kept as the text passed in, with its fraction ".5" and offset unchanged.
  EXPECT_EQ(workflow("c1"), "in_progress|" + at + "|u-anna|jaarwerk");
  EXPECT_EQ(workflow("c2"), "in_progress|" + at + "|u-anna|jaarwerk");
  EXPECT_EQ(workflow("scen"), "active|-|-|-");
  // The entity id of this audit row is 3, the same number as count, and not the id of a company.
  EXPECT_EQ(text("SELECT entity_type || '|' || entity_id || '|' || details FROM audit_log "
                 "WHERE company_id = 'system' AND action = 'bulk_workflow_status'"),
            "company|3|status=in_progress count=3 failed=2");

  // Without a note or a user the columns are cleared; nothing to change still audits.
  auto again = bulk_set_workflow_status(db(), {"c1"}, "closed", std::nullopt, std::nullopt, at);
  ASSERT_TRUE(again);
  EXPECT_EQ(workflow("c1"), "closed|" + at + "|-|-");
  auto none = bulk_set_workflow_status(db(), {"scen", "nergens"}, "closed", "", std::nullopt, at);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->updated, 0);
  // One row for each of the three calls above, including the last, which updated no company.
  EXPECT_EQ(workbench_audits("bulk_workflow_status"), 3);
}

TEST_F(WorkbenchTest, BulkWorkflowFailingAtTheThirdCompanyChangesNoneAndAuditsNothing) {
  // The trigger lets c1 and c2 through and refuses c3. RAISE(ABORT) undoes only the statement that
  // hit it, so updates made by earlier statements disappear only if the whole transaction is
  // rolled back.
  exec(
      "CREATE TRIGGER trg_test_refuse_c3 BEFORE UPDATE OF workflow_status ON companies "
      "WHEN NEW.id = 'c3' BEGIN SELECT RAISE(ABORT, 'c3 weigert'); END");
  auto r = bulk_set_workflow_status(db(), {"c1", "c2", "c3", "c4"}, "approved", "n", "u", "t");
  ASSERT_FALSE(r);
  // Finding the trigger's own text shows that the call failed at c3 and not for some other reason
  // before any update.
  EXPECT_NE(r.error().display().find("c3 weigert"), std::string::npos) << r.error().display();
  for (const char* id : {"c1", "c2", "c3", "c4"}) {
    EXPECT_EQ(text("SELECT workflow_status FROM companies WHERE id = ?1", {std::string(id)}),
              "active")
        << id;
  }
  EXPECT_EQ(workbench_audits("bulk_workflow_status"), 0);
}

TEST(WorkbenchEntryName, NineCharactersBecomeUnderscoresAndControlCharactersGo) {
  // The second input holds exactly the nine replaced characters. Control characters are dropped,
  // not replaced, so "jaar\r\nrekening" closes up. The bytes C2 85 form one control character and
  // go together, while C2 A0, a no-break space, and the accented letter stay: the work is done on
  // characters, not on single bytes.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"jaarrekening-2025-a/b:c.pdf", "jaarrekening-2025-a_b_c.pdf"},
      {"\"*/:<>?\\|", "_________"},
      {"jaar\r\nrekening\t\x7F.pdf", "jaarrekening.pdf"},
      {"caf\xC3\xA9\xC2\x85-\xC2\xA0.pdf", "caf\xC3\xA9-\xC2\xA0.pdf"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_archive_entry_name(c.in), c.out) << c.in;
}

TEST_F(WorkbenchTest, BulkReportsRefuseAnEmptyListAndMoreThanFiftyIds) {
  EXPECT_EQ(check_bulk_report_request({}).error().display(),
            "Validation error: error.workbench.no_clients_selected");
  // Fifty is the last accepted size and 51 the first refused. The limit counts list entries, not
  // distinct ids, and since the check gets no database, naming a scenario company does not matter
  // here.
  EXPECT_TRUE(check_bulk_report_request(std::vector<std::string>(50, "scen")));
  EXPECT_EQ(check_bulk_report_request(std::vector<std::string>(51, "scen")).error().display(),
            "Validation error: error.workbench.bulk_limit_exceeded");
}

class WorkbenchArchiveTest : public WorkbenchTest {
 protected:
  // A set time lets the summary's generated_at be compared as a whole string.
  core::ManualClock clock_{*core::Timestamp::from_unix(1798019400)};  // 2026-12-23T09:50:00Z

  // The archive written to a file, with its summary read back.
  core::json::Json archive_summary(const std::string& zip) {
    archive_file_ = db_path().parent_path() / "archief.zip";
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the two readers below open it.
    std::ofstream(archive_file_, std::ios::binary) << zip;
    // EXPECT, because ASSERT can only be used in a function returning void.
    EXPECT_TRUE(tallvane::testing::zip_tests_clean(archive_file_));
    return core::json::Json::parse(
        tallvane::testing::zip_entry_bytes(archive_file_, "_summary.json"));
  }
  std::filesystem::path archive_file_;
};

TEST_F(WorkbenchArchiveTest, EachCompanyIsIncludedSkippedOrFailedAndTheSummaryComesLast) {
  // The id holds a slash and a colon, so its entry name must differ from it: a/b:c becomes a_b_c.
  add_company("a/b:c", "Schuine Streep BV");
  // A company's report needs its sections.
  exec(
      "INSERT INTO annual_report_sections (company_id, parent, label) "
      "VALUES ('a/b:c', 'balance_assets', 'Liquide middelen')");
  auto archive = bulk_annual_report_archive(*pool(), clock_, {"a/b:c", "scen", "nergens", "a/b:c"},
                                            {2025, false, false});
  ASSERT_TRUE(archive) << archive.error().display();
  EXPECT_EQ(archive->file_name, "jaarrekeningen-2025.zip");
  auto zip = archive->archive.read_all();
  ASSERT_TRUE(zip) << zip.error().display();
  // The order is compared too. Four ids were asked for, yet only one report is in the archive.
  EXPECT_EQ(tallvane::testing::zip_entry_names(*zip),
            (std::vector<std::string>{"jaarrekening-2025-a_b_c.pdf", "_summary.json"}));
  const auto summary = archive_summary(*zip);
  EXPECT_EQ(summary["fiscal_year"], 2025);
  EXPECT_EQ(summary["generated_at"], "2026-12-23T09:50:00+00:00");
  const auto& items = summary["items"];
  // One item for each id asked for, in request order, with the repeated id kept as an item of its
  // own.
  ASSERT_EQ(items.size(), 4U);
  EXPECT_EQ(items[0]["company_id"], "a/b:c");
  EXPECT_EQ(items[0]["status"], "included");
  EXPECT_EQ(items[0]["filename"], "jaarrekening-2025-a_b_c.pdf");
  EXPECT_EQ(items[0]["bytes"], archive->items[0].bytes);
  EXPECT_GT(archive->items[0].bytes, 1000U);
  EXPECT_EQ(items[1]["reason"], "scenario");
  EXPECT_EQ(items[2]["status"], "skipped");
  EXPECT_EQ(items[2]["reason"], "not_found");
  // The repeated a/b:c leads to an entry name already in the archive. That fails this item alone;
  // the first report and the archive itself stand.
  EXPECT_EQ(items[3]["status"], "failed");
  EXPECT_TRUE(items[3]["reason"].get<std::string>().starts_with("zip-entry: "))
      << items[3]["reason"];
  // The count is of the ids asked for, 4, and not of the single report included; the entity id is
  // the fiscal year.
  EXPECT_EQ(text("SELECT entity_id || '|' || details FROM audit_log "
                 "WHERE company_id = 'system' AND action = 'bulk_jaarrekening'"),
            "2025|year=2025 count=4");
}

TEST_F(WorkbenchArchiveTest, ALookUpThatFailsIsReportedAsFailedWithItsText) {
  // The companies table without the column the look-up reads.
  exec("DROP INDEX IF EXISTS idx_companies_scenario");
  // A query naming is_scenario now fails outright instead of finding no row, which separates
  // "failed" from the "skipped" of an unknown company.
  auto renamed = db().execute("ALTER TABLE companies RENAME COLUMN is_scenario TO was_scenario");
  ASSERT_TRUE(renamed) << renamed.error().display();
  auto archive = bulk_annual_report_archive(*pool(), clock_, {"c1"}, {2025, false, false});
  // The archive as a whole succeeds even when its only company fails; the error goes into the
  // item.
  ASSERT_TRUE(archive) << archive.error().display();
  ASSERT_EQ(archive->items.size(), 1U);
  EXPECT_EQ(archive->items[0].status, "failed");
  EXPECT_EQ(archive->items[0].reason, "Storage error: no such column: is_scenario");
  auto zip = archive->archive.read_all();
  ASSERT_TRUE(zip) << zip.error().display();
  const auto summary = archive_summary(*zip);
  EXPECT_EQ(summary["items"][0]["reason"], "Storage error: no such column: is_scenario");
}

TEST_F(WorkbenchArchiveTest, TheConnectionIsHeldOnlyWhileACompanyIsRead) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "k" + std::to_string(i);
    add_company(id, "Klant " + std::to_string(i));
    exec("INSERT INTO annual_report_sections (company_id, parent, label) "
         "VALUES ('" + id + "', 'balance_assets', 'Liquide middelen')");
    ids.push_back(id);
  }
  storage::PoolOptions opts;
  opts.path = db_path().string();
  // A pool of its own on the same database file, so its figures move only when the build borrows
  // or returns a connection.
  auto watched = storage::Pool::open(opts);
  ASSERT_TRUE(watched) << watched.error().display();

  std::atomic<bool> done{false};
  // Starts as a failure, so a build that never stored its result would be caught by the assertion
  // after the join.
  storage::Result<BulkReportArchive> archive =
      storage::fail(storage::DomainError::storage("not run"));
  // The thread works on locals by reference and must be joined before any of them goes. No ASSERT
  // stands between here and the join: an early return would destroy a running std::thread, which
  // ends the program.
  std::thread build([&] {
    archive = bulk_annual_report_archive(**watched, clock_, ids, {2025, false, false});
    done = true;
  });
  // Watched from outside: once the build has borrowed a connection, how often
  // it is seen without one while it still runs (printing and compressing).
  bool seen_held = false;
  int seen_back = 0;
  while (!done) {
    const storage::PoolStats stats = (*watched)->stats();
    // More open than idle means a connection is lent out. Samples taken before the first loan are
    // not counted.
    if (stats.open > stats.idle) {
      seen_held = true;
    } else if (seen_held && !done) {
      // The flag is read again because the build may have ended since the loop's test, and a
      // connection back in the pool then proves nothing.
      ++seen_back;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  build.join();
  ASSERT_TRUE(archive) << archive.error().display();
  EXPECT_TRUE(seen_held);
  // Twenty sightings lie at least nineteen pauses of 200 microseconds apart, nearly 4 ms without a
  // connection; a build that kept one throughout would not get there.
  EXPECT_GE(seen_back, 20);
  auto zip = archive->archive.read_all();
  ASSERT_TRUE(zip) << zip.error().display();
  EXPECT_EQ(tallvane::testing::zip_entry_names(*zip).size(), ids.size() + 1);
  for (const BulkReportItem& item : archive->items) EXPECT_EQ(item.status, "included");
  // Every connection is back in the pool once the build is over.
  EXPECT_EQ((*watched)->stats().open, (*watched)->stats().idle);
}

}  // namespace
}  // namespace tallvane::collaboration
