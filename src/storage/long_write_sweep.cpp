// Who runs a long write, and the sweep of those nobody runs: a
// registration names its process (machine, boot, pid and start) and each
// slice refreshes its beat, so a sweep sets back only a write no process
// runs. Also the set back of a copy's writes (nobody runs a copy) and the
// registrations as an administrator sees them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "platform/proc_parse.hpp"
#include "storage/company_build.hpp"
#include "storage/long_write.hpp"
#include "storage/long_write_internal.hpp"

namespace tallvane::storage::long_write_detail {

namespace {

// How long a write another machine runs may go without a beat before a
// sweep takes it as stopped: far past a slice's longest wait for the write
// turn and the longest pause between slices (a read).
constexpr std::int64_t kLongWriteBeatStaleMs = 60'000;

std::string read_proc_text(const char* path) {
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return {};
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return std::string(buf, n);
}

// The start of process `pid` in clock ticks since boot; 0 when there is none.
std::uint64_t process_start_ticks(long pid) {
  const std::string stat = read_proc_text(fmt::format("/proc/{}/stat", pid).c_str());
  if (stat.empty()) return 0;
  const auto parsed = platform::proc::parse_stat(stat);
  return parsed ? parsed->start_ticks : 0;
}

// Whether process `pid`, started at `start` ticks since boot, still runs:
// some thread of it has not ended. A process killed outright stays a zombie
// until its parent reaps it (and closes its files, the database lock
// among them, before it becomes one), yet it holds no write.
bool process_runs(long pid, std::uint64_t start) {
  const std::string stat = read_proc_text(fmt::format("/proc/{}/stat", pid).c_str());
  const auto leader = stat.empty() ? std::nullopt : platform::proc::parse_stat(stat);
  if (!leader || leader->start_ticks != start) return false;
  // The first thread may have ended while others go on.
  std::error_code ec;
  bool seen = false;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string text = read_proc_text((it->path() / "stat").c_str());
    const auto task = text.empty() ? std::nullopt : platform::proc::parse_stat(text);
    if (!task) continue;
    seen = true;
    if (!platform::proc::task_has_ended(*task)) return true;
  }
  return !seen && !platform::proc::task_has_ended(*leader);
}

// This machine's run: its name and boot.
std::string this_machine_run() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string boot = read_proc_text("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
  return fmt::format("{}/{}", host, boot);
}

}  // namespace

// A long write's owner: this machine's run, then the process's pid and start,
// "host/boot/pid/start". A process that ends (a kill -9 too) is seen gone at
// once on this machine (a zombie too), and a new one with its pid has
// another start.
const std::string& this_process_owner() {
  static const std::string owner = [] {
    const long pid = static_cast<long>(::getpid());
    return fmt::format("{}/{}/{}", this_machine_run(), pid, process_start_ticks(pid));
  }();
  return owner;
}

// Whether the registration of another process's write (its `owner` and
// `beat_at`, NULL when missing) is of a write that still runs: on this
// machine while its process lives; on another while it beat lately. One
// without either (from before the beats) is taken as stopped.
bool runs_elsewhere(const Row& row, int owner_at, int beat_at, std::int64_t now_ms) {
  const std::string owner = row.is_null(owner_at) ? std::string() : row.str(owner_at);
  if (owner == this_process_owner()) return false;
  const std::string machine = this_machine_run();
  if (owner.starts_with(machine + "/")) {
    const std::string rest = owner.substr(machine.size() + 1);
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) return false;
    const long pid = std::strtol(rest.substr(0, slash).c_str(), nullptr, 10);
    const std::uint64_t start = std::strtoull(rest.substr(slash + 1).c_str(), nullptr, 10);
    return pid > 0 && start != 0 && process_runs(pid, start);
  }
  if (row.is_null(beat_at)) return false;
  return now_ms - row.int64(beat_at) < kLongWriteBeatStaleMs;
}

}  // namespace tallvane::storage::long_write_detail

namespace tallvane::storage {

Result<CopySetBack> set_back_long_writes_of_copy(Connection& conn, std::string_view company) {
  auto has_table = conn.query_one(
      "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'long_writes'");
  if (!has_table) return std::unexpected(std::move(has_table.error()));
  CopySetBack out;
  if (!*has_table) return out;
  // A copy from before the guard has no mark to set.
  if (auto marked =
          conn.execute("ALTER TABLE long_writes ADD COLUMN writing INTEGER NOT NULL DEFAULT 0");
      !marked && marked.error().message.find("duplicate column") == std::string::npos) {
    return std::unexpected(std::move(marked.error()));
  }
  // Nor the marks of the beats.
  for (const char* column : {"owner TEXT", "beat_at INTEGER"}) {
    if (auto added = conn.execute(fmt::format("ALTER TABLE long_writes ADD COLUMN {}", column));
        !added && added.error().message.find("duplicate column") == std::string::npos) {
      return std::unexpected(std::move(added.error()));
    }
  }
  {
    // The copy's guards as this installation makes them: a backup's own, of
    // an older version, might not let the set back by.
    auto tx = Tx::begin(conn, Tx::Mode::Immediate);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto guarded = ensure_long_write_guards(conn); !guarded) {
      return std::unexpected(std::move(guarded.error()));
    }
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
  }
  if (auto made = long_write_detail::ensure_resolve_tables(conn); !made) {
    return std::unexpected(made.error());
  }
  auto rows = conn.query(
      "SELECT id, stopped, kind FROM long_writes WHERE company = ?1 ORDER BY started_at",
      {std::string(company)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Nobody works on a copy: its writes are set back whether or not the same
  // writes still run in this process's own database. One whose undo stops
  // (or had stopped) on a row another write changed is finished as an
  // administrator's resolve does: every row still as the write left it set
  // back, every other one kept.
  for (const Row& row : *rows) {
    if (row.is_null(1)) {
      auto undone = long_write_detail::unwind(conn, row.str(0), true);
      if (undone) {
        ++out.writes;
        continue;
      }
      auto stopped = conn.query_one(
          "SELECT 1 FROM long_writes WHERE id = ?1 AND stopped IS NOT NULL", {row.str(0)});
      if (!stopped) return std::unexpected(std::move(stopped.error()));
      if (!*stopped) return std::unexpected(std::move(undone.error()));
    }
    // A booking that is not whole counts nowhere whole: the copy goes
    // without it, and says so.
    long_write_detail::ResolveChoices choices;
    choices.remove_unfinished = true;
    choices.remove_not_whole = true;
    auto resolved = long_write_detail::resolve_in(conn, row.str(0), "", choices);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    for (const std::int64_t number : resolved->removed_bookings) {
      out.removed.push_back({row.str(0), row.str(2), number});
    }
    ++out.writes;
  }
  return out;
}

std::size_t sweep_long_writes(Pool& pool) {
  auto& log = core::log::get("tallvane::storage");
  auto conn = pool.acquire();
  if (!conn) {
    log.warn("Could not sweep unfinished long writes: {}", conn.error().display());
    return 0;
  }
  auto rows =
      (*conn)->query("SELECT id, company, kind, stopped FROM long_writes ORDER BY started_at");
  if (!rows) {
    log.warn("Could not read unfinished long writes: {}", rows.error().display());
    return 0;
  }
  std::size_t swept = 0;
  for (const Row& row : *rows) {
    const std::string id = row.str(0);
    if (!row.is_null(3)) {
      log.warn(
          "The {} of company '{}' (long write '{}') is left for an administrator: its undo "
          "stopped at {}",
          row.str(2), row.str(1), id, row.str(3));
      continue;
    }
    // Running in this process, or swept by its other sweep right now.
    const auto working = ActiveCompanyBuild::claim(id);
    if (!working) continue;
    // Whether it still runs in another process, or finished meanwhile, is
    // read in the undo's first transaction.
    auto undone = long_write_detail::unwind(**conn, id, true, true);
    if (!undone) {
      log.warn("Could not set back the unfinished {} of company '{}': {}", row.str(2), row.str(1),
               undone.error().display());
      continue;
    }
    if (undone->left_running) {
      log.debug("Left the {} of company '{}' alone: another process runs it", row.str(2),
                row.str(1));
      continue;
    }
    if (!undone->set_back) continue;
    log.info("Set back the unfinished {} of company '{}' ({} records)", row.str(2), row.str(1),
             undone->records);
    ++swept;
  }
  // The records of finished writes whose clean-up stopped.
  auto done = (*conn)->query(
      "SELECT DISTINCT write_id FROM long_write_undo WHERE write_id NOT IN "
      "(SELECT id FROM long_writes)");
  if (!done) {
    log.warn("Could not read the undo records of finished long writes: {}", done.error().display());
    return swept;
  }
  for (const Row& row : *done) {
    if (auto cleared = long_write_detail::unwind(**conn, row.str(0), false); !cleared) {
      log.warn("Could not delete the undo records of long write '{}': {}", row.str(0),
               cleared.error().display());
    }
  }
  return swept;
}

Result<std::vector<LongWriteEntry>> list_long_writes(Connection& conn) {
  auto rows =
      conn.query(fmt::format("SELECT id, company, kind, started_at, stopped, owner, "
                             "beat_at, {} FROM long_writes ORDER BY started_at, id",
                             long_write_detail::kNowMillisSql));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<LongWriteEntry> out;
  for (const Row& row : *rows) {
    LongWriteEntry e;
    e.id = row.str(0);
    e.company = row.str(1);
    e.kind = row.str(2);
    e.started_at = row.str(3);
    if (!row.is_null(4)) {
      e.stopped = row.str(4);
      e.state = LongWriteState::Stopped;
    } else if (is_active_build(e.id) ||
               long_write_detail::runs_elsewhere(row, 5, 6, row.int64(7))) {
      e.state = LongWriteState::Running;
    } else {
      e.state = LongWriteState::Unfinished;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string_view long_write_state_name(LongWriteState state) {
  switch (state) {
    case LongWriteState::Running:
      return "running";
    case LongWriteState::Unfinished:
      return "unfinished";
    case LongWriteState::Stopped:
      return "stopped";
  }
  return "unfinished";
}

LongWriteCounts long_write_counts(Pool& pool) {
  LongWriteCounts counts;
  auto conn = pool.acquire();
  if (!conn) return counts;
  auto entries = list_long_writes(**conn);
  if (!entries) return counts;
  for (const LongWriteEntry& e : *entries) {
    ++counts.registered;
    if (e.state == LongWriteState::Stopped) ++counts.stopped;
  }
  return counts;
}

}  // namespace tallvane::storage
