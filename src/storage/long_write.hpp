// storage::long_write — a long write inside one company (a bulk move of
// booking lines, a CSV import, a depreciation run) that gives the write turn
// back while keeping its all-or-nothing outcome. It works in WriteSlices; a
// `long_writes` row registers it (one per company: a second is refused) and
// each changed row's old value, or the key of each row it inserted, goes to
// `long_write_undo` in the same slice as the change. Its last short
// transaction runs the writer's reveal (its audit row, its counts) and
// deletes the registration; the undo records are then garbage, deleted in
// slices. A failure sets back what the committed slices changed; what a stop
// (a crash, a throw) leaves is set back by sweep_long_writes, at start-up and
// in the integrity loop. A record names each row by its key (with its
// company) and keeps a digest of the row as the write left it: the undo sets
// back only a row still so, in an order the foreign keys accept (their checks
// deferred within a slice), and whole records only (a booking with what
// hangs on it, a staged statement, a relation with what it owns). A record
// another write changed meanwhile is never overwritten or deleted: the undo
// then sets back nothing, logs it and leaves the registration, marked
// stopped, for an administrator (its company's writes and reports are
// refused as long_write_running with why it stopped). The booking-number
// counter is set back when no other number was drawn since; else the numbers
// of the write's bookings it deleted are written to the audit trail.
// Thread-safety: a LongWrite as its Connection; the sweep is safe beside
// running writes (it leaves those of this process alone).
// Where each piece lives: long_write.cpp the class, long_write_records.cpp
// what it keeps, long_write_undo.cpp the way back and its rule,
// long_write_sweep.cpp who runs a write and the sweep, long_write_resolve.cpp
// the resolve, long_write_guard.cpp the guard (long_write_internal.hpp their
// shared helpers).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/company_build.hpp"
#include "storage/db.hpp"

namespace tallvane::storage {

// The "company" of a long write of the installation's own tables (the
// exchange-rate and currency imports): no company's id, so they take turns
// with each other only.
inline constexpr std::string_view kInstallationLongWrite = "(installation)";
// The tables of the installation that its long writes change: without a
// company_id column, guarded while a write of kInstallationLongWrite is
// registered.
inline constexpr std::string_view kInstallationGuardedTables[] = {"currencies", "exchange_rates"};

// The writes ahead of a long write in its company's line that each lengthen
// its wait by its bound; behind more it is refused in time to ask again.
inline constexpr std::size_t kLongWritesWaitedFor = 4;

class LongWrite {
 public:
  // Registers a write of `kind` in `company_id` in its first slice. While
  // another write of that company is registered it waits for it (no turn
  // held), as long as a write of the company would (long_write_share_of the
  // connection's write wait) or `wait` when longer, then fails as
  // long_write_running(company, the running write's kind and start); at
  // once when that one is stopped or is this thread's own, or when this
  // process does not run it and `wait` is 0 (with a `wait`, another
  // process's write is looked for again every 20 ms). Before it registers,
  // the reads of the company the last ended write refused have their turn
  // (await_read_turns), within the same bound or kReadTurnsMost when
  // longer. The company's writes waiting to begin do so in the order they
  // came (LongWriteLinePlace); one whose bound passes in that line, or
  // that waited and then finds no write turn within the connection's write
  // wait from then, fails as long_write_running naming the write it waited
  // behind. Behind several writes it waits that bound for each of them (at
  // most kLongWritesWaitedFor), as each takes its time. A write refused in
  // the line while writes ahead of it run or wait keeps its place for
  // `waiter` (who asks it, a caller's key; empty: no one) for
  // kLongWriteLinePlaceKept, so that asking again as told he is not put
  // behind those who came after him. While it runs
  // this process notes it (note_long_write_started), so the writes of its
  // company wait for its end. REQUIRES: no transaction open on `conn`.
  static Result<LongWrite> begin(Connection& conn, std::string_view company_id,
                                 std::string_view kind,
                                 std::chrono::milliseconds wait = std::chrono::milliseconds(0),
                                 std::string_view waiter = {});
  LongWrite(LongWrite&& o) noexcept;
  LongWrite& operator=(LongWrite&&) = delete;
  // Rolls back the open slice only: a write neither finished nor failed
  // (a throw) is the sweep's.
  ~LongWrite();

  Connection& conn() { return *conn_; }
  const std::string& id() const { return id_; }

  // Keeps that the rows `keys` (rowids) of `table` had `old_value` in
  // `column`, after the caller changed them in this slice (one record for
  // them all, each row named by its key as the change left it). `table` and
  // `column` are the caller's own names, never a request's.
  Result<void> record_changed(std::string_view table, std::string_view column,
                              const Value& old_value, const std::vector<std::int64_t>& keys);
  // Keeps the row `key` (its rowid) the caller inserted in this slice, as it
  // stands now: undone by its deletion. Children before parents are undone
  // first (the reverse order).
  Result<void> record_inserted(std::string_view table, std::int64_t key);
  // The key of the row the caller's last INSERT made, recorded.
  Result<void> record_last_inserted(std::string_view table);
  // Keeps the rows `keys` (rowids) the caller inserted in this slice, one
  // record for them all: undone by deleting them in one statement, so a
  // large insert is set back a batch per slice as it was written.
  Result<void> record_inserted(std::string_view table, const std::vector<std::int64_t>& keys);

  // From now until finish or fail, every insert, update and delete this
  // connection makes in `table` is kept: TEMP triggers of the connection,
  // so no other connection's writes are, each changed or deleted row kept
  // whole (as JSON: a table without BLOB values in rows it changes or
  // deletes). A REPLACE's implicit
  // delete fires no trigger: the caller keeps such a row first with
  // record_rows. `table` is the caller's own name.
  Result<void> capture(std::string_view table);
  // Keeps the whole rows of `table` that `where_sql` (the caller's own text,
  // its values as plain "?" in `params`) selects as they are now, to be
  // restored by an undo: rows about to be replaced.
  Result<void> record_rows(std::string_view table, std::string_view where_sql,
                           const std::vector<Value>& params);

  // Commits the slice and begins the next when the slice's time is used up.
  Result<void> yield();
  // Commits the open slice and opens none, so a long read between the
  // writes holds no write turn (the observer runs there too); resume()
  // before the next write.
  Result<void> pause();
  Result<void> resume();
  // Works through items [0, count) a batch at a time: step(begin, end) does
  // items begin..end-1 and returns the rows it changed; after each batch the
  // slice may yield, and the next batch is sized by the last one's time.
  // Returns the rows changed in all.
  Result<std::int64_t> in_batches(
      std::size_t count, const std::function<Result<std::int64_t>(std::size_t, std::size_t)>& step);
  // The last short transaction: `reveal` runs in it and the registration
  // goes; then the undo records are deleted in slices (a failure there is
  // the sweep's and leaves the outcome as it is).
  Result<void> finish(const std::function<Result<void>(Connection&)>& reveal);
  // Sets back what the slices changed and drops the registration; returns
  // `error` for the caller to pass on (or the undo's own failure, logged,
  // the rest left to the sweep).
  DomainError fail(DomainError error);

 private:
  LongWrite(Connection* conn, std::string id, WriteSlices slices);
  void release();
  void drop_captures();

  Connection* conn_;
  std::string id_;
  // Keeps the sweep off this write while it runs.
  std::unique_ptr<ActiveCompanyBuild> active_;
  std::optional<WriteSlices> slices_;
  std::vector<std::string> captures_;  // TEMP trigger names
};

// The guard: while a long write of a company is registered, a trigger on
// every table with a company_id column (and on `companies`) refuses any
// insert, update or delete of a row of that company by a transaction that
// is not one of the write's own slices (whose `writing` mark only they
// see), from whatever road or process. Append-only `audit_log` is left
// open: every road records there, and no long write changes others' rows.
// The tables of kInstallationGuardedTables are guarded the same way, whole,
// while a write of kInstallationLongWrite is registered.
// The text of the guard's refusal; Connection gives it as
// long_write_running naming the company the refused thread writes for
// (CompanyWriteScope), answered 503 error.long_write.running.
inline constexpr std::string_view kLongWriteGuardText = "a long write of the company is running";
// Whether `trigger` is one of the guard's.
bool is_long_write_guard_trigger(std::string_view trigger);
// Makes the guard's triggers as this version writes them (at every start,
// after the schema scripts, so a new table is guarded too): a missing one is
// made, one whose stored text differs is made again, and a guard trigger
// this version does not make (its table lost its company_id) is dropped.
// So a database, or a backup's copy a restore migrates, ends with this
// installation's guards whatever version made its own. REQUIRES: a
// transaction open.
Result<void> ensure_long_write_guards(Connection& conn);
// The start's own writes (the schema update and the seeds) are no
// request's: a registered long write's guard is not theirs to meet. The
// seeds write no table a long write records; a schema script that changes
// a row a write left makes its undo find the row changed and keep it, as
// any change would. pass_long_write_guards marks every registration in the caller's
// transaction as a write's own slices mark theirs, so the guard lets that
// transaction by; end_long_write_guard_pass sets the marks back, and runs
// before the commit (a rollback sets them back by itself): no other
// connection ever sees them set. Both do nothing in a database without the
// marks, which has no guard. REQUIRES: a write transaction open (IMMEDIATE).
Result<void> pass_long_write_guards(Connection& conn);
Result<void> end_long_write_guard_pass(Connection& conn);
// The text of the guard's triggers for a stand-in table (and of those of
// `companies` and the installation's tables): changes whenever the guard's
// SQL does, for whoever keys a migrated database by what the migration
// makes.
std::string long_write_guard_form();

// In the caller's read snapshot: refuses a copy or an export of `company`
// while a long write of it is registered in `schema` (the snapshot would
// hold part of it) as long_write_running(company, its kind and start). A
// schema without the registrations (an older backup) has none.
Result<void> refuse_while_long_write(Connection& conn, std::string_view company,
                                     std::string_view schema = "main");

// Whether `e` is a refusal because a long write of the company runs (the
// guard's, a copy's or an export's): a try-again-later, as a busy database
// is, never a fault of the item that was refused.
bool is_long_write_refusal(const DomainError& e);
// Whether a long write of `company` is registered now (false when that
// cannot be read). A background pass whose outcome it could not record
// (a sent mail's marker) leaves the company for its next pass.
bool long_write_running(Pool& pool, std::string_view company);

// A booking a copy's set back removed whole: it was not whole (unbalanced,
// or held and never finished) and nobody was there to choose.
struct RemovedFromCopy {
  std::string long_write_id;
  std::string kind;
  std::int64_t transaction_id = 0;
};
struct CopySetBack {
  std::size_t writes = 0;
  std::vector<RemovedFromCopy> removed;
};
// Sets back every long write of `company` registered in the database of
// `conn`: a copy of a backup that no process works on, before the company is
// copied out of it, as the sweep at a full restore's start does; one whose
// undo stops (or had stopped) is finished as resolve_stopped_long_write
// does, so none of the company is left, every booking it keeps that is not
// whole removed whole (listed in the answer). Another company's write is
// left as it stands: nothing of it is copied. REQUIRES: no transaction open
// on `conn`.
Result<CopySetBack> set_back_long_writes_of_copy(Connection& conn, std::string_view company);

// `keys` as a JSON array, for "rowid IN (SELECT value FROM json_each(?))".
std::string key_list_json(const std::vector<std::int64_t>& keys);

// Sets back every registered write that no process runs (not this one, and
// not another on the same file: on this machine while that process lives,
// on another while its slices beat; read, with whether it is still
// registered and not stopped, in the undo's first transaction), and deletes
// the undo records of finished ones; returns the writes set back. Two
// sweeps of this process never work on one write at once. Each failure,
// and each stopped write, is logged.
std::size_t sweep_long_writes(Pool& pool);

// A registration as an administrator sees it: running (in this process or
// another), unfinished (no process runs it: the sweep's), or stopped (its
// undo met a row another write changed; `stopped` says which).
enum class LongWriteState : std::uint8_t { Running, Unfinished, Stopped };
std::string_view long_write_state_name(LongWriteState state);

struct LongWriteEntry {
  std::string id;
  std::string company;
  std::string kind;
  std::string started_at;
  LongWriteState state = LongWriteState::Unfinished;
  std::optional<std::string> stopped;
};

// Every registration, the oldest first.
Result<std::vector<LongWriteEntry>> list_long_writes(Connection& conn);

struct LongWriteCounts {
  std::int64_t registered = 0;
  std::int64_t stopped = 0;
};
// The registrations and the stopped ones among them (0 when unreadable).
LongWriteCounts long_write_counts(Pool& pool);

struct ResolvedLongWrite {
  std::string id;
  std::string company;
  std::string kind;
  std::int64_t rows_set_back = 0;
  std::int64_t rows_kept = 0;
  // The kept rows ("table [key]"), the first 200.
  std::vector<std::string> kept;
  // The bookings removed whole, as asked: their numbers are given up, never
  // handed out again.
  std::vector<std::int64_t> removed_bookings;
  // The rows set back, per table.
  std::vector<std::pair<std::string, std::int64_t>> set_back_by_table;
  // Every booking number the resolve gave up (of the bookings it deleted,
  // those the counter stays past), as runs: "7", "2003-12348".
  std::vector<std::string> numbers_given_up;
  // The records set back that the rule alone would have kept ("table
  // [key]", the first 200): those the write made that only a removed
  // booking named (its journal, relation, accounts), and the periods a
  // stopped year-end close closed, opened again.
  std::vector<std::string> also_set_back;
};

// Finishes the stopped long write `id` for an administrator (`user_id`), in
// slices (other companies' writers take their turn in between) while the
// registration stands, so the company's reads and writes stay refused to the
// last slice: whole as seen from outside. What it decides is written in its
// first slice and how far it came at each commit (long_write_resolves), and
// a slice ends only between bookings: one refused leaves nothing changed; one
// failed or killed between slices leaves the write stopped, and the next
// resolve goes on where it stopped with the same decisions (its
// `remove_bookings` then unused), its answer and audit row counting the
// whole. Keeps whole every record another
// write changed since (or whose removal would take such rows with it), with
// every record of the write it names (its journal, relation, accounts,
// year), sets back every other record, keeps the booking-number counter
// past every booking that stays, writes both to the audit trail
// (`long_write_resolved`, whose `numbers_given_up` names, as runs, every
// number of a booking it deleted that the counter stays past, a booking
// removed on request too: the counter stays past it)
// and removes the registration, so the company is writable
// again; then seeds what start-up left out of the company while it stood.
// A booking is kept only whole: balanced, and finished (not a held booking
// the write made and never revealed). One that is not is removed whole
// (every row on it, another write's change too) when its id is among
// `remove_bookings`; else the resolve is refused as validation
// "error.long_write.booking_not_whole" (params id, company_id, kind,
// transaction_id, reason "unfinished" or "unbalanced", resolve_with
// "remove_booking=<transaction_id>", what to ask instead). An id of
// `remove_bookings` that is no such booking, or one a row another write
// made still names, is refused as "error.long_write.booking_not_removable"
// (id, company_id, kind, transaction_id). not_found("LongWrite", id);
// validation "error.long_write.not_stopped" (params id, company_id, kind)
// for one that is not stopped, or is being resolved now.
Result<ResolvedLongWrite> resolve_stopped_long_write(
    Pool& pool, std::string_view id, std::string_view user_id,
    std::vector<std::int64_t> remove_bookings = {});

}  // namespace tallvane::storage
