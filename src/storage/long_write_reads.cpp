#include "storage/long_write_reads.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "storage/company_build.hpp"
#include "storage/long_write.hpp"
#include "storage/long_write_wait.hpp"

namespace tallvane::storage {

namespace {

thread_local LongWriteReads* watching_reads = nullptr;

// What the undo records of a registration named, up to which record.
struct UndoTables {
  std::string company;
  std::int64_t last_record = 0;
  std::set<std::string, std::less<>> tables;
};

struct UndoTablesCache {
  std::mutex mu;
  std::map<std::string, UndoTables, std::less<>> by_write;
};

UndoTablesCache& undo_tables_cache() {
  static UndoTablesCache cache;
  return cache;
}

template <typename A, typename B>
bool meet(const A& read, const B& written) {
  return std::any_of(read.begin(), read.end(),
                     [&](const auto& table) { return written.contains(table); });
}

}  // namespace

Result<LongWritesInProgress> long_writes_in_progress(Connection& conn, std::string_view company) {
  LongWritesInProgress out;
  out.company = std::string(company);
  out.begun = long_writes_begun(company) + long_writes_begun(kInstallationLongWrite);
  // The company's own registration first: its refusal names the company.
  auto registered = conn.query(
      "SELECT id, company FROM long_writes WHERE company IN (?1, ?2) ORDER BY company <> ?1",
      {out.company, std::string(kInstallationLongWrite)});
  if (!registered) return std::unexpected(std::move(registered.error()));
  UndoTablesCache& cache = undo_tables_cache();
  for (const Row& row : *registered) {
    const std::string id = row.str(0);
    const std::string of = row.str(1);
    std::int64_t from = 0;
    {
      std::lock_guard lock(cache.mu);
      if (auto it = cache.by_write.find(id); it != cache.by_write.end()) from = it->second.last_record;
    }
    // Only the records since the last look: a large write's records are read once.
    auto named = conn.query(
        "SELECT table_name, max(id) FROM long_write_undo WHERE write_id = ?1 AND id > ?2 "
        "GROUP BY table_name",
        {id, from});
    if (!named) return std::unexpected(std::move(named.error()));
    {
      std::lock_guard lock(cache.mu);
      UndoTables& kept = cache.by_write[id];
      kept.company = of;
      for (const Row& table : *named) {
        kept.tables.insert(table.str(0));
        kept.last_record = std::max(kept.last_record, table.int64(1));
      }
      out.tables.insert(kept.tables.begin(), kept.tables.end());
    }
    out.ids.insert(id);
    if (!out.refusal) {
      auto refused = refuse_while_long_write(conn, of);
      if (!refused && is_long_write_refusal(refused.error())) out.refusal = std::move(refused.error());
    }
  }
  // A write of these companies no longer registered is done with.
  std::lock_guard lock(cache.mu);
  std::erase_if(cache.by_write, [&](const auto& entry) {
    const bool ours =
        entry.second.company == company || entry.second.company == kInstallationLongWrite;
    return ours && !out.ids.contains(entry.first);
  });
  return out;
}

LongWriteReads::LongWriteReads(LongWritesInProgress at_start)
    : at_start_(std::move(at_start)), previous_(watching_reads) {
  watching_reads = this;
}

LongWriteReads::~LongWriteReads() {
  if (watching_) watching_reads = previous_;
}

LongWriteReads* LongWriteReads::active() { return watching_reads; }

std::set<std::string, std::less<>> LongWriteReads::tables_read() const {
  std::set<std::string, std::less<>> out;
  for (const auto& tables : read_) out.insert(tables->begin(), tables->end());
  return out;
}

std::optional<DomainError> LongWriteReads::reading(
    const std::shared_ptr<const std::vector<std::string>>& tables) {
  // A statement that reads no table (a ping) shows nothing of a write.
  if (!tables || tables->empty()) return std::nullopt;
  if (seen_.insert(tables.get()).second) read_.push_back(tables);
  if (stopped_) return at_start_.refusal;
  if (!at_start_.refusal || !meet(*tables, at_start_.tables)) return std::nullopt;
  stopped_ = true;
  return at_start_.refusal;
}

std::optional<DomainError> LongWriteReads::settle(Connection* conn) {
  if (watching_) {
    watching_ = false;
    watching_reads = previous_;
  }
  if (stopped_) return at_start_.refusal;
  const std::set<std::string, std::less<>> read = tables_read();
  if (read.empty()) return std::nullopt;
  // Unreadable now: what was known at the start decides.
  if (conn == nullptr) return at_start_.ids.empty() ? std::nullopt : at_start_.refusal;
  auto now = long_writes_in_progress(*conn, at_start_.company);
  if (!now) return at_start_.ids.empty() ? std::nullopt : at_start_.refusal;
  if (now->refusal && meet(read, now->tables)) return now->refusal;
  // A write that ended while the read ran, or began and ended, may have
  // written after its records were last seen: any table it could write
  // counts.
  const bool ended = std::any_of(at_start_.ids.begin(), at_start_.ids.end(),
                                 [&](const std::string& id) { return !now->ids.contains(id); });
  const auto came = static_cast<std::uint64_t>(std::count_if(
      now->ids.begin(), now->ids.end(),
      [&](const std::string& id) { return !at_start_.ids.contains(id); }));
  const bool came_and_went = now->begun > at_start_.begun + came;
  if (!ended && !came_and_went) return std::nullopt;
  auto scoped = company_scoped_tables(*conn);
  std::set<std::string, std::less<>> writable;
  if (scoped) writable.insert(scoped->begin(), scoped->end());
  writable.insert("companies");
  for (std::string_view table : kInstallationGuardedTables) writable.emplace(table);
  if (scoped && !meet(read, writable)) return std::nullopt;
  if (ended && at_start_.refusal) return at_start_.refusal;
  if (now->refusal) return now->refusal;
  std::optional<RunningLongWrite> last = last_long_write_begun(at_start_.company);
  if (!last) last = last_long_write_begun(kInstallationLongWrite);
  return DomainError::long_write_running(at_start_.company, last ? last->kind : std::string(),
                                         last ? last->started_at : std::string());
}

std::optional<DomainError> note_statement_reads(
    const std::shared_ptr<const std::vector<std::string>>& tables) {
  LongWriteReads* watch = watching_reads;
  if (watch == nullptr) return std::nullopt;
  return watch->reading(tables);
}

}  // namespace tallvane::storage
