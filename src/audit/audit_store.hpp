// Audit store — writing rows of `audit_log` and reading a company's log:
// the background queue of the automatic audit trail, the direct writer that
// handlers call for their own named actions, the page and CSV reads of the
// audit endpoints. A row that cannot be written is logged (target
// "tallvane::audit"), never dropped in silence.
// Thread-safety: AuditQueue is safe from any thread (one lock, one worker
// thread); the free functions are stateless over the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::audit {

// One row to write; `timestamp` and `id` come from the database.
struct AuditRecord {
  std::string company_id;
  std::optional<std::string> user_id;  // the acting user, none for system entries
  std::string action;
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> details;
};

// Inserts one row. A company that does not exist is refused by the table's
// company check.
storage::Result<void> insert_audit_record(storage::Connection& conn, const AuditRecord& record);

// Writes one row now, in the caller's request; a failure is logged and the
// caller goes on.
void write_audit_entry(storage::Pool& db, const AuditRecord& record);
void write_audit_entry(storage::Pool& db, std::string_view company_id, std::string_view action,
                       std::string_view entity_type, std::string_view entity_id,
                       std::optional<std::string_view> details);

// Writes rows on a worker thread of its own so an answer never waits for its
// audit row. The rows that queued up while it wrote are written together in
// one transaction (one write-lock turn for many requests). At most `capacity`
// rows wait; beyond that a row is logged as lost.
// The destructor writes what is still queued, then stops the thread.
class AuditQueue {
 public:
  explicit AuditQueue(std::shared_ptr<storage::Pool> db, std::size_t capacity = 10000);
  ~AuditQueue();
  AuditQueue(const AuditQueue&) = delete;
  AuditQueue& operator=(const AuditQueue&) = delete;

  void submit(AuditRecord record);
  // Blocks until every row submitted before the call has been written or has failed.
  void wait_idle();
  // Rows that could not be written since start (failed inserts and overflow).
  std::uint64_t failures() const;

 private:
  void run(std::stop_token stop);

  std::shared_ptr<storage::Pool> db_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<AuditRecord> queue_;
  std::uint64_t submitted_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t failures_ = 0;
  std::jthread worker_;  // last: starts after every member above exists
};

// A row of the log as the endpoints show it.
struct AuditEntry {
  std::int64_t id = 0;
  std::string timestamp;
  std::optional<std::string> user_id;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::string action;
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> details;
};

struct AuditFilter {
  std::optional<std::string> entity_type;  // compared exactly when given
  std::optional<std::string> entity_id;
};

// The number of the company's rows that pass the filter.
storage::Result<std::int64_t> count_audit_entries(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  const AuditFilter& filter);
// One page, newest first.
storage::Result<std::vector<AuditEntry>> list_audit_entries(storage::Connection& conn,
                                                            std::string_view company_id,
                                                            const AuditFilter& filter,
                                                            std::uint64_t limit,
                                                            std::uint64_t offset);
// The company's whole log, newest first.
storage::Result<std::vector<AuditEntry>> all_audit_entries(storage::Connection& conn,
                                                           std::string_view company_id);

// The CSV file of the export: UTF-8 byte-order mark, the header
// "timestamp;user_id;username;display_name;action;entity_type;entity_id;details",
// one line per entry, ";" between fields, line feeds only. `details` is always
// quoted; another field is quoted only when it holds ";", a quote or a line
// break; quotes inside quotes are doubled. A text cell that begins with "=",
// "+", "-", "@", a tab or a carriage return gets a leading "'" so that no
// spreadsheet runs it as a formula; the placeholder "-" alone is left as it is.
std::string audit_csv(const std::vector<AuditEntry>& entries);

}  // namespace tallvane::audit
