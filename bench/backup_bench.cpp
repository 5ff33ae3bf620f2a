// What a backup costs over SQLite's own `.backup`: a database of 1,000,000
// transaction lines (500,000 two-line bookings) is backed up the way
// backup-now does it (online copy into a temporary file, synced, renamed,
// pruned) and, side by side in the same run, with `sqlite3 <db> ".backup
// <file>"` of the same file. Three alternating rounds; the best of each is
// compared. Prints both, the ratio against the goal of 1.5, and beside them
// the encrypted backup (Argon2id key derivation and AES-256-GCM sealing).
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/backup_files.hpp"
#include "bench_support.hpp"
#include "core/clock.hpp"
#include "storage/db.hpp"

// Handed to posix_spawnp below, so the sqlite3 child runs with the bench's own environment; POSIX
// leaves this declaration to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tallvane;

constexpr double kGoal = 1.5;
constexpr int kBookings = 500000;
constexpr int kRounds = 3;

// Both inserts count i from 1 to kBookings and run in one transaction. Debit and credit use the
// same expression for the amount, so each booking balances: i = 5123 gives 123.23 on both sides.
// Days stop at 28 and so exist in every month: i = 27 is dated 2025-04-28.
bool fill_lines(storage::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return false;
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return false;
  storage::Connection& c = tx->conn();
  const std::string count = std::to_string(kBookings);
  const bool ok =
      c.execute(
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + count +
           ") INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
           "fiscal_year, date) SELECT 'default', i, 'MEM', 'Boeking ' || i, 1 + (i % 12), 2025, "
           "printf('2025-%02d-%02d', 1 + (i % 12), 1 + (i % 28)) FROM n")
          .has_value() &&
      c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                count +
                ") INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                "effective_date, description, amount, debit_credit) "
                "SELECT 'default', i, 1, '4300', '2025-01-15', 'Kosten ' || i, "
                "printf('%d.%02d', i % 5000, i % 100), 'Debit' FROM n "
                "UNION ALL SELECT 'default', i, 2, '1100', '2025-01-15', 'Bank ' || i, "
                "printf('%d.%02d', i % 5000, i % 100), 'Credit' FROM n")
          .has_value();
  if (!ok) {
    std::fprintf(stderr, "could not fill the bookings\n");
    return false;
  }
  // The commit has to come before the checkpoint, which cannot run inside an open write
  // transaction. TRUNCATE then brings the rows from the write-ahead log into the database file,
  // whose size main prints.
  if (!tx->commit()) return false;
  (void)c.query("PRAGMA wal_checkpoint(TRUNCATE)");
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `sqlite3 <db> ".backup '<file>'"`; its time, or a negative number.
double cli_backup(const fs::path& db, const fs::path& file) {
  // The quotes are for sqlite3's own command parser; the program is spawned directly, with no
  // shell in between.
  std::string command = ".backup '" + file.string() + "'";
  std::string program = "sqlite3";
  std::string db_arg = db.string();
  // The spawn call wants writable char pointers, hence the named strings, which must outlive the
  // call. The null pointer ends the list.
  std::vector<char*> argv = {program.data(), db_arg.data(), command.data(), nullptr};
  // The clock starts before the spawn, so the time includes starting the process and opening the
  // database, which backup-now does not have to do inside the bench.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A child that was killed or exited with an error counts as failed, so an aborted copy cannot
  // pass for a fast one.
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

// Gives -1 for a file that cannot be opened or queried, which can never equal the count main
// expects.
std::int64_t lines_in(const fs::path& file) {
  auto conn = storage::Connection::open(file.string());
  if (!conn) return -1;
  auto row = (*conn)->query_one("SELECT COUNT(*) FROM transaction_lines");
  return row && *row ? (**row).int64(0) : -1;
}

}  // namespace

int main() {
  bench::init_bench_logging();
  auto db = bench::seeded_bench_database();
  if (!db || !fill_lines(*db->db)) return 1;
  const fs::path db_file = db->dir / "tallvane.db";
  const fs::path folder = db->dir / "backups";
  const fs::path cli_file = db->dir / "cli-backup.db";
  std::printf("database: %.1f MB, %d transaction lines\n",
              static_cast<double>(fs::file_size(db_file)) / 1e6, 2 * kBookings);

  // Starts above any real time, so the first round always replaces it.
  double best_ours = 1e9;
  double best_cli = 1e9;
  double best_sealed = 1e9;
  fs::path ours_file;
  for (int round = 0; round < kRounds; ++round) {
    std::error_code ec;
    // Both targets go before each round, so neither tool meets the files of the round before. The
    // files of the last round stay for the line counts below.
    fs::remove_all(folder, ec);
    fs::remove(cli_file, ec);
    // Different minutes, so every round writes a file of its own.
    core::ManualClock clock(*core::Timestamp::parse_rfc3339("2025-06-01T10:00:00+00:00") +
                            std::chrono::minutes(round));
    auto start = std::chrono::steady_clock::now();
    auto written = backup::write_backup(*db->db, folder, 7, "", clock);
    const double ours = seconds_since(start);
    if (!written) {
      std::fprintf(stderr, "backup failed: %s\n", written.error().c_str());
      return 1;
    }
    ours_file = written->path;
    const double cli = cli_backup(db_file, cli_file);
    if (cli < 0) {
      std::fprintf(stderr, "sqlite3 .backup failed (is the sqlite3 program installed?)\n");
      return 1;
    }
    // Moves the second round, for example, from 10:01:00 to 10:01:30: later than the plain backup,
    // yet within the same minute.
    clock.advance(std::chrono::seconds(30));
    start = std::chrono::steady_clock::now();
    auto sealed = backup::write_backup(*db->db, folder, 7, "bench-wachtwoord", clock);
    const double sealed_seconds = seconds_since(start);
    if (!sealed) {
      std::fprintf(stderr, "encrypted backup failed: %s\n", sealed.error().c_str());
      return 1;
    }
    std::printf("round %d: backup-now %.3f s, sqlite3 .backup %.3f s, encrypted %.3f s\n",
                round + 1, ours, cli, sealed_seconds);
    best_ours = std::min(best_ours, ours);
    best_cli = std::min(best_cli, cli);
    best_sealed = std::min(best_sealed, sealed_seconds);
  }

  const std::int64_t ours_lines = lines_in(ours_file);
  const std::int64_t cli_lines = lines_in(cli_file);
  // Compares the fastest round of each, which need not be the same round: 0.90 s against 0.75 s
  // gives 1.20 and meets the goal.
  const double ratio = best_ours / best_cli;
  std::printf("lines in the backups: backup-now %lld, sqlite3 .backup %lld\n",
              static_cast<long long>(ours_lines), static_cast<long long>(cli_lines));
  std::printf("sqlite3 .backup:  %.3f s\n", best_cli);
  std::printf("backup-now plain: %.3f s\n", best_ours);
  bench::goal_at_most("plain backup / sqlite3 .backup", ratio, kGoal, 2, "x");
  std::printf("backup-now encrypted: %.3f s (ratio to .backup %.2f)\n", best_sealed,
              best_sealed / best_cli);

  std::error_code ec;
  // Lets go of the pool before its database file is deleted.
  db->db.reset();
  fs::remove_all(db->dir, ec);
  // Checked after the clean-up and ahead of the goal: a copy that lacks lines fails the bench
  // however fast it was.
  if (ours_lines != 2 * kBookings || cli_lines != ours_lines) return 1;
  return bench::goals_exit_status();
}
