// storage::LongWriteReads — what a read of a company meets of the long
// writes of that company (and of the installation's own tables): the
// tables a registered write is writing are the tables its undo records
// name, and a read that reads one of them while the write is registered
// would show part of the write, a state the company never had. Every
// statement a watched thread runs reports the tables SQLite compiled it to
// read (Connection notes them, a view as its tables), so the rule follows
// from what the read does, whichever route or report it came by. A read
// that meets such a table is stopped at that statement; one during which a
// write began or ended is judged after it, by the tables it read in all.
// Thread-safety: the scope is one thread's; the undo tables of the
// registrations are cached for the process behind a lock.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::storage {

// The long writes registered now that a read of a company may meet.
struct LongWritesInProgress {
  std::string company;
  // The registrations (the company's, the installation's), by id.
  std::set<std::string, std::less<>> ids;
  // The tables their undo records name.
  std::set<std::string, std::less<>> tables;
  // The answer to a read that met one: the company's registration, else
  // the installation's (refuse_while_long_write's refusal).
  std::optional<DomainError> refusal;
  // Long writes this process began of the company and the installation.
  std::uint64_t begun = 0;
};

// Read in `conn`'s snapshot (the undo records of each registration only
// from where the last look at it stopped).
Result<LongWritesInProgress> long_writes_in_progress(Connection& conn, std::string_view company);

// While one lives on a thread, every statement the thread runs reports its
// tables read to it: a statement that reads a table a registration of
// `at_start` was writing is not run but answered the refusal, and so is
// every statement after it. Scopes nest (the innermost watches).
class LongWriteReads {
 public:
  explicit LongWriteReads(LongWritesInProgress at_start);
  ~LongWriteReads();
  LongWriteReads(const LongWriteReads&) = delete;
  LongWriteReads& operator=(const LongWriteReads&) = delete;

  // Whether a statement was stopped.
  bool stopped() const { return stopped_; }
  // The tables the thread's statements read so far.
  std::set<std::string, std::less<>> tables_read() const;

  // Ends the watch and judges the read by the long writes in progress now
  // (read in `conn`; null: unreadable): the refusal when it was stopped, when it read a table
  // a registration of now is writing, or when a write began or ended
  // while it read and it read a table of a company (or the installation's
  // guarded tables) at all; none when it showed a state before or after.
  std::optional<DomainError> settle(Connection* conn);

  // For Connection: the statement of `tables` is about to run.
  std::optional<DomainError> reading(const std::shared_ptr<const std::vector<std::string>>& tables);
  static LongWriteReads* active();

 private:
  LongWritesInProgress at_start_;
  LongWriteReads* previous_;
  bool watching_ = true;
  bool stopped_ = false;
  // The statements' table lists, each kept once.
  std::unordered_set<const std::vector<std::string>*> seen_;
  std::vector<std::shared_ptr<const std::vector<std::string>>> read_;
};

// For Connection::run: reports a statement's tables read to the thread's
// watch; the refusal when it must not run.
std::optional<DomainError> note_statement_reads(
    const std::shared_ptr<const std::vector<std::string>>& tables);

}  // namespace tallvane::storage
