// storage::company_build — long writes that give the write turn back. A
// writer of hundreds of thousands of rows (a company copied into a scenario,
// a company removed) works in slices: IMMEDIATE transactions of at most a few
// tens of milliseconds of work each (WriteSlices), so a booking waiting
// behind it waits one slice, not the whole write. What it builds stays
// invisible until one last short transaction reveals it: the rows of a new
// company are written before its `companies` row exists, and a removed
// company's row goes first. `company_builds` names every company whose rows
// are being built or removed; what a failure or a stop leaves of one is
// removed by sweep_company_builds (at start-up and in the integrity loop).
// Thread-safety: a WriteSlices as its Connection; the registry of builds in
// progress is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"
#include "storage/db.hpp"

namespace tallvane::storage {

// How much work one slice holds the write turn for, before its commit.
inline constexpr std::chrono::milliseconds kWriteSliceBudget{30};
// While no writer stands in line a slice goes on past its budget, for as
// long as its commit stays about this short: a writer that comes meanwhile
// waits for the statement running and that commit, about one short slice.
inline constexpr std::chrono::milliseconds kWriteSliceCommitAim{30};
// The most a slice works while nobody waits, whatever its commit costs: a
// writer of another process, who stands in no line, waits for it whole.
inline constexpr std::chrono::milliseconds kWriteSliceAloneMost{500};

// A run of IMMEDIATE transactions on one connection: yield() commits the
// open one and begins the next when the slice's time is used up, so writers
// in line take their turn in between. While nobody is in line a slice works
// longer (each commit writes every page the slice touched, and the pages of
// indexes filled out of order are touched again by every slice), up to what
// a commit of kWriteSliceCommitAim allows; one who comes in line ends it.
// Rolls back the open slice unless finished. The slices commit without a
// sync of their own (synchronous = NORMAL): they are invisible until the
// caller's last transaction, whose commit at the connection's own level
// syncs the log with every slice in it, and what a power loss takes of them
// is an unfinished build the sweep removes. REQUIRES: no transaction open on
// the connection at begin().
class WriteSlices {
 public:
  // Each slice works for write_slice_budget().
  static Result<WriteSlices> begin(Connection& conn);
  WriteSlices(WriteSlices&& o) noexcept
      : conn_(o.conn_),
        budget_(o.budget_),
        work_budget_(o.work_budget_),
        alone_budget_(o.alone_budget_),
        tx_(std::move(o.tx_)),
        started_(o.started_),
        synchronous_(o.synchronous_),
        long_write_(std::move(o.long_write_)),
        registration_ends_(o.registration_ends_),
        log_(std::move(o.log_)) {
    o.conn_ = nullptr;
  }
  WriteSlices& operator=(WriteSlices&&) = delete;
  // Rolls back the open slice; the checkpoint the slices put off runs.
  ~WriteSlices();

  // Whether the open slice has used up its time: its work while nobody
  // stands in line, or a quarter of its budget once another writer does.
  bool due() const;
  // Commits the open slice and begins the next when due(); else nothing.
  Result<void> yield();
  // Commits the open slice; the run ends.
  Result<void> finish();
  Connection& conn() { return *conn_; }
  // Makes these slices the transactions of the registered long write `id`,
  // from the open one on: the company's guard lets their writes through
  // (its `writing` set in each, reset before each commit).
  Result<void> own_long_write(std::string id);
  // The open slice deletes the registration: its commit ends the write
  // for readers instead of showing it begun.
  void ends_long_write() { registration_ends_ = true; }

 private:
  WriteSlices(Connection* conn, std::chrono::milliseconds budget)
      : conn_(conn), budget_(budget), work_budget_(budget), alone_budget_(budget) {}
  Result<void> open_slice();
  Result<void> commit_slice();

  Connection* conn_;
  std::chrono::milliseconds budget_;
  // The work a slice does before its commit: shrunk when a slice's work and
  // commit together held the turn longer than budget_, grown back after.
  std::chrono::steady_clock::duration work_budget_;
  // The work a slice does while no writer stands in line, at least
  // work_budget_: grown while a slice that used it committed within
  // kWriteSliceCommitAim, shrunk when its commit took longer.
  std::chrono::steady_clock::duration alone_budget_;
  std::optional<Tx> tx_;
  std::chrono::steady_clock::time_point started_{};
  // The connection's own sync level while the slices run at NORMAL; -1: none
  // to restore.
  std::int64_t synchronous_ = -1;
  // The long write these slices are the transactions of; empty: none.
  std::string long_write_;
  // The open slice deletes the registration (ends_long_write).
  bool registration_ends_ = false;
  // The write-ahead log, read-only, while the slices commit without a sync:
  // each commit starts the writing out of what it appended, so the last
  // sync waits for the last slices only. Empty: none opened.
  platform::UniqueFd log_;
};

// Rows for the next statement of a batched write, from the last one's size
// and time: so one statement takes about a sixth of a slice, whatever a row
// of the table costs.
std::int64_t next_slice_batch(std::int64_t batch, std::chrono::steady_clock::duration took);

// How long a slice works before its commit: kWriteSliceBudget unless a test
// set another (0: a commit at every yield).
std::chrono::milliseconds write_slice_budget();
void set_write_slice_budget(std::chrono::milliseconds budget);

// Called after each slice's commit, with the turn given back: tests write in
// between or stop the process there. nullptr: none.
void set_write_slice_observer(std::function<void()> observer);
// Runs the observer, for a long writer that gives the turn back otherwise
// than by WriteSlices::yield.
void notify_write_slice_observer();

// Every table with a company_id column but `companies`, the latest made
// first: children before their parents.
Result<std::vector<std::string>> company_scoped_tables(Connection& conn);

// Inserts the `company_builds` row of `id` in the caller's transaction. A
// build or removal of that id already registered fails as a unique key.
Result<void> register_company_build(Connection& conn, std::string_view id, std::string_view kind,
                                    std::string_view started_at);

// Marks `id` (a company build, or a long write inside a company) as worked
// on by this process while it lives, so the loop's sweeps leave it alone.
class ActiveCompanyBuild {
 public:
  explicit ActiveCompanyBuild(std::string id);
  ~ActiveCompanyBuild();
  ActiveCompanyBuild(const ActiveCompanyBuild&) = delete;
  ActiveCompanyBuild& operator=(const ActiveCompanyBuild&) = delete;
  // The mark of `id`, unless one lives already (then nullopt): two sweeps of
  // this process (start-up's and the integrity loop's) never work on one id
  // at once.
  static std::optional<ActiveCompanyBuild> claim(std::string id);

  struct Claimed {};
  ActiveCompanyBuild(Claimed, std::string id);

 private:
  std::string id_;
};

// Whether an ActiveCompanyBuild of `id` lives in this process.
bool is_active_build(std::string_view id);

// Removes every row of the registered company `id` in slices, then its
// `company_builds` row. A company row of that id is never touched: then only
// the registration goes. REQUIRES: no transaction open on `conn`.
Result<std::int64_t> remove_company_rows_in_slices(Connection& conn, std::string_view id);

// Whether every trigger of the schema and of the connection's temporary one
// is one a company build satisfies by itself (is_tenant_copy_covered_trigger,
// whatever its table): only then may a build write a company's rows with the
// triggers off, before the company row they would ask for exists.
Result<bool> company_build_triggers_covered(Connection& conn);

// The triggers off on one connection for a scope: a build writes rows whose
// company row comes last, which the company checks would refuse. The
// connection's own setting comes back when the scope ends.
class TriggersOffScope {
 public:
  explicit TriggersOffScope(Connection& conn);
  ~TriggersOffScope();
  TriggersOffScope(const TriggersOffScope&) = delete;
  TriggersOffScope& operator=(const TriggersOffScope&) = delete;
  // Whether the triggers are off now.
  bool off() const { return off_; }

 private:
  Connection& conn_;
  int previous_ = 1;
  bool off_ = false;
};

// Removes what every registered build or removal not in progress in this
// process left; returns how many were swept. Each failure is logged.
std::size_t sweep_company_builds(Pool& pool);

}  // namespace tallvane::storage
