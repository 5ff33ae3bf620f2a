// Start-up time of the real server on a large database: from exec to the
// "Server listening" log line, on a database with 1,000,000 transaction lines,
// against the sqlite3 command-line tool opening the same file and counting the
// rows of every table. Goal: under twice the baseline and under one second.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "storage/db.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTransactions = 500'000;  // two lines each
// An odd number of runs gives the median a true middle value: with 5 sorted durations it is the
// one at index 2.
constexpr int kRuns = 5;

// Reads the whole file at once. A file that can't be opened gives an empty string, not an error,
// and time_to_listening relies on that before the first start, when no log exists yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts a child process in dir and returns its pid at once; the caller has to reap it. args[0]
// must be a path to the program, because execve does not search PATH, and env is the child's
// entire environment: nothing is inherited from this process.
pid_t spawn(const std::vector<std::string>& args, const fs::path& dir,
            const std::vector<std::string>& env, bool quiet) {
  // Both pointer arrays are built before the fork and borrow the strings of args and env. They end
  // in a null pointer because execve finds the end of each list that way. The const_cast only fits
  // its signature; execve does not change the strings.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The child must not inherit (and later flush) what this process buffered.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers copied from the parent. The codes 126 and
    // 127 follow the shell's convention and reach the caller as an ordinary non-zero exit status.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (quiet) {
      // Only stdout is silenced, so the child's error messages on stderr still show.
      std::freopen("/dev/null", "w", stdout);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Blocks until the child ends. The result is its exit code, or -1 when a signal ended it.
int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the server until its log says it listens; returns the time from exec
// to that line, or a negative duration when it ended first.
Clock::duration time_to_listening(const fs::path& binary, const fs::path& dir) {
  const fs::path log = dir / "tallvane.log";
  // The log is shared by all starts in this directory and may already hold a "Server listening on"
  // line from an earlier one. Searching from the old size finds only text appended by this start.
  const std::size_t before = read_file(log).size();
  const std::vector<std::string> env = {
      "PORT=" + std::to_string(tallvane::bench::free_loopback_port()),
      "DATABASE_URL=sqlite:" + (dir / "tallvane.db").string(), "PATH=/usr/bin:/bin"};
  // The clock starts after the port and environment are ready but before the fork, so process
  // creation counts as start-up time and the preparation does not.
  const auto start = Clock::now();
  const pid_t pid = spawn({binary.string()}, dir, env, false);
  for (;;) {
    const std::string text = read_file(log);
    if (text.find("Server listening on", before) != std::string::npos) break;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the server still runs and its pid once it has ended.
    // That call also reaps the child, so this path needs no wait_exit.
    if (::waitpid(pid, &status, WNOHANG) == pid) return Clock::duration(-1);
    std::this_thread::sleep_for(200us);
  }
  // Taken before the SIGTERM, so the time to shut down is not measured.
  const auto elapsed = Clock::now() - start;
  ::kill(pid, SIGTERM);
  // Waiting here means the server process is gone before the caller opens the database or starts
  // the next run.
  wait_exit(pid);
  return elapsed;
}

// Measures the full life of the sqlite3 process, from before the fork until it has been reaped.
// Its output is discarded, and a non-zero exit gives a negative duration, the same failure mark
// that time_to_listening uses.
Clock::duration time_sqlite_counts(const fs::path& db, const std::string& sql) {
  const auto start = Clock::now();
  const pid_t pid =
      spawn({"/usr/bin/sqlite3", db.string(), sql}, db.parent_path(), {"PATH=/usr/bin:/bin"}, true);
  if (wait_exit(pid) != 0) return Clock::duration(-1);
  return Clock::now() - start;
}

// Sorts its own copy, so the caller's order stays as it was. The vector must not be empty; for an
// even count this takes the upper of the two middle values.
Clock::duration median(std::vector<Clock::duration> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Adds the bulk rows to a schema that must already exist, which is why main starts the server once
// before calling this.
bool fill_database(const fs::path& db) {
  auto conn = tallvane::storage::Connection::open(db.string());
  if (!conn) return false;
  auto& c = **conn;
  auto run = [&](std::string_view sql) {
    auto r = c.exec_script(sql);
    if (!r) std::fprintf(stderr, "startup_bench: %s\n", r.error().display().c_str());
    return r.has_value();
  };
  const std::string n = std::to_string(kTransactions);
  // The && chain stops at the first failing script, so COMMIT runs only after every insert
  // succeeded. Order matters: the lines are selected from the transactions. For id 250 the date is
  // 2025-11-27, the debit line goes to account 15100 and the credit line to 15800, both for
  // 250.50, so the transaction balances. Days stay within 1 to 28, valid in every month.
  return run("BEGIN") &&
         run("INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
             "VALUES ('default', 'MEM', 'Memoriaal', 'Memorial')") &&
         run("WITH RECURSIVE a(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM a WHERE i < 100) "
             "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) "
             "SELECT 'default', printf('%05d', 10000 + i * 100), 'Rekening ' || i, "
             "CASE WHEN i < 50 THEN 'Balance' ELSE 'ProfitLoss' END FROM a") &&
         run("WITH RECURSIVE t(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM t WHERE i < " + n +
             ") INSERT INTO transactions (company_id, id, journal_id, description, "
             "period_number, fiscal_year, date) SELECT 'default', i, 'MEM', 'Boeking ' || i, "
             "(i % 12) + 1, 2025, printf('2025-%02d-%02d', (i % 12) + 1, (i % 28) + 1) FROM t") &&
         run("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
             "effective_date, description, amount, debit_credit) SELECT company_id, id, 1, "
             "printf('%05d', 10000 + ((id % 100) + 1) * 100), date, description, "
             "printf('%d.%02d', id % 5000, id % 100), 'Debit' FROM transactions") &&
         run("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
             "effective_date, description, amount, debit_credit) SELECT company_id, id, 2, "
             "printf('%05d', 10000 + (((id + 7) % 100) + 1) * 100), date, description, "
             "printf('%d.%02d', id % 5000, id % 100), 'Credit' FROM transactions") &&
         run("COMMIT");
}

}  // namespace

int main() {
  const std::optional<fs::path> program = tallvane::bench::built_server_program("startup_bench");
  if (!program) return 1;
  const fs::path& binary = *program;
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/tallvane-startup-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path db = dir / "tallvane.db";

  // A first start makes the schema and the companies; then the bulk rows.
  if (time_to_listening(binary, dir).count() < 0) {
    std::fprintf(stderr, "startup_bench: the first start failed:\n%s\n",
                 read_file(dir / "tallvane.log").c_str());
    return 1;
  }
  const auto fill_start = Clock::now();
  if (!fill_database(db)) return 1;
  std::printf("generated %d transactions with %d lines in %.0f ms\n", kTransactions,
              2 * kTransactions, ms(Clock::now() - fill_start));

  // One string with a count statement per table, so a single sqlite3 process does all the
  // counting. The block around the query ends the connection's scope before any timing starts.
  std::string count_sql;
  {
    auto conn = tallvane::storage::Connection::open(db.string());
    auto rows = (*conn)->query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
    for (const auto& row : *rows) {
      count_sql += "SELECT count(*) FROM \"" + row.text(0).value_or("") + "\";";
    }
  }

  // One run of each first, so both find the file in the page cache.
  time_to_listening(binary, dir);
  time_sqlite_counts(db, count_sql);
  std::vector<Clock::duration> server, baseline;
  // The two programs take turns, so a slow spell of the machine is likely to touch both and
  // distort their ratio less.
  for (int i = 0; i < kRuns; ++i) {
    server.push_back(time_to_listening(binary, dir));
    baseline.push_back(time_sqlite_counts(db, count_sql));
  }
  // One failed run rejects the whole measurement. Its negative duration would otherwise sort to
  // the front and shift the median.
  const bool failed =
      std::any_of(server.begin(), server.end(), [](auto d) { return d.count() < 0; }) ||
      std::any_of(baseline.begin(), baseline.end(), [](auto d) { return d.count() < 0; });
  if (failed) {
    std::fprintf(stderr, "startup_bench: a run failed\n");
    return 1;
  }

  const double s = ms(median(server));
  const double b = ms(median(baseline));
  std::printf("tallvane exec -> \"Server listening\":      median %8.1f ms (%d runs)\n", s, kRuns);
  std::printf("sqlite3 count(*) of every table (baseline): median %8.1f ms\n", b);
  tallvane::bench::goal_at_most("start-up / sqlite3 count of every table", s / b, 2.0, 2, "x", true);
  tallvane::bench::goal_at_most("start-up", s, 1000.0, 1, " ms", true);

  // With an error_code, a failed removal does not throw and leaves the exit status alone. The
  // earlier returns skip this step, so the directory with its log and database stays behind after
  // a failure.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return tallvane::bench::goals_exit_status();
}
