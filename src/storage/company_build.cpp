#include "storage/company_build.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include <sqlite3.h>

#include "core/logging.hpp"
#include "platform/file_io.hpp"
#include "storage/long_write_wait.hpp"
#include "storage/sql_identifier.hpp"
#include "storage/tenant_copy.hpp"
#include "storage/write_queue.hpp"

namespace tallvane::storage {

namespace {

using Clock = std::chrono::steady_clock;

// Each slice of a long write beats as it opens: another process's sweep
// leaves a write whose beat is fresh.
constexpr std::string_view kMarkLongWriteSql =
    "UPDATE long_writes SET writing = ?1, beat_at = CASE WHEN ?1 = 1 THEN "
    "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER) ELSE beat_at END WHERE id = ?2";

std::mutex& observer_mutex() {
  static std::mutex mu;
  return mu;
}

std::function<void()>& slice_observer() {
  static std::function<void()> observer;
  return observer;
}

void notify_slice_observer() {
  std::function<void()> observer;
  {
    std::lock_guard lock(observer_mutex());
    observer = slice_observer();
  }
  if (observer) observer();
}

std::mutex& active_mutex() {
  static std::mutex mu;
  return mu;
}

std::set<std::string, std::less<>>& active_builds() {
  static std::set<std::string, std::less<>> ids;
  return ids;
}


// Deletes the rows `select_rowids` names (?1 the company, ?2 the batch size)
// from `table`, a batch per statement, yielding between them.
Result<std::int64_t> delete_in_batches(WriteSlices& slices, std::string_view table,
                                       std::string_view select_rowids, std::string_view id) {
  Connection& conn = slices.conn();
  const std::string sql = fmt::format("DELETE FROM {} WHERE rowid IN ({})",
                                      quote_identifier(table), select_rowids);
  std::int64_t batch = 500;
  std::int64_t total = 0;
  for (;;) {
    const auto start = Clock::now();
    auto removed = conn.execute(sql, {std::string(id), batch});
    if (!removed) return std::unexpected(std::move(removed.error()));
    total += *removed;
    if (auto yielded = slices.yield(); !yielded) return std::unexpected(yielded.error());
    if (*removed < batch) return total;
    batch = next_slice_batch(batch, Clock::now() - start);
  }
}

}  // namespace

std::int64_t next_slice_batch(std::int64_t batch, Clock::duration took) {
  constexpr std::int64_t kMin = 64;
  constexpr std::int64_t kMax = 20000;
  // Small enough that a slice cut short for a writer in line ends soon.
  const auto aim = std::chrono::duration_cast<Clock::duration>(kWriteSliceBudget) / 6;
  if (took <= Clock::duration::zero()) return std::min(kMax, batch * 2);
  const double scaled = static_cast<double>(batch) * static_cast<double>(aim.count()) /
                        static_cast<double>(took.count());
  const auto grown = std::min(static_cast<std::int64_t>(scaled), batch * 2);
  return std::clamp<std::int64_t>(grown, kMin, kMax);
}

namespace {
std::atomic<std::int64_t> slice_budget_ms{kWriteSliceBudget.count()};
}  // namespace

std::chrono::milliseconds write_slice_budget() {
  return std::chrono::milliseconds(slice_budget_ms.load(std::memory_order_relaxed));
}

void set_write_slice_budget(std::chrono::milliseconds budget) {
  slice_budget_ms.store(budget.count(), std::memory_order_relaxed);
}

namespace {

// The sync level can change only outside a transaction.
void restore_synchronous(Connection& conn, std::int64_t& level) {
  if (level < 0) return;
  (void)conn.execute(fmt::format("PRAGMA main.synchronous = {}", level));
  level = -1;
}

// Syncs the connection's write-ahead log to disk; nothing when none is open.
Result<void> sync_log(Connection& conn) {
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
      log == nullptr || log->pMethods == nullptr) {
    return {};
  }
  if (log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) != SQLITE_OK) {
    return std::unexpected(DomainError::storage("could not sync the write-ahead log"));
  }
  return {};
}

}  // namespace

Result<WriteSlices> WriteSlices::begin(Connection& conn) {
  WriteSlices slices(&conn, write_slice_budget());
  // A sync per slice cost as much as the slice's own work: the log is synced
  // by the caller's last commit instead.
  if (auto level = conn.query_one("PRAGMA main.synchronous"); level && *level) {
    const std::int64_t own = (**level).int64(0);
    if (own > 1 && conn.execute("PRAGMA main.synchronous = NORMAL")) {
      slices.synchronous_ = own;
      // For starting the writing out of each slice's part of the log after
      // its commit: else the last sync writes all of it at once, hundreds of
      // megabytes for a large company, while the caller waits.
      const char* file = sqlite3_db_filename(conn.raw(), "main");
      const char* log = file != nullptr && *file != '\0' ? sqlite3_filename_wal(file) : nullptr;
      if (log != nullptr && *log != '\0') slices.log_.reset(::open(log, O_RDONLY | O_CLOEXEC));
    }
  }
  if (auto opened = slices.open_slice(); !opened) return std::unexpected(opened.error());
  return slices;
}

WriteSlices::~WriteSlices() {
  if (conn_ == nullptr) return;
  tx_.reset();
  conn_->set_writes_after_others(false);
  restore_synchronous(*conn_, synchronous_);
  conn_->set_checkpoints_deferred(false);
}

Result<void> WriteSlices::open_slice() {
  conn_->set_checkpoints_deferred(true);
  conn_->set_writes_after_others(true);
  auto tx = Tx::begin(*conn_, Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  tx_.emplace(std::move(*tx));
  started_ = Clock::now();
  if (!long_write_.empty()) {
    if (auto marked = conn_->execute(kMarkLongWriteSql, {std::int64_t{1}, long_write_}); !marked) {
      return std::unexpected(std::move(marked.error()));
    }
  }
  return {};
}

Result<void> WriteSlices::own_long_write(std::string id) {
  long_write_ = std::move(id);
  if (!tx_) return {};
  auto marked = conn_->execute(kMarkLongWriteSql, {std::int64_t{1}, long_write_});
  if (!marked) return std::unexpected(std::move(marked.error()));
  return {};
}

bool WriteSlices::due() const {
  const auto worked = Clock::now() - started_;
  const auto& line = conn_->write_queue();
  // Without a line no writer in it can be seen: the slice keeps its budget.
  if (!line) return worked >= work_budget_;
  // A writer in line waits for the end of the slice: a short one then, while
  // the long write still moves on.
  if (line->waiting() > 0) return worked >= work_budget_ / 4;
  return worked >= alone_budget_;
}

Result<void> WriteSlices::yield() {
  if (!due()) return {};
  if (auto committed = commit_slice(); !committed) return committed;
  // After the commit's own time is taken: the call may wait for the disk's
  // queue, which is no cost of the commit for the next slice's budget.
  if (log_) platform::start_writeback(log_.get());
  notify_slice_observer();
  return open_slice();
}

Result<void> WriteSlices::commit_slice() {
  if (!tx_) return std::unexpected(DomainError::storage("write slices already finished"));
  // Between the slices the company's guard refuses every other writer.
  if (!long_write_.empty()) {
    if (auto marked = conn_->execute(kMarkLongWriteSql, {std::int64_t{0}, long_write_}); !marked) {
      return std::unexpected(std::move(marked.error()));
    }
  }
  const auto commit_start = Clock::now();
  auto committed = tx_->commit();
  if (!committed) return committed;
  tx_.reset();
  // Readers see the registration from this commit on (the last slice's
  // commit removes it instead).
  if (!long_write_.empty() && !registration_ends_) note_long_write_registered(long_write_);
  const auto now = Clock::now();
  const auto budget = std::chrono::duration_cast<Clock::duration>(budget_);
  if (budget <= Clock::duration::zero()) return {};
  const auto worked = commit_start - started_;
  const auto commit = now - commit_start;
  // The commit writes the slice's pages to the log, which takes longer the
  // more the slice changed: the next slice works for less when this one,
  // commit included, held the turn beyond its budget. Only a slice that
  // kept to its budget tells: one that went on while nobody waited meant to
  // hold the turn longer.
  if (worked <= work_budget_ + budget / 8) {
    const auto held = now - started_;
    if (held > budget) {
      work_budget_ = std::max(budget / 8, work_budget_ * budget.count() / held.count());
    } else {
      work_budget_ = std::min(budget, work_budget_ + budget / 16);
    }
  }
  // The work while nobody waits: shrunk at once by a commit past the aim,
  // grown by at most half only after a slice that used all of it.
  const auto aim = std::chrono::duration_cast<Clock::duration>(kWriteSliceCommitAim);
  const auto most = std::chrono::duration_cast<Clock::duration>(kWriteSliceAloneMost);
  if (commit > aim) {
    alone_budget_ = alone_budget_ * aim.count() / commit.count();
  } else if (worked >= alone_budget_) {
    const auto grown = commit > Clock::duration::zero()
                           ? alone_budget_ * aim.count() / commit.count()
                           : alone_budget_ * 3 / 2;
    alone_budget_ = std::min(grown, alone_budget_ * 3 / 2);
  }
  alone_budget_ = std::clamp(alone_budget_, work_budget_, std::max(work_budget_, most));
  return {};
}

Result<void> WriteSlices::finish() {
  conn_->set_writes_after_others(false);
  if (auto committed = commit_slice(); !committed) return committed;
  // The last slice may hold the caller's reveal: the log is synced as a
  // commit at the connection's own level would have, so a write answered
  // as done is on disk. (The level cannot change inside a transaction.)
  const std::int64_t own = synchronous_;
  restore_synchronous(*conn_, synchronous_);
  if (own > 1) {
    if (auto synced = sync_log(*conn_); !synced) return synced;
  }
  log_.reset();
  conn_->set_checkpoints_deferred(false);
  return {};
}

void notify_write_slice_observer() { notify_slice_observer(); }

void set_write_slice_observer(std::function<void()> observer) {
  std::lock_guard lock(observer_mutex());
  slice_observer() = std::move(observer);
}

Result<std::vector<std::string>> company_scoped_tables(Connection& conn) {
  auto names = conn.query(R"(
      SELECT m.name FROM sqlite_master m
       WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' AND m.name <> 'companies'
         AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) c WHERE c.name = 'company_id')
       ORDER BY m.rowid DESC)");
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<std::string> tables;
  tables.reserve(names->size());
  for (const Row& r : *names) tables.push_back(r.str(0));
  return tables;
}

Result<void> register_company_build(Connection& conn, std::string_view id, std::string_view kind,
                                    std::string_view started_at) {
  auto inserted =
      conn.execute("INSERT INTO company_builds (id, kind, started_at) VALUES (?1, ?2, ?3)",
                   {std::string(id), std::string(kind), std::string(started_at)});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

ActiveCompanyBuild::ActiveCompanyBuild(std::string id) : id_(std::move(id)) {
  std::lock_guard lock(active_mutex());
  active_builds().insert(id_);
}

ActiveCompanyBuild::~ActiveCompanyBuild() {
  std::lock_guard lock(active_mutex());
  active_builds().erase(id_);
}

std::optional<ActiveCompanyBuild> ActiveCompanyBuild::claim(std::string id) {
  std::lock_guard lock(active_mutex());
  if (!active_builds().insert(id).second) return std::nullopt;
  return std::optional<ActiveCompanyBuild>(std::in_place, Claimed{}, std::move(id));
}

ActiveCompanyBuild::ActiveCompanyBuild(Claimed /*unused*/, std::string id) : id_(std::move(id)) {}

bool is_active_build(std::string_view id) {
  std::lock_guard lock(active_mutex());
  return active_builds().contains(id);
}

Result<std::int64_t> remove_company_rows_in_slices(Connection& conn, std::string_view id) {
  auto tables = company_scoped_tables(conn);
  if (!tables) return std::unexpected(std::move(tables.error()));
  auto slices = WriteSlices::begin(conn);
  if (!slices) return std::unexpected(std::move(slices.error()));
  auto visible = conn.query_one("SELECT 1 FROM companies WHERE id = ?1", {std::string(id)});
  if (!visible) return std::unexpected(std::move(visible.error()));
  std::int64_t total = 0;
  if (!*visible) {
    // Attachments hang off the company's messages and have no company_id of their own.
    auto attachments = delete_in_batches(
        *slices, "mailbox_attachments",
        "SELECT a.rowid FROM mailbox_attachments a JOIN mailbox_messages m ON m.id = "
        "a.message_id WHERE m.company_id = ?1 LIMIT ?2",
        id);
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    total += *attachments;
    for (const std::string& table : *tables) {
      // The name comes from sqlite_master, never from the request; quoted all the same.
      auto removed = delete_in_batches(
          *slices, table,
          fmt::format("SELECT rowid FROM {} WHERE company_id = ?1 LIMIT ?2",
                      quote_identifier(table)),
          id);
      if (!removed) return std::unexpected(std::move(removed.error()));
      total += *removed;
    }
  }
  if (auto gone = conn.execute("DELETE FROM company_builds WHERE id = ?1", {std::string(id)});
      !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  if (auto done = slices->finish(); !done) return std::unexpected(done.error());
  return total;
}

Result<bool> company_build_triggers_covered(Connection& conn) {
  auto rows = conn.query(
      "SELECT name, lower(tbl_name) FROM main.sqlite_master WHERE type = 'trigger' UNION ALL "
      "SELECT name, lower(tbl_name) FROM temp.sqlite_master WHERE type = 'trigger'");
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const Row& row : *rows) {
    if (!is_tenant_copy_covered_trigger(row.str(1), row.str(0))) return false;
  }
  return true;
}

TriggersOffScope::TriggersOffScope(Connection& conn) : conn_(conn) {
  sqlite3* db = conn_.raw();
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &previous_) != SQLITE_OK) return;
  int now = previous_;
  if (previous_ != 0 &&
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &now) == SQLITE_OK) {
    off_ = now == 0;
  }
}

TriggersOffScope::~TriggersOffScope() {
  if (off_) (void)sqlite3_db_config(conn_.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, previous_, nullptr);
}

std::size_t sweep_company_builds(Pool& pool) {
  auto& log = core::log::get("tallvane::storage");
  auto conn = pool.acquire();
  if (!conn) {
    log.warn("Could not sweep unfinished company builds: {}", conn.error().display());
    return 0;
  }
  auto rows = (*conn)->query("SELECT id, kind FROM company_builds ORDER BY started_at");
  if (!rows) {
    log.warn("Could not read unfinished company builds: {}", rows.error().display());
    return 0;
  }
  std::size_t swept = 0;
  for (const Row& row : *rows) {
    const std::string id = row.str(0);
    const auto working = ActiveCompanyBuild::claim(id);
    if (!working) continue;
    auto removed = remove_company_rows_in_slices(**conn, id);
    if (!removed) {
      log.warn("Could not remove the unfinished {} of company '{}': {}", row.str(1), id,
               removed.error().display());
      continue;
    }
    log.info("Removed the unfinished {} of company '{}' ({} rows)", row.str(1), id, *removed);
    ++swept;
  }
  return swept;
}

}  // namespace tallvane::storage
