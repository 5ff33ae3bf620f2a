// storage::migrate — brings the schema up to date at every start by running
// every statement of every embedded schema script, in order, one at a time,
// all in one write transaction committed at the end (one commit instead of
// hundreds keeps every start fast). A statement whose change is already
// there is passed over quietly; any other failure rolls the whole update
// back and ends the run with an error: the update is applied whole or not at
// all, and no start runs on a schema without one of its statements. A
// registered long write (running, stopped or left by a crash) does not hold
// it up: its guard is for requests (pass_long_write_guards). While
// another connection holds the write lock the run waits for it, within a
// bound, saying so; it never runs a statement outside its transaction.
// Called once by start-up, before anything else uses the database; not for
// concurrent use.
#pragma once

#include <chrono>
#include <cstddef>

#include "storage/domain_error.hpp"

namespace tallvane::storage {

class Connection;
class Pool;

// What one run did.
struct MigrationReport {
  std::size_t executed = 0;  // statements that succeeded
  std::size_t skipped = 0;   // failed as "already applied"
};

// How long a start's schema update (and its seeding) waits for the write
// lock another connection holds, by default.
inline constexpr std::chrono::seconds kSchemaLockWait{15};

// True when a failed schema statement counts as applied before: its error
// text (the database's own message for a storage error, else the display
// text) contains, ignoring ASCII case, "duplicate column name", "already
// exists", "duplicate", "no such column", "no such table" or "no such index".
bool is_already_applied_error(const DomainError& error);

// A report of a run applied whole; or a Storage error, with nothing
// applied, when a statement failed otherwise than as "already applied" (it
// is logged with its text), the long-write guards could not be made, the
// commit failed, or the write lock stayed with another connection for
// `lock_wait`. Inside a transaction of the caller's the run uses it (and
// leaves its end to the caller).
Result<MigrationReport> migrate(Connection& conn,
                                std::chrono::milliseconds lock_wait = kSchemaLockWait);
// On one connection borrowed from the pool for the whole run (start-up has
// the database to itself then).
Result<MigrationReport> migrate(Pool& pool, std::chrono::milliseconds lock_wait = kSchemaLockWait);

}  // namespace tallvane::storage
