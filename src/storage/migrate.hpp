// storage::migrate — brings the schema up to date at every start by running
// every statement of every embedded schema script, in order, one at a time;
// a statement whose change is already there is passed over quietly, any
// other failure is logged and passed over too. The run shares one write
// transaction, committed at the end: a failing statement undoes only itself,
// and one commit instead of hundreds keeps every start fast. A failure that
// rolls the whole transaction back (a full disk, an I/O error) ends the run
// at once with an error: nothing was applied, and no later statement runs
// outside the transaction. Called once by start-up, before anything else
// uses the database; not for concurrent use.
#pragma once

#include <cstddef>

#include "storage/domain_error.hpp"

namespace tallvane::storage {

class Connection;
class Pool;

// What one run did.
struct MigrationReport {
  std::size_t executed = 0;  // statements that succeeded
  std::size_t skipped = 0;   // failed as "already applied"
  std::size_t failed = 0;    // failed otherwise (logged as FAILED)
};

// True when a failed schema statement counts as applied before: its error
// text (the database's own message for a storage error, else the display
// text) contains, ignoring ASCII case, "duplicate column name", "already
// exists", "duplicate", "no such column", "no such table" or "no such index".
bool is_already_applied_error(const DomainError& error);

// A report: a failing statement is logged and passed over, so start-up goes
// on with whatever schema resulted; or a Storage error when a failure rolled
// back the run's transaction (the database is as it was) or the commit failed.
Result<MigrationReport> migrate(Connection& conn);
// On one connection borrowed from the pool for the whole run (start-up has
// the database to itself then).
Result<MigrationReport> migrate(Pool& pool);

}  // namespace tallvane::storage
