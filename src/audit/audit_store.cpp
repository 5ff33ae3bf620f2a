/*
 * Moves audit rows from callers into audit_log and reads them back as counts, pages or CSV text.
 * Both write paths end in insert_audit_record: write_audit_entry calls it at once on a pooled
 * connection, while AuditQueue::submit only queues the record and run passes batches to
 * write_audit_batch on the worker thread. mu_ guards the queue and its counters and is released
 * during database work. On both paths a row that fails ends in log_lost, not in an error to the
 * caller. The count and the page share one WHERE clause, so a total always describes the same
 * filter as its page.
 */
#include "audit/audit_store.hpp"

#include <algorithm>
#include <cstdint>

#include "core/csv_cell.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace tallvane::audit {

namespace {

// An absent value is stored as SQL NULL, which keeps it distinct from an empty string.
storage::Value opt(const std::optional<std::string>& v) {
  if (v) return *v;
  return storage::Null{};
}

void log_lost(const AuditRecord& record, std::string_view why) {
  TV_ERROR("tallvane::audit", "Audit entry not written: company={} action={} entity={}/{}: {}",
           record.company_id, record.action, record.entity_type, record.entity_id, why);
}

// entry_of reads these columns by position, so a change of order here must be made there too. The
// LEFT JOIN keeps rows that have no user or whose user is no longer in users; their two name
// columns are then NULL.
constexpr std::string_view kEntryColumns =
    "SELECT a.id, a.timestamp, a.user_id, u.username, u.display_name, a.action, "
    "a.entity_type, a.entity_id, a.details FROM audit_log a LEFT JOIN users u ON u.id = a.user_id ";

AuditEntry entry_of(const storage::Row& r) {
  AuditEntry e;
  e.id = r.int64(0);
  e.timestamp = r.str(1);
  e.user_id = r.text(2);
  e.username = r.text(3);
  e.display_name = r.text(4);
  e.action = r.str(5);
  e.entity_type = r.str(6);
  e.entity_id = r.str(7);
  e.details = r.text(8);
  return e;
}

// Values for ?1 to ?5 of kFilterWhere, in that order. Each optional filter becomes a 0/1 switch
// and a value: with only entity_type "journal" given, the list after the company is 1, "journal",
// 0, "". A switch of 0 makes its condition true for every row, so the "" beside it is never
// decisive.
std::vector<storage::Value> filter_params(std::string_view company_id, const AuditFilter& f) {
  return {std::string(company_id), std::int64_t{f.entity_type ? 1 : 0}, f.entity_type.value_or(""),
          std::int64_t{f.entity_id ? 1 : 0}, f.entity_id.value_or("")};
}

constexpr std::string_view kFilterWhere =
    "WHERE a.company_id = ?1 AND (?2 = 0 OR a.entity_type = ?3) AND (?4 = 0 OR a.entity_id = ?5) ";

void append_cell(std::string& out, std::string_view value, bool always_quote) {
  out += core::csv_cell(value, always_quote);
}

// The rows that queued up while the worker wrote the last ones.
constexpr std::size_t kMaxAuditBatch = 256;

// Writes each row in a statement of its own; returns how many were lost (each
// is logged).
std::uint64_t write_audit_rows_one_by_one(storage::Connection& conn,
                                          const std::vector<AuditRecord>& records) {
  std::uint64_t lost = 0;
  for (const AuditRecord& record : records) {
    // A failure does not end the loop, so the rows after it still get their turn.
    if (auto r = insert_audit_record(conn, record); !r) {
      ++lost;
      log_lost(record, r.error().display());
    }
  }
  return lost;
}

// Writes the rows that waited together in one transaction, so that under load
// the trail takes the write lock once per batch rather than once per request.
// The transaction is the pool's shared commit: rows queued while uploads are
// stored go out in the uploads' commit, one log sync for both, instead of a
// commit of their own between two of theirs. When any row fails the batch is
// undone and each row written alone, so one refused row (a company that does
// not exist) costs no other.
std::uint64_t write_audit_batch(storage::Pool& db, const std::vector<AuditRecord>& records) {
  auto batch = db.group_commit().run(db, [&](storage::Connection& conn) -> storage::Result<void> {
    for (const AuditRecord& record : records) {
      // Returning the error makes the shared run fail, which leads to the row-by-row retry below.
      // Nothing is logged here, because the retry may still write this row.
      if (auto r = insert_audit_record(conn, record); !r) return r;
    }
    return {};
  });
  if (batch) return 0;
  auto conn = db.acquire();
  if (!conn) {
    // Without a connection no row can be retried, so each one is logged and the whole batch counts
    // as lost.
    for (const AuditRecord& record : records) log_lost(record, conn.error().display());
    return records.size();
  }
  return write_audit_rows_one_by_one(**conn, records);
}

}  // namespace

storage::Result<void> insert_audit_record(storage::Connection& conn, const AuditRecord& record) {
  auto r = conn.execute(
      "INSERT INTO audit_log (company_id, user_id, action, entity_type, entity_id, details) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {record.company_id, opt(record.user_id), record.action, record.entity_type, record.entity_id,
       opt(record.details)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

void write_audit_entry(storage::Pool& db, const AuditRecord& record) {
  auto conn = db.acquire();
  if (!conn) {
    log_lost(record, conn.error().display());
    return;
  }
  if (auto r = insert_audit_record(**conn, record); !r) log_lost(record, r.error().display());
}

void write_audit_entry(storage::Pool& db, std::string_view company_id, std::string_view action,
                       std::string_view entity_type, std::string_view entity_id,
                       std::optional<std::string_view> details) {
  // user_id stays unset in this form, so the row is stored as a system entry. A caller that knows
  // the acting user fills an AuditRecord itself.
  AuditRecord record;
  record.company_id = company_id;
  record.action = action;
  record.entity_type = entity_type;
  record.entity_id = entity_id;
  if (details) record.details = std::string(*details);
  write_audit_entry(db, record);
}

AuditQueue::AuditQueue(std::shared_ptr<storage::Pool> db, std::size_t capacity)
    : db_(std::move(db)), capacity_(capacity), worker_([this](std::stop_token st) { run(st); }) {}

// The stop request only ends the wait in run; rows still queued are written first, so this can
// block for as long as those writes take. The join comes before any member that the worker uses is
// destroyed.
AuditQueue::~AuditQueue() {
  worker_.request_stop();
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void AuditQueue::submit(AuditRecord record) {
  {
    std::lock_guard lock(mu_);
    // Only waiting rows count against the capacity. Rows the worker has already taken are out of
    // queue_, so with a capacity of 10000 up to 256 more may be in the middle of being written. A
    // refused row raises failures_ but not submitted_, so wait_idle does not wait for it.
    if (queue_.size() >= capacity_) {
      ++failures_;
      log_lost(record, "audit queue full");
      return;
    }
    queue_.push_back(std::move(record));
    ++submitted_;
  }
  // Notified after the lock is released, so the worker does not wake only to block on mu_.
  wake_.notify_one();
}

void AuditQueue::wait_idle() {
  std::unique_lock lock(mu_);
  // The target is fixed at the time of the call, so later submits cannot prolong the wait. Rows
  // leave the queue in order, so done_ reaching the target means exactly the earlier rows are
  // finished: with 5 submitted and 3 done, this returns once done_ is 5 or more.
  const std::uint64_t target = submitted_;
  idle_.wait(lock, [&] { return done_ >= target; });
}

std::uint64_t AuditQueue::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

void AuditQueue::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  std::vector<AuditRecord> batch;
  for (;;) {
    // Returns when a row is queued or a stop is requested. After a stop it no longer blocks, so
    // 300 queued rows go out as 256, then 44, and the next pass finds the queue empty and ends.
    wake_.wait(lock, stop, [this] { return !queue_.empty(); });
    // On stop the rows still queued are written before the thread ends.
    if (queue_.empty()) return;
    batch.clear();
    const std::size_t take = std::min(queue_.size(), kMaxAuditBatch);
    for (std::size_t i = 0; i < take; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Submitters can go on queueing while the batch is written. What they add forms the next
    // batch.
    lock.unlock();
    const std::uint64_t lost = write_audit_batch(*db_, batch);
    lock.lock();
    // Lost rows count as done too; otherwise one failed insert would leave wait_idle blocked for
    // good.
    done_ += batch.size();
    failures_ += lost;
    idle_.notify_all();
  }
}

storage::Result<std::int64_t> count_audit_entries(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  const AuditFilter& filter) {
  auto row =
      conn.query_one(std::string("SELECT COUNT(*) FROM audit_log a ") + std::string(kFilterWhere),
                     filter_params(company_id, filter));
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? (*row)->int64(0) : 0;
}

storage::Result<std::vector<AuditEntry>> list_audit_entries(storage::Connection& conn,
                                                            std::string_view company_id,
                                                            const AuditFilter& filter,
                                                            std::uint64_t limit,
                                                            std::uint64_t offset) {
  auto params = filter_params(company_id, filter);
  // SQLite reads LIMIT and OFFSET as signed 64-bit numbers.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // These become ?6 and ?7, so they must follow the five filter values in this order. The cap
  // comes before the cast because a larger number would turn negative: SQLite takes a negative
  // OFFSET as 0, so an offset of 2^63 would show the first page instead of an empty one.
  params.emplace_back(static_cast<std::int64_t>(std::min(limit, kMax)));
  params.emplace_back(static_cast<std::int64_t>(std::min(offset, kMax)));
  auto rows = conn.query(std::string(kEntryColumns) + std::string(kFilterWhere) +
                             "ORDER BY a.timestamp DESC LIMIT ?6 OFFSET ?7",
                         params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<AuditEntry> out;
  out.reserve(rows->size());
  for (const storage::Row& r : *rows) out.push_back(entry_of(r));
  return out;
}

storage::Result<std::vector<AuditEntry>> all_audit_entries(storage::Connection& conn,
                                                           std::string_view company_id) {
  auto rows =
      conn.query(std::string(kEntryColumns) + "WHERE a.company_id = ?1 ORDER BY a.timestamp DESC",
                 {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<AuditEntry> out;
  out.reserve(rows->size());
  for (const storage::Row& r : *rows) out.push_back(entry_of(r));
  return out;
}

std::string audit_csv(const std::vector<AuditEntry>& entries) {
  std::string out = "\xEF\xBB\xBF";
  out += "timestamp;user_id;username;display_name;action;entity_type;entity_id;details\n";
  // Each entry writes seven separators even when its optional fields are absent, so its eight
  // cells stay under the eight header names.
  for (const AuditEntry& e : entries) {
    append_cell(out, e.timestamp, false);
    out += ';';
    append_cell(out, e.user_id.value_or(""), false);
    out += ';';
    append_cell(out, e.username.value_or(""), false);
    out += ';';
    append_cell(out, e.display_name.value_or(""), false);
    out += ';';
    append_cell(out, e.action, false);
    out += ';';
    append_cell(out, e.entity_type, false);
    out += ';';
    append_cell(out, e.entity_id, false);
    out += ';';
    append_cell(out, e.details.value_or(""), true);
    out += '\n';
  }
  return out;
}

}  // namespace tallvane::audit
