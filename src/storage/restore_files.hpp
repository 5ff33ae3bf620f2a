// storage restore files — where a full restore leaves the restored database
// for the next start, and the checks it must pass first. A restore never
// touches the live file: the image is written beside it as
// `pending_restore.db` (stage_pending_restore), and start-up puts it in place
// before the pool opens. Only an image that SQLite itself reads back as a
// whole, undamaged database of this product is ever staged, so a damaged or
// foreign file can never become the live database at the next start.
// Thread-safety: stateless; concurrent stagings each write their own
// temporary file and the last rename wins.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/master_key.hpp"

namespace tallvane::storage {

inline constexpr std::string_view kPendingRestoreName = "pending_restore.db";

// The companion files SQLite may keep beside a database: "-wal", "-shm" and
// "-journal" appended to its name. They belong to that file and move with it.
inline constexpr std::string_view kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// Removes the companion files of `db_file` that exist (not the file itself).
void remove_companion_files(const std::filesystem::path& db_file);

// The 16 bytes every SQLite 3 database file begins with.
inline constexpr std::string_view kSqliteFileHeader{"SQLite format 3\0", 16};

// The folder of the database file ("." for a bare file name).
std::filesystem::path database_folder(const std::filesystem::path& db_file);
// `pending_restore.db` in that folder.
std::filesystem::path pending_restore_path(const std::filesystem::path& db_file);
// `pending_restore.db.key`: the master key a restored backup carried, staged
// beside the pending file it belongs to (see master_key.hpp).
std::filesystem::path pending_master_key_path(const std::filesystem::path& db_file);

enum class StageFailure {
  NotADatabase,    // the image is no readable, undamaged database with the core tables
  SchemaMismatch,  // its schema is not this installation's (detail names the objects)
  WriteFailed,     // the file could not be written, synced or renamed
};

struct StageError {
  StageFailure kind;
  std::string detail;  // what exactly failed, for the log
};

struct StagedRestore {
  std::filesystem::path path;  // the pending file
  std::uint64_t bytes = 0;     // the image's length
};

// Checks a database file before it may become the live database: opened
// read-only and immutable, as long as its header says (not cut short),
// `PRAGMA quick_check` answers "ok", and the tables companies, settings and
// users exist. Returns the reason it fails, or nothing.
std::expected<void, std::string> check_restorable_database(const std::filesystem::path& file);

// One difference between a database's schema and this installation's:
// "missing" or "extra" (or "changed", same name with other SQL), the
// object's type (table, index, trigger, view) and name.
struct SchemaDifference {
  std::string change;
  std::string type;
  std::string name;
};

// Compares the schema of the database file with the schema this program's
// scripts make (tables with their columns, indexes, triggers and views, by
// name and SQL; SQLite's own sqlite_* objects aside). The file is never
// trusted as it is: a copy of it beside it is migrated forward the way
// start-up would, and the migrated copy must match exactly, so an older
// backup passes and a planted trigger or view, or an altered table, does not.
// A table the file lacks although it holds tables of later scripts is
// missing, not "older": the migration would make it again, empty. The copy is
// removed again. Gives the differences (empty: the schema matches), or the
// reason the comparison could not be made.
std::expected<std::vector<SchemaDifference>, std::string> compare_restore_schema(
    const std::filesystem::path& file);

// Writes the image, given as pieces to be joined in order (an upload's file
// parts stay where they are), as the pending file of the database at
// `db_file`: into a temporary file in the same folder, synced, checked with
// check_restorable_database and compare_restore_schema (any difference is a
// SchemaMismatch naming the objects), then renamed over `pending_restore.db`. A start
// never sees a half-written pending file, and on any failure nothing is left
// behind and an earlier pending file stays as it was.
// `carried_key`, the master key an encrypted backup brought along, is staged
// with it as the pending key file, bound to the pending file; without one an
// earlier pending key file is removed, so start-up keeps the live key. (When
// the final rename fails after the key was staged, the earlier pending file
// stays but its key file is gone: it then activates with the live key.)
std::expected<StagedRestore, StageError> stage_pending_restore(
    const std::filesystem::path& db_file, std::span<const std::string_view> pieces,
    const MasterKey* carried_key = nullptr);
std::expected<StagedRestore, StageError> stage_pending_restore(
    const std::filesystem::path& db_file, std::string_view image,
    const MasterKey* carried_key = nullptr);

}  // namespace tallvane::storage
