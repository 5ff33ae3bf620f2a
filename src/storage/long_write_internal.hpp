// storage::long_write_detail — what the pieces of a long write share, for
// the long_write*.cpp files only (the public side is long_write.hpp):
//   long_write.cpp          the LongWrite class: begin, slices, finish, fail;
//   long_write_records.cpp  what a write keeps as it goes (its records, the
//                           table shapes, the row keys and digests);
//   long_write_undo.cpp     the way back: which rows a record sets back and
//                           which it keeps (read_records, set_back_record),
//                           the counter, unwind;
//   long_write_sweep.cpp    who runs a write (owner, beat, process), the
//                           sweep, a copy's set back, the administrator's list;
//   long_write_resolve.cpp  an administrator's resolve of a stopped write;
//   long_write_guard.cpp    the guard's triggers, its pass and the refusals.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"
#include "storage/long_write.hpp"

namespace tallvane::storage::long_write_detail {

using Clock = std::chrono::steady_clock;

// The column_name of a record that keeps a whole row, as JSON.
inline constexpr std::string_view kWholeRow = "*";
// The named_by of the records made now; older ones name rows by rowid.
inline constexpr std::string_view kNamedByKey = "key";
// The milliseconds since 1970 of the database's clock, as the slices beat.
inline constexpr std::string_view kNowMillisSql =
    "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)";

// ---- Records and row names (long_write_records.cpp) ----

std::string joined(const std::vector<std::string>& parts, std::string_view separator);
// The columns of `table` in their order; a storage error when it has none.
Result<std::vector<std::string>> column_names(Connection& conn, std::string_view table);
// json_object('c', <prefix>"c", ...) of every column of `table`.
Result<std::string> row_json(Connection& conn, std::string_view table, std::string_view prefix);

// A table as the undo names its rows: by the columns of its primary key,
// the company's with them; by rowid only when it has no key.
struct TableShape {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::string> key;  // empty: the rowid
};

Result<TableShape> read_table_shape(Connection& conn, std::string_view table);

// The shapes of the tables one long write or undo names, read once each.
class TableShapes {
 public:
  Result<const TableShape*> of(Connection& conn, std::string_view table);

 private:
  std::map<std::string, TableShape, std::less<>> shapes_;
};

// The key's values of the row <prefix> (e.g. "NEW.", "r."), as SQL text.
std::vector<std::string> key_parts(const TableShape& shape, std::string_view prefix);
std::size_t key_size(const TableShape& shape);
// The row's key as a JSON array.
std::string key_sql(const TableShape& shape, std::string_view prefix);
// The digest of the whole row.
std::string digest_sql(const TableShape& shape, std::string_view prefix);
// The row's key and its digest last, as a JSON array: an entry of row_keys.
std::string entry_sql(const TableShape& shape, std::string_view prefix);
// The row <prefix> is the one the JSON array `name` (SQL text) names.
std::string match_sql(const TableShape& shape, std::string_view prefix, std::string_view name);

// ---- The way back (long_write_undo.cpp) ----

// What an undo met on its way.
struct UndoState {
  TableShapes shapes;
  // The numbers of the write's bookings it deleted.
  std::vector<std::int64_t> booking_numbers;
  // Why it stopped: a row another write changed since the long write left it.
  std::optional<std::string> stopped;
};

// Runs a DELETE that must take no other rows with it: a cascade through a
// foreign key would remove rows another write made on the row being set
// back. Returns false (the caller rolls back) when it did.
Result<bool> delete_alone(Connection& conn, const std::string& sql,
                          const std::vector<Value>& params);

// Sets back one undo record inside a savepoint: what a record sets back goes
// whole or not at all, and only rows still as the write left them. Returns
// false when the undo stops there (state.stopped says why). Row: id,
// table_name, column_name, row_key, old_value, row_keys, named_by,
// row_name, left_digest.
Result<bool> set_back_record(Connection& conn, const Row& row, UndoState& state);

// Writes to the audit trail the numbers of the write's bookings the undo
// deleted that the company's counter will not hand out again.
Result<void> record_numbers_given_up(Connection& conn, std::string_view id,
                                     std::string_view company, std::string_view kind,
                                     const std::vector<std::int64_t>& numbers);
// The company's booking-number counter past every booking it holds: a kept
// booking keeps its number.
Result<void> keep_counter_past_bookings(Connection& conn, std::string_view company);

// A column of `table` that names (or, `owned`, holds) a record of `target`.
struct RecordColumn {
  std::string table;
  std::string column;
  std::string target;
  bool owned = false;
};
// Every such column of the company tables, as the schema has them.
Result<std::vector<RecordColumn>> record_columns(Connection& conn);

// Why a record is kept that is only named by a kept one (its journal,
// accounts, relation, year), as long_write_kept says.
inline constexpr std::string_view kKeptAsNamed = "named by a kept record";

// What the records of a write show: the first reason a record must be kept.
struct RecordsRead {
  std::optional<std::string> first_kept;
};
// Reads the rows of write `id` into TEMP tables `long_write_rows` and
// `long_write_kept` (the records that must stay as they stand; with
// `closed`, with all they name that the write made; with `named_by` too,
// which kept record names which, in `long_write_kept_by`). Dropped again by
// drop_record_tables.
Result<RecordsRead> read_records(Connection& conn, std::string_view id, std::string_view company,
                                 TableShapes& shapes, bool closed, bool named_by = false);
void drop_record_tables(Connection& conn);
// Whether the row `name` (its table and key, SQL text) is one the resolve
// of write `write_id` (SQL text) keeps, as its first slice recorded them in
// long_write_resolve_kept (SQL text).
std::string kept_row_sql(std::string_view name, std::string_view write_id);
// Whether the row of one keyed undo record is one that resolve keeps.
bool kept_single_row(Connection& conn, std::string_view write_id, const Row& row);
// Whether the open transaction leaves a deferred foreign key unresolved: a
// slice of an undo or a resolve commits only where it leaves none.
bool foreign_keys_unresolved(Connection& conn);

struct Unwound {
  std::int64_t records = 0;
  // Whether the write was set back (else its records were only deleted: it
  // had finished).
  bool set_back = false;
  // Whether it was left alone: another process still runs it.
  bool left_running = false;
};
// Sets back (or, `set_back` false, only deletes) the records of write `id`
// in slices, then deletes its registration; with `unless_running`, leaves a
// write another process runs alone. REQUIRES: no transaction open on `conn`.
Result<Unwound> unwind(Connection& conn, std::string_view id, bool set_back,
                       bool unless_running = false);

// ---- Who runs a write (long_write_sweep.cpp) ----

// A long write's owner: "host/boot/pid/start" of this process.
const std::string& this_process_owner();
// Whether the registration of another process's write (its `owner` and
// `beat_at`, NULL when missing, in columns `owner_at` and `beat_at`) is of
// a write that still runs.
bool runs_elsewhere(const Row& row, int owner_at, int beat_at, std::int64_t now_ms);

// ---- The resolve (long_write_resolve.cpp) ----

// What the administrator (or a copy's set back) chose for the bookings a
// resolve would otherwise refuse to keep.
struct ResolveChoices {
  // Removed whole: each a kept booking that is not whole, named by id.
  std::vector<std::int64_t> remove_bookings;
  // A copy's: every held booking the write made and never revealed is removed.
  bool remove_unfinished = false;
  // A copy's: every booking that is not whole is removed (nobody is there
  // to choose; the copy's answer lists them).
  bool remove_not_whole = false;
};
// Makes the tables a resolve keeps its progress in, where a database (a
// backup's copy of an older version) lacks them.
Result<void> ensure_resolve_tables(Connection& conn);
// Finishes the stopped write `id` in slices, whole as seen from outside, by
// `user_id` (empty: nobody's); one stopped between slices is finished by the
// next call. REQUIRES: no transaction open on `conn`.
Result<ResolvedLongWrite> resolve_in(Connection& conn, std::string_view id,
                                     std::string_view user_id, const ResolveChoices& choices);

}  // namespace tallvane::storage::long_write_detail
