/*
 * Exercises the background loops, their supervisor and the server's own sweeps without waiting out
 * real hours. Most tests hand a loop a RecordingWaiter, which notes each requested wait and
 * triggers the stop source on the nth, so a loop that would run forever ends after a known number
 * of passes. The pass itself comes from a LoopSweeps table, filled either with counting lambdas or
 * with the server's real sweeps. Database tests share one pool and a clock standing at a fixed
 * instant, so rows left by one test are visible to the next unless SetUp or the test itself
 * removes them.
 */
#include "web/loops.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "storage/secret_settings.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_waiter.hpp"
#include "support/smtp_test_server.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::web {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using Waits = std::vector<milliseconds>;

// One migrated database for the suite.
class LoopsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The ASSERTs return from this function on failure, leaving pool_ null, so nothing may call
    // pool() unless the setup got through.
    ASSERT_TRUE(testing::copy_migrated_database(dir_->path() / "loops.db"));
    auto pool = storage::connect_database("sqlite:" + (dir_->path() / "loops.db").string());
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = new std::shared_ptr<storage::Pool>(*pool);
    // Settings rows need their company.
    auto conn = (*pool_)->acquire();
    ASSERT_TRUE(conn);
    // OR IGNORE lets this pass whether or not the migrated database already holds the 'default'
    // company.
    ASSERT_TRUE(
        (*conn)->execute("INSERT OR IGNORE INTO companies (id, name) VALUES ('default', 'D')"));
  }
  static void TearDownTestSuite() {
    // The pool goes first because its database file lives inside the directory that dir_ owns.
    // Both deletes accept null, which covers a setup that stopped early.
    delete pool_;
    delete dir_;
  }
  // Clears just the backup interval and the sessions. A test that writes other settings, templates
  // or transactions has to delete them itself, or later tests will see them.
  void SetUp() override {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("DELETE FROM settings WHERE key = 'backup_interval_hours'"));
    ASSERT_TRUE((*conn)->execute("DELETE FROM sessions"));
  }

  static storage::Pool& pool() { return **pool_; }
  // ASSERT needs a void function and returns only from exec: a failing statement marks the test as
  // failed, but the calling test carries on with its next line.
  static void exec(std::string_view sql, const std::vector<storage::Value>& params = {}) {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    auto r = (*conn)->execute(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }
  // A query that fails or yields no row gives -1, which no COUNT(*) can return, so it cannot pass
  // for an expected zero.
  static std::int64_t count(std::string_view sql) {
    auto conn = pool().acquire();
    auto row = (*conn)->query_one(sql);
    return row && row->has_value() ? (*row)->int64(0) : -1;
  }

  // The result shares ownership of the pool but only borrows clock_, so it must not outlive the
  // test object. Tests that need particular sweeps set in.sweeps afterwards.
  LoopInputs inputs() const {
    LoopInputs in;
    in.db = *pool_;
    in.clock = &clock_;
    return in;
  }

  static TempDir* dir_;
  static std::shared_ptr<storage::Pool>* pool_;
  // Each test gets its own clock because gtest builds a new fixture object per test. No test
  // advances it, so repeated passes see the same instant.
  core::ManualClock clock_{*core::Timestamp::parse_rfc3339("2025-03-01T10:00:00+00:00")};
};

TempDir* LoopsTest::dir_ = nullptr;
std::shared_ptr<storage::Pool>* LoopsTest::pool_ = nullptr;

TEST(Supervisor, RestartsABodyAfterEachEndAndLogsHowItEnded) {
  LogCapture log("info");
  std::stop_source stop;
  // The supervisor waits once after each run, so the third wait raises the stop and no fourth run
  // begins.
  testing::RecordingWaiter waiter(stop, 3);
  int runs = 0;
  const LoopBody body = [&](const LoopInputs&, const LoopControl&) {
    ++runs;
    // The three runs cover the three endings: a std::exception, whose message is logged; a thrown
    // int, which has no message to log; and a plain return, logged at info level rather than as an
    // error.
    if (runs == 1) throw std::runtime_error("boom");
    if (runs == 2) throw 42;
  };

  supervise(stop.get_token(), "test_loop", body, LoopInputs{}, waiter);

  EXPECT_EQ(runs, 3);
  EXPECT_EQ(waiter.waits(), Waits({60s, 60s, 60s}));
  const auto errors = log.lines("ERROR");
  ASSERT_EQ(errors.size(), 2u) << log.text();
  EXPECT_NE(errors[0].find("background-task 'test_loop' panicked: task "), std::string::npos);
  EXPECT_NE(errors[0].find(" panicked with message \"boom\" — restart in 60s"), std::string::npos);
  EXPECT_TRUE(errors[1].ends_with(" panicked — restart in 60s")) << errors[1];
  const auto infos = log.lines(" INFO tallvane: ");
  ASSERT_EQ(infos.size(), 1u) << log.text();
  EXPECT_TRUE(infos[0].ends_with("background-task 'test_loop' returned normally — restart in 60s"));
}

TEST(Supervisor, ABodyStoppedByShutdownIsNotReportedOrRestarted) {
  LogCapture log("info");
  std::stop_source stop;
  testing::RecordingWaiter waiter(stop, 1);
  int runs = 0;
  const LoopBody body = [&](const LoopInputs&, const LoopControl& ctl) {
    ++runs;
    // The first wait raises the stop and returns false, so the body leaves the loop and returns.
    // With stop already requested, supervise must treat that return as shutdown: no log line, no
    // 60s wait, no second run.
    while (ctl.wait(1h)) {
    }
  };
  supervise(stop.get_token(), "quiet_loop", body, LoopInputs{}, waiter);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(log.text(), "");
}

TEST(Supervisor, RealWaitsEndAtOnceOnStop) {
  std::stop_source stop;
  stop.request_stop();
  // A wait returns false when stopped and true when its time runs out. Loops use that result as
  // their condition for going on.
  EXPECT_FALSE(real_waiter().wait(stop.get_token(), 24h));
  std::stop_source running;
  EXPECT_TRUE(real_waiter().wait(running.get_token(), 1ms));
}

TEST_F(LoopsTest, FirstWaitsAndPeriods) {
  struct Case {
    std::string_view name;
    LoopBody body;
    Waits waits;
    int passes;
  };
  // Three waits are recorded in each case. The backup loop sweeps before its first wait and so
  // makes three passes; the others wait first and make two, since the third wait ends them. Backup
  // shows 24h because SetUp removed its setting and the default applies.
  const std::vector<Case> cases = {
      {"backup", backup_loop, {24h, 24h, 24h}, 3},
      {"recurring", recurring_loop, {10s, 3600s, 3600s}, 2},
      {"notification", notification_loop, {300s, 21600s, 21600s}, 2},
      {"integrity", integrity_loop, {300s, 86400s, 86400s}, 2},
      {"weekly_summary", weekly_summary_loop, {300s, 3600s, 3600s}, 2},
      {"integrations", integrations_loop, {60s, 300s, 300s}, 2},
      {"mailbox (20 minutes)", mailbox_loop, {60s, 20min, 20min}, 2},
  };
  for (const Case& c : cases) {
    int passes = 0;
    LoopSweeps sweeps = LoopSweeps::placeholders();
    const auto count_pass = [&passes](const LoopInputs&) { ++passes; };
    sweeps.backup = sweeps.recurring = sweeps.notification = sweeps.integrity =
        sweeps.weekly_summary = sweeps.integrations = count_pass;
    // The mailbox sweep differs from the others in returning a value: the minutes until its next
    // pass, so 20 here gives the 20min waits in the table.
    sweeps.mailbox = [&passes](const LoopInputs&) -> std::int64_t {
      ++passes;
      return 20;
    };
    LoopInputs in = inputs();
    in.sweeps = std::make_shared<const LoopSweeps>(sweeps);
    std::stop_source stop;
    testing::RecordingWaiter waiter(stop, c.waits.size());
    c.body(in, LoopControl(stop.get_token(), waiter));
    EXPECT_EQ(waiter.waits(), c.waits) << c.name;
    EXPECT_EQ(passes, c.passes) << c.name;
  }
}

TEST_F(LoopsTest, MailboxWaitsAtLeastOneMinute) {
  // Zero or negative minutes would otherwise make the loop spin without pause. The first 60s is
  // the fixed initial wait; only the two after it come from the sweep's result, raised to 1min.
  for (const std::int64_t minutes : {0, -5}) {
    LoopSweeps sweeps = LoopSweeps::placeholders();
    sweeps.mailbox = [minutes](const LoopInputs&) { return minutes; };
    LoopInputs in = inputs();
    in.sweeps = std::make_shared<const LoopSweeps>(sweeps);
    std::stop_source stop;
    testing::RecordingWaiter waiter(stop, 3);
    mailbox_loop(in, LoopControl(stop.get_token(), waiter));
    EXPECT_EQ(waiter.waits(), Waits({60s, 1min, 1min})) << minutes;
  }
}

TEST_F(LoopsTest, BackupIntervalFromSettings) {
  struct Case {
    std::optional<std::string> value;
    milliseconds interval;
  };
  // Text that is not wholly a non-negative integer falls back to 24h, as do spaces on either side,
  // a fraction and a number too large to hold. A leading plus is accepted. "0" does parse, but is
  // raised to the 1h minimum instead of taking the default.
  const Case cases[] = {
      {std::nullopt, 24h}, {"5", 5h},    {"", 24h},   {"abc", 24h},
      {"-3", 24h},         {"2.5", 24h}, {"0", 1h},   {"99999999999999999999999", 24h},
      {"+5", 5h},          {" 5", 24h},  {"5 ", 24h},
  };
  for (const Case& c : cases) {
    // Each case starts without the row, which is also what the unset case tests.
    exec("DELETE FROM settings WHERE key = 'backup_interval_hours'");
    if (c.value) {
      exec(
          "INSERT INTO settings (company_id, key, value) VALUES ('default', "
          "'backup_interval_hours', ?1)",
          {*c.value});
    }
    EXPECT_EQ(backup_interval(pool()), c.interval) << c.value.value_or("<unset>");
  }
}

TEST_F(LoopsTest, SessionCleanupDeletesOnlyExpiredSessionsAfterTheFirstHour) {
  LogCapture log("info");
  // A user row for the sessions' foreign key (users.role is NOT NULL without
  // a default, so it must be given).
  exec(
      "INSERT OR REPLACE INTO users (id, username, password_hash, display_name, role) "
      "VALUES ('u1', 'u1', 'x', 'U', 'Admin')");
  // Bound from the same clock the loop reads, so the 'now' row expires exactly at the cutoff.
  // 'past' lies half a second before it and 'future' one second after.
  const std::string now = clock_.now().to_rfc3339();
  exec(
      "INSERT INTO sessions (id, user_id, expires_at) VALUES "
      "('past', 'u1', '2025-03-01T09:59:59.500+00:00'), "
      "('older', 'u1', '2024-12-31T23:00:00+00:00'), "
      "('now', 'u1', ?1), "
      "('future', 'u1', '2025-03-01T10:00:01+00:00')",
      {now});

  std::stop_source stop;
  testing::RecordingWaiter waiter(stop, 1);  // stopped during the first hour
  session_cleanup_loop(inputs(), LoopControl(stop.get_token(), waiter));
  // The loop waits before its first pass, so a stop during that wait leaves all four rows, even
  // the expired ones.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 4);

  std::stop_source stop2;
  testing::RecordingWaiter waiter2(stop2, 2);  // one pass after the first hour
  session_cleanup_loop(inputs(), LoopControl(stop2.get_token(), waiter2));
  EXPECT_EQ(waiter2.waits(), Waits({3600s, 3600s}));
  // Strictly before now: a session expiring this very instant stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id IN ('now', 'future')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 2);
  EXPECT_EQ(log.lines("Cleaned up 2 expired sessions").size(), 1u) << log.text();

  // A pass that deletes nothing logs nothing.
  EXPECT_EQ(delete_expired_sessions(pool(), clock_), 0);
  EXPECT_EQ(log.lines("Cleaned up").size(), 1u);
}

TEST_F(LoopsTest, BackupPassRunsAtOnceAndRunningLoopsStopPromptly) {
  // These are declared before loops and so destroyed after it, since the backup lambda refers to
  // them for as long as a loop may run.
  std::mutex mu;
  std::condition_variable cv;
  bool backed_up = false;
  LoopSweeps sweeps = LoopSweeps::placeholders();
  sweeps.backup = [&](const LoopInputs&) {
    std::lock_guard lock(mu);
    backed_up = true;
    cv.notify_all();
  };
  LoopInputs in = inputs();
  in.sweeps = std::make_shared<const LoopSweeps>(sweeps);

  // Real waits of seconds to hours: stop() must not wait any of them out.
  BackgroundLoops loops(server_loops(), in);
  {
    std::unique_lock lock(mu);
    // The predicate covers a backup that finished before this line was reached, when the
    // notification would already be gone. The 30s is only an upper limit; the wait ends as soon as
    // the flag is set.
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return backed_up; }));
  }
  loops.stop();
  // A second stop() must be harmless.
  loops.stop();
}

TEST_F(LoopsTest, TheServersRecurringSweepBooksDueTemplates) {
  exec(
      "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) "
      "VALUES ('default', '1100', 'Bank', 'Balance'), ('default', '4310', 'Schoonmaak', "
      "'ProfitLoss')");
  exec(
      "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
      "VALUES ('default', 'BANK', 'Bank', 'Bank')");
  // Today is 2025-03-01: the weekly cleaner is due on 2025-02-22 and today.
  exec(
      "INSERT INTO booking_templates (id, company_id, name, journal_id, lines, is_recurring, "
      "recurrence_interval, next_run_date) VALUES ('schoonmaak', 'default', 'Schoonmaak', "
      "'BANK', ?1, 1, 'weekly', '2025-02-22')",
      {std::string(R"([{"account_id":"4310","description":"s","amount":"75.00",)"
                   R"("debit_credit":"Debit","relation_id":null},)"
                   R"({"account_id":"1100","description":"b","amount":"75.00",)"
                   R"("debit_credit":"Credit","relation_id":null}])")});
  LogCapture log("info");
  LoopInputs in = inputs();
  in.sweeps = std::make_shared<const LoopSweeps>(LoopSweeps::server());
  std::stop_source stop;
  testing::RecordingWaiter waiter(stop, 2);  // the first wait and one pass
  recurring_loop(in, LoopControl(stop.get_token(), waiter));
  EXPECT_EQ(waiter.waits(), Waits({10s, 3600s}));
  // The sweep catches up on every missed date, not just the latest: from 2025-02-22 a weekly step
  // leads to 2025-03-01, which is today and still due, then to 2025-03-08, which is not. That
  // makes two transactions from one template, and the log line counts templates.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE description = "
                  "'Vaste boeking — schoonmaak' AND date IN ('2025-02-22', '2025-03-01')"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates WHERE next_run_date = '2025-03-08' "
                  "AND last_run_date = '2025-03-01'"),
            1);
  EXPECT_EQ(log.lines("Recurring sweep: 1 template(s) processed for company default").size(), 1u)
      << log.text();

  // The next pass finds nothing due and logs nothing.
  in.sweeps->recurring(in);
  // Counts the whole table, so a booking under any other date or description would show up too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 2);
  EXPECT_EQ(log.lines("Recurring sweep:").size(), 1u);
  // SetUp leaves these tables alone, so the test empties them. The accounts and the journal stay,
  // which OR IGNORE tolerates on a repeated run.
  exec("DELETE FROM booking_templates");
  exec("DELETE FROM transaction_lines");
  exec("DELETE FROM transactions");
}

TEST_F(LoopsTest, TheServersWeeklySweepMailsDueCompanies) {
  tallvane::testing::SmtpTestServer smtp;
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"smtp_host", "127.0.0.1"},
      {"smtp_port", std::to_string(smtp.port("plain"))},
      {"smtp_username", tallvane::testing::SmtpTestServer::kUser},
      {"smtp_tls", "none"},
      {"weekly_summary_enabled", "true"},
      {"weekly_summary_day", "saturday"},  // 2025-03-01
      {"accountant_email", "accountant@kantoor.test"}};
  for (const auto& [key, value] : settings) {
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', ?1, ?2)",
         {key, value});
  }
  // The password is kept sealed under the master key, as start-up installs it.
  storage::set_secret_settings_key(
      std::make_shared<const storage::MasterKey>(storage::MasterKey{1}));
  // Sealing needs the key installed just above, so the order of these two calls matters.
  ASSERT_TRUE(storage::seal_secret_setting(**pool_, "default", "smtp_password",
                                           tallvane::testing::SmtpTestServer::kPassword));
  LogCapture log("info");
  LoopInputs in = inputs();
  in.sweeps = std::make_shared<const LoopSweeps>(LoopSweeps::server());
  std::stop_source stop;
  testing::RecordingWaiter waiter(stop, 2);  // the first wait and one pass
  weekly_summary_loop(in, LoopControl(stop.get_token(), waiter));
  EXPECT_EQ(waiter.waits(), Waits({300s, 3600s}));
  EXPECT_EQ(smtp.message_count("plain"), 1);
  EXPECT_EQ(
      log.lines("weekly_summary_loop: company=default sent to accountant@kantoor.test").size(), 1u)
      << log.text();
  // The sweep stores the clock's time as the last sending, and the next pass measures its 23 hours
  // from that. Here no time has passed at all, so the message count stays at 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'default' AND "
                  "key = 'weekly_summary_last_sent_at' AND value = '2025-03-01T10:00:00+00:00'"),
            1);
  // Within 23 hours the next pass sends nothing.
  in.sweeps->weekly_summary(in);
  EXPECT_EQ(smtp.message_count("plain"), 1);
  // The key is set outside the fixture and would otherwise remain in place for later tests.
  storage::set_secret_settings_key(nullptr);
  // The 'weekly_summary_%' pattern also removes the last-sent time that the sweep itself wrote,
  // not just the rows inserted above.
  exec(
      "DELETE FROM settings WHERE company_id = 'default' AND (key LIKE 'smtp_%' OR key LIKE "
      "'weekly_summary_%' OR key = 'accountant_email')");
}

// Compares the complete list, so adding, dropping, renaming or moving a loop in server_loops() has
// to be matched here.
TEST(Loops, StartOrder) {
  std::vector<std::string_view> names;
  for (const LoopSpec& spec : server_loops()) names.push_back(spec.name);
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"backup_loop", "recurring_loop", "session_cleanup_loop",
                                           "notification_loop", "mailbox_loop", "integrity_loop",
                                           "weekly_summary_loop", "integrations_loop"}));
}

}  // namespace
}  // namespace tallvane::web
