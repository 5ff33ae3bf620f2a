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

// Adds to `out` the registrations of `companies` (those not watched yet)
// and of the installation, with their tables and refusals.
Result<void> load_long_writes(Connection& conn, std::vector<std::string> companies,
                              LongWritesInProgress& out) {
  if (!out.begun.contains(kInstallationLongWrite)) companies.emplace_back(kInstallationLongWrite);
  std::erase_if(companies, [&](const std::string& c) { return out.begun.contains(c); });
  std::sort(companies.begin(), companies.end());
  companies.erase(std::unique(companies.begin(), companies.end()), companies.end());
  if (companies.empty()) return {};
  // Counted before the registrations are read: a write registered in
  // between is taken for one that came and went, never missed.
  for (const std::string& c : companies) {
    out.begun[c] = long_writes_begun(c);
    if (c != kInstallationLongWrite) out.companies.insert(c);
  }
  // The registrations are few: read whole, the companies' first.
  auto all = conn.query("SELECT id, company FROM long_writes ORDER BY company = ?1, started_at",
                        {std::string(kInstallationLongWrite)});
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<Row> registered;
  for (Row& row : *all) {
    if (std::binary_search(companies.begin(), companies.end(), row.str(1))) {
      registered.push_back(std::move(row));
    }
  }
  UndoTablesCache& cache = undo_tables_cache();
  std::set<std::string, std::less<>> found;
  for (const Row& row : registered) {
    LongWriteInProgress write;
    write.id = row.str(0);
    write.company = row.str(1);
    std::int64_t from = 0;
    {
      std::lock_guard lock(cache.mu);
      if (auto it = cache.by_write.find(write.id); it != cache.by_write.end()) {
        from = it->second.last_record;
      }
    }
    // Only the records since the last look: a large write's records are read once.
    auto named = conn.query(
        "SELECT table_name, max(id) FROM long_write_undo WHERE write_id = ?1 AND id > ?2 "
        "GROUP BY table_name",
        {write.id, from});
    if (!named) return std::unexpected(std::move(named.error()));
    {
      std::lock_guard lock(cache.mu);
      UndoTables& kept = cache.by_write[write.id];
      kept.company = write.company;
      for (const Row& table : *named) {
        kept.tables.insert(table.str(0));
        kept.last_record = std::max(kept.last_record, table.int64(1));
      }
      write.tables = kept.tables;
    }
    auto refused = refuse_while_long_write(conn, write.company);
    if (!refused && is_long_write_refusal(refused.error()))
      write.refusal = std::move(refused.error());
    found.insert(write.id);
    out.writes.push_back(std::move(write));
  }
  // A write of these companies no longer registered is done with.
  std::lock_guard lock(cache.mu);
  std::erase_if(cache.by_write, [&](const auto& entry) {
    return std::binary_search(companies.begin(), companies.end(), entry.second.company) &&
           !found.contains(entry.first);
  });
  return {};
}

// The tables a write of `company` could write: a company's every table
// with its rows and `companies`; the installation's its rates and
// currencies. Null when they cannot be read (then every table counts).
std::optional<std::set<std::string, std::less<>>> writable_by(Connection& conn,
                                                              std::string_view company) {
  std::set<std::string, std::less<>> out;
  if (company == kInstallationLongWrite) {
    for (std::string_view table : kInstallationGuardedTables) out.emplace(table);
    return out;
  }
  auto scoped = company_scoped_tables(conn);
  if (!scoped) return std::nullopt;
  out.insert(scoped->begin(), scoped->end());
  out.insert("companies");
  return out;
}

}  // namespace

bool LongWritesInProgress::has(std::string_view id) const {
  return std::any_of(writes.begin(), writes.end(),
                     [&](const LongWriteInProgress& w) { return w.id == id; });
}

std::set<std::string, std::less<>> LongWritesInProgress::tables() const {
  std::set<std::string, std::less<>> out;
  for (const LongWriteInProgress& w : writes) out.insert(w.tables.begin(), w.tables.end());
  return out;
}

std::optional<DomainError> LongWritesInProgress::refusal() const {
  for (const LongWriteInProgress& w : writes) {
    if (w.refusal) return w.refusal;
  }
  return std::nullopt;
}

Result<LongWritesInProgress> long_writes_in_progress(Connection& conn, std::string_view company) {
  LongWritesInProgress out;
  std::vector<std::string> companies;
  if (!company.empty()) companies.emplace_back(company);
  if (auto loaded = load_long_writes(conn, std::move(companies), out); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  return out;
}

LongWriteReads::LongWriteReads(LongWritesInProgress at_start, bool stop_statements)
    : watched_(std::move(at_start)), previous_(watching_reads), stops_(stop_statements) {
  watching_reads = this;
}

LongWriteReads::~LongWriteReads() {
  if (watching_) end_watch();
}

void LongWriteReads::end_watch() {
  watching_ = false;
  watching_reads = previous_;
  // The watch around this one judges what was read here too: a nested
  // watch (a mail's figures inside a request) hides nothing from it.
  if (previous_ == nullptr) return;
  for (const auto& tables : read_) {
    if (previous_->seen_.insert(tables.get()).second) previous_->read_.push_back(tables);
  }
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
  if (!stops_) return std::nullopt;
  if (stopped_) return stopped_by_;
  for (const LongWriteInProgress& write : watched_.writes) {
    if (!write.refusal || !meet(*tables, write.tables)) continue;
    stopped_ = true;
    stopped_by_ = write.refusal;
    return stopped_by_;
  }
  return std::nullopt;
}

std::optional<DomainError> LongWriteReads::settle(Connection* conn) {
  if (watching_) end_watch();
  if (stopped_) return stopped_by_;
  // A request that is no read and wrote met the guards: a refusal now would
  // answer a stored write as failed.
  if (wrote_ && !stops_) return std::nullopt;
  const std::set<std::string, std::less<>> read = tables_read();
  if (read.empty()) return std::nullopt;
  if (conn == nullptr) return watched_.refusal();
  LongWritesInProgress now;
  {
    std::vector<std::string> companies(watched_.companies.begin(), watched_.companies.end());
    // Unreadable now: what was known at the start decides.
    if (auto loaded = load_long_writes(*conn, std::move(companies), now); !loaded) {
      return watched_.refusal();
    }
  }
  for (const LongWriteInProgress& write : now.writes) {
    if (write.refusal && meet(read, write.tables)) return write.refusal;
  }
  // A write that ended while the read ran, or began and ended, may have
  // written after its records were last seen: any table it could write
  // counts.
  const auto could_write = [&](std::string_view company,
                               const std::set<std::string, std::less<>>& seen) {
    const auto writable = writable_by(*conn, company);
    return !writable || meet(read, *writable) || meet(read, seen);
  };
  for (const LongWriteInProgress& write : watched_.writes) {
    if (now.has(write.id) || !could_write(write.company, write.tables)) continue;
    if (write.refusal) return write.refusal;
    return DomainError::long_write_running(write.company, std::string(), std::string());
  }
  for (const auto& [company, begun] : now.begun) {
    const auto came = static_cast<std::uint64_t>(
        std::count_if(now.writes.begin(), now.writes.end(), [&](const LongWriteInProgress& w) {
          return w.company == company && !watched_.has(w.id);
        }));
    const auto at = watched_.begun.find(company);
    const std::uint64_t before = at == watched_.begun.end() ? begun : at->second;
    if (begun <= before + came || !could_write(company, {})) continue;
    for (const LongWriteInProgress& write : now.writes) {
      if (write.company == company && write.refusal) return write.refusal;
    }
    const std::optional<RunningLongWrite> last = last_long_write_begun(company);
    return DomainError::long_write_running(company, last ? last->kind : std::string(),
                                           last ? last->started_at : std::string());
  }
  return std::nullopt;
}

std::optional<DomainError> note_statement_reads(
    const std::shared_ptr<const std::vector<std::string>>& tables) {
  LongWriteReads* watch = watching_reads;
  if (watch == nullptr) return std::nullopt;
  return watch->reading(tables);
}

Result<std::map<std::string, CompanyHeldByLongWrite, std::less<>>> companies_held_by_long_writes(
    Connection& conn, const std::vector<std::string>& companies) {
  if (!conn.in_transaction()) {
    return std::unexpected(DomainError::internal(
        "a read of several companies judges their long writes in its own snapshot"));
  }
  for (LongWriteReads* watch = watching_reads; watch != nullptr; watch = watch->previous_) {
    LongWritesInProgress& seen = watch->watched_;
    std::erase_if(seen.writes, [](const LongWriteInProgress& w) {
      return w.company != kInstallationLongWrite;
    });
    std::erase_if(seen.begun, [](const auto& entry) { return entry.first != kInstallationLongWrite; });
    seen.companies.clear();
  }
  std::map<std::string, CompanyHeldByLongWrite, std::less<>> held;
  if (companies.empty()) return held;
  std::vector<std::string> listed = companies;
  std::sort(listed.begin(), listed.end());
  // The registrations are few: read whole, in the read's own snapshot.
  auto rows = conn.query("SELECT company, kind, started_at, stopped IS NOT NULL FROM long_writes");
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const Row& row : *rows) {
    std::string company = row.str(0);
    if (!std::binary_search(listed.begin(), listed.end(), company)) continue;
    CompanyHeldByLongWrite h{company, row.str(1), row.int64(3) != 0, row.str(2)};
    held.insert_or_assign(std::move(company), std::move(h));
  }
  return held;
}

void note_thread_writes() {
  for (LongWriteReads* watch = watching_reads; watch != nullptr; watch = watch->previous_) {
    watch->wrote_ = true;
  }
}

}  // namespace tallvane::storage
