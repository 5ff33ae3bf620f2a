// The integrity loop as the server runs it: one pass over two companies with
// a year of books each, one with a line's amount changed, the other with an
// amount that is not a number. Both must be reported unbalanced, and the pass
// must change nothing but the integrity settings rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "checks/ledger_integrity.hpp"
#include "storage/companies.hpp"
#include "support/dutch_books.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_waiter.hpp"
#include "support/temp_dir.hpp"
#include "web/loops.hpp"

namespace tallvane::web {
namespace {

using namespace std::chrono_literals;

// Every row of every table as text, sorted per table; the two integrity
// settings rows left out.
std::map<std::string, std::vector<std::string>> integrity_sweep_snapshot(storage::Connection& c) {
  // Keyed by table name, so two snapshots compare with == and a difference shows under its table.
  std::map<std::string, std::vector<std::string>> out;
  auto tables =
      c.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(tables);
  if (!tables) return out;
  for (const storage::Row& table : *tables) {
    const std::string name = table.str(0);
    std::string sql = "SELECT * FROM \"" + name + "\"";
    if (name == "settings") {
      // Only these two keys are skipped; a change to another setting still shows.
      sql += " WHERE key NOT IN ('integrity_last_check', 'integrity_off_amount')";
    }
    auto rows = c.query(sql);
    EXPECT_TRUE(rows) << name;
    if (!rows) continue;
    // Taking the reference makes the entry even when the table has no rows, so an empty table is
    // part of the comparison.
    std::vector<std::string>& texts = out[name];
    for (const storage::Row& row : *rows) {
      std::string text;
      for (std::size_t i = 0; i < row.size(); ++i) {
        // NULL gets a text of its own, so a column that goes from NULL to an empty string counts
        // as a change.
        text += row.text(i).value_or("<null>") + "|";
      }
      texts.push_back(std::move(text));
    }
    // SELECT without ORDER BY promises no order, so unsorted rows could differ between two
    // snapshots of the same data.
    std::sort(texts.begin(), texts.end());
  }
  return out;
}

TEST(IntegritySweep, OnePassReportsBothUnbalancedCompaniesAndChangesNothingElse) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::copy_migrated_database(dir.path() / "sweep.db"));
  auto pool = storage::connect_database("sqlite:" + (dir.path() / "sweep.db").string());
  ASSERT_TRUE(pool) << pool.error().display();
  auto conn = (*pool)->acquire();
  ASSERT_TRUE(conn);
  storage::Connection& db = **conn;
  // `default` gets no bookings below and serves as the balanced company.
  for (const char* company : {"default", "bakkerij", "kapper"}) {
    ASSERT_TRUE(storage::ensure_company(db, company, company));
  }
  ASSERT_NO_FATAL_FAILURE(testing::book_a_dutch_year(db, "bakkerij"));
  ASSERT_NO_FATAL_FAILURE(testing::book_a_dutch_year(db, "kapper"));
  // January's high-rate revenue line, 1037.01 credit, in each company.
  const std::string january_revenue =
      "WHERE company_id = ?1 AND account_id = '8000' AND amount = '1037.01'";
  // Read before the updates: the condition matches on the amount 1037.01, so it no longer finds
  // the line once that is changed. The expected warning names this booking and line.
  auto kapper_line = db.query_one(
      "SELECT transaction_id, line_nr FROM transaction_lines " + january_revenue, {"kapper"});
  ASSERT_TRUE(kapper_line && *kapper_line);
  // The credit grows by 0.09 while the debit stays, so debit minus credit becomes -0.09. The count
  // of 1 proves that exactly one line was hit.
  ASSERT_EQ(db.execute("UPDATE transaction_lines SET amount = '1037.10' " + january_revenue,
                       {"bakkerij"}),
            1);
  ASSERT_EQ(
      db.execute("UPDATE transaction_lines SET amount = '12,50' " + january_revenue, {"kapper"}),
      1);
  // Taken after the amounts were changed, so a pass that repaired them would fail the comparison
  // at the end.
  const auto before = integrity_sweep_snapshot(db);

  // The clock stands still unless the test moves it, so the stored time of the check can be
  // compared to the second.
  core::ManualClock clock(*core::Timestamp::parse_rfc3339("2026-03-01T02:05:17+00:00"));
  LoopInputs in;
  in.db = *pool;
  in.clock = &clock;
  in.sweeps = std::make_shared<const LoopSweeps>(LoopSweeps::server());
  testing::LogCapture log("info");
  std::stop_source stop;
  testing::RecordingWaiter waiter(stop, 2);  // the first wait and one pass
  integrity_loop(in, LoopControl(stop.get_token(), waiter));
  // The loop waits five minutes before its first pass and a day after it; the second wait is where
  // this run ends.
  EXPECT_EQ(waiter.waits(), std::vector<milliseconds>({300s, 86400s}));

  // An empty `warning` means that no message is looked up for that company.
  struct Expected {
    std::string company;
    std::string off_amount;
    bool balanced;
    std::string warning;
  };
  // The -0.09 is debit minus credit. For `kapper` no difference can be worked out from '12,50', so
  // a fixed marker stands in place of an amount and the warning points to the line instead.
  const std::vector<Expected> expected = {
      {"default", "0", true, ""},
      {"bakkerij", "-0.09", false, "DB-integrity check: company 'bakkerij' off by -0.09 (debit "},
      {"kapper", std::string(checks::kUnreadableOffAmount), false,
       "DB-integrity check: company 'kapper' booking " + (*kapper_line)->str(0) + " line " +
           (*kapper_line)->str(1) + " has an amount that is not a number: '12,50'"},
  };
  for (const Expected& e : expected) {
    const checks::IntegrityStatus status = checks::read_integrity_status(db, e.company);
    EXPECT_EQ(status.last_check, "2026-03-01T02:05:17+00:00") << e.company;
    EXPECT_EQ(status.off_amount, e.off_amount) << e.company;
    EXPECT_EQ(status.balanced, e.balanced) << e.company;
    if (!e.warning.empty()) {
      // Exactly one line: a warning repeated within the pass fails as much as a missing one.
      EXPECT_EQ(log.lines(e.warning).size(), 1u) << log.text();
    }
  }
  EXPECT_EQ(log.lines("DB-integrity check: company 'default'").size(), 0u) << log.text();
  EXPECT_EQ(log.lines("Integrity check").size(), 0u) << log.text();
  EXPECT_EQ(integrity_sweep_snapshot(db), before);
}

}  // namespace
}  // namespace tallvane::web
