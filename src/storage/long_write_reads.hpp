// storage::LongWriteReads — what a read of a company meets of the long
// writes of that company (and of the installation's own tables): the
// tables a registered write is writing are the tables its undo records
// name, and a read that reads one of them while the write is registered
// would show part of the write, a state the company never had. Every
// statement a watched thread runs reports the tables SQLite compiled it to
// read (Connection notes them, a view as its tables), so the rule follows
// from what the read does, whichever route or report it came by. A read is
// judged by the writes of the company its request names. A read of several
// companies (the dashboard) judges each company itself, in one snapshot with
// the registrations (companies_held_by_long_writes): it leaves out the rows
// of a company a write holds and names that write instead, so one company's
// write takes no other company's figures away. A read that meets such a
// table is stopped at that
// statement; one during which a write began or ended is judged after it,
// by the tables it read in all and those that write could write (an
// installation's write: its rates and currencies only).
// Thread-safety: the scope is one thread's; the undo tables of the
// registrations are cached for the process behind a lock.
#pragma once

#include <map>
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

// A long write registered now that a read may meet.
struct LongWriteInProgress {
  std::string id;
  std::string company;
  // The tables its undo records name.
  std::set<std::string, std::less<>> tables;
  // The answer to a read that meets it (refuse_while_long_write's refusal).
  std::optional<DomainError> refusal;
};

// The long writes registered now of the companies whose rows a read reads,
// and of the installation (its rates and currencies).
struct LongWritesInProgress {
  // The companies whose rows the read reads; the installation is always
  // watched beside them.
  std::set<std::string, std::less<>> companies;
  // The companies' registrations (the first named company's first), then
  // the installation's.
  std::vector<LongWriteInProgress> writes;
  // Long writes this process began (their registration committed), per
  // company and for the installation.
  std::map<std::string, std::uint64_t, std::less<>> begun;

  bool has(std::string_view id) const;
  // The tables the writes are writing, all together.
  std::set<std::string, std::less<>> tables() const;
  // The first write's refusal.
  std::optional<DomainError> refusal() const;
};

// Read in `conn`'s snapshot (the undo records of each registration only
// from where the last look at it stopped): the writes of `company` (none
// when empty) and of the installation.
Result<LongWritesInProgress> long_writes_in_progress(Connection& conn, std::string_view company);

// A company that a registered long write holds, as a read of several
// companies names it in the place of its figures.
struct CompanyHeldByLongWrite {
  std::string company;
  std::string kind;
  // Stopped (waiting for an administrator), else running.
  bool stopped = false;
  // When it was registered, UTC ("%Y-%m-%d %H:%M:%S").
  std::string started_at;
};

// While one lives on a thread, every statement the thread runs reports its
// tables read to it. A read (stop_statements): a statement that reads a
// table a registration of `at_start` was writing is not run but answered
// that write's refusal, and so is every statement after it. Any other
// request is judged only at settle, and only when it wrote nothing (a
// preview): a request that writes meets the guards instead. Scopes nest
// (the innermost watches; when it ends, the one around it is handed the
// tables it read, to judge them as its own).
class LongWriteReads {
 public:
  explicit LongWriteReads(LongWritesInProgress at_start, bool stop_statements = true);
  ~LongWriteReads();
  LongWriteReads(const LongWriteReads&) = delete;
  LongWriteReads& operator=(const LongWriteReads&) = delete;

  // Whether a statement was stopped.
  bool stopped() const { return stopped_; }
  // Whether no registration of the companies watched was seen (at the
  // start, or as another company was noted read).
  bool watches_no_write() const { return watched_.writes.empty(); }
  // The tables the thread's statements read so far.
  std::set<std::string, std::less<>> tables_read() const;

  // Ends the watch and judges the read by the long writes in progress now
  // of the companies watched (read in `conn`; null: unreadable): the
  // refusal when it was stopped, when it read a table a registration of
  // now is writing, or when a write ended or began and ended while it read
  // and it read a table that write could write (a company's: every table
  // with its rows, and `companies`; the installation's: its rates and
  // currencies); none when it showed a state before or after, or when a
  // request that is no read wrote (its writes met the guards).
  std::optional<DomainError> settle(Connection* conn);

  // For Connection: the statement of `tables` is about to run.
  std::optional<DomainError> reading(const std::shared_ptr<const std::vector<std::string>>& tables);
  static LongWriteReads* active();

 private:
  friend Result<std::map<std::string, CompanyHeldByLongWrite, std::less<>>>
  companies_held_by_long_writes(Connection& conn, const std::vector<std::string>& companies);
  friend void note_thread_writes();

  // Gives the watch back to the one around it, with the tables read here.
  void end_watch();

  // What the watch judges by: the long writes found at its start. A read of
  // several companies narrows it to the installation's own writes once it
  // has judged each company in its snapshot (companies_held_by_long_writes).
  // Only the watch's own thread reads or changes it (the watch is
  // thread_local), so it needs no lock; settle compares it with what is
  // registered then.
  LongWritesInProgress watched_;
  LongWriteReads* previous_;
  bool stops_ = true;
  bool watching_ = true;
  bool stopped_ = false;
  bool wrote_ = false;
  std::optional<DomainError> stopped_by_;
  // The statements' table lists, each kept once.
  std::unordered_set<const std::vector<std::string>*> seen_;
  std::vector<std::shared_ptr<const std::vector<std::string>>> read_;
};

// For Connection::run: reports a statement's tables read to the thread's
// watch; the refusal when it must not run.
std::optional<DomainError> note_statement_reads(
    const std::shared_ptr<const std::vector<std::string>>& tables);

// For a read of several companies that answers for each company it can (the
// dashboard of every company a user sees): the registrations of `companies`
// in the snapshot of the read transaction open on `conn`, by company. In
// that snapshot the rows of every other listed company are those of before
// or after each of its writes (a write's registration commits before its
// first slice and goes in its last), so the read may show them; it reads no
// row of a held company. From here on the thread's watches judge only the
// installation's writes: the companies are this read's to judge. Refused as
// internal when no transaction is open (the figures would not be of the
// snapshot judged).
Result<std::map<std::string, CompanyHeldByLongWrite, std::less<>>> companies_held_by_long_writes(
    Connection& conn, const std::vector<std::string>& companies);

// For the write turn, the group commit and a mail's delivery: the thread
// writes, or does what cannot be taken back, so its request is not refused
// after it as a read.
void note_thread_writes();

}  // namespace tallvane::storage
