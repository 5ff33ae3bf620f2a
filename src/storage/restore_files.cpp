/*
 * Checks a database image and puts it under the pending name, so that nothing unfit ever stands
 * there. Control runs through stage_pending_restore: it writes a temporary file, passes it to
 * check_restorable_database, then to compare_restore_schema, and only then deals with the key file
 * and the rename. The comparison sets two maps of schema objects side by side, one from an
 * in-memory database and one from a migrated copy of the image. The helpers report failures as
 * plain text, to which the staging step adds a StageFailure kind. The reference schema and the
 * table list are built on first use and kept for the process.
 */
#include "storage/restore_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"
#include "storage/schema_scripts.hpp"
#include "storage/sql_split.hpp"

namespace tallvane::storage {

namespace {

// A file that cannot be opened or holds fewer than 16 bytes gives a short count, so it fails like
// one with the wrong bytes.
bool file_begins_with_sqlite_header(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<char, 16> head{};
  in.read(head.data(), head.size());
  return in.gcount() == static_cast<std::streamsize>(head.size()) &&
         std::string_view(head.data(), head.size()) == kSqliteFileHeader;
}

// Runs any statement whose first column is a number, so the core table count uses it too. A failed
// query and an answer without rows both come back as error text.
std::expected<std::int64_t, std::string> restore_pragma_number(Connection& conn,
                                                               std::string_view pragma) {
  auto row = conn.query_one(pragma);
  if (!row) return std::unexpected(row.error().display());
  if (!row->has_value()) return std::unexpected(fmt::format("{} gave no answer", pragma));
  return (*row)->int64(0);
}

// The core tables every database of this product has had from the start.
constexpr std::string_view kCoreTablesQuery = R"sql(
  SELECT COUNT(*) FROM sqlite_master
  WHERE type = 'table' AND name IN ('companies', 'settings', 'users')
)sql";

// type + '\x1f' + name -> SQL: every schema object but SQLite's own.
using SchemaMap = std::map<std::string, std::string>;

// The object types SQLite stores (table, index, trigger, view) never contain this character, so
// cutting a key at its first occurrence gives the type back whatever the name holds.
constexpr char kSchemaKeySeparator = '\x1f';

std::expected<SchemaMap, std::string> read_schema_objects(Connection& conn) {
  // In LIKE a bare underscore matches any character. Without the escape an object called
  // "sqlitex1" would be left out as if it were SQLite's own, and would never show up as a
  // difference.
  auto rows = conn.query(
      "SELECT type, name, COALESCE(sql, '') FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  if (!rows) return std::unexpected(rows.error().display());
  SchemaMap objects;
  for (const Row& row : *rows) {
    objects.emplace(row.str(0) + kSchemaKeySeparator + row.str(1), row.str(2));
  }
  return objects;
}

// The schema this program's scripts make, from a private in-memory database,
// made once per process.
const std::expected<SchemaMap, std::string>& installation_schema() {
  // The static is initialised once even when several threads arrive together. An error is kept
  // just as a schema is, so later calls get the same answer without another attempt.
  static const std::expected<SchemaMap, std::string> schema =
      []() -> std::expected<SchemaMap, std::string> {
    auto conn = Connection::open(":memory:");
    if (!conn) return std::unexpected(conn.error().display());
    auto migrated = migrate(**conn);
    if (!migrated) return std::unexpected(migrated.error().display());
    return read_schema_objects(**conn);
  }();
  return schema;
}

// The table a statement creates ("CREATE TABLE IF NOT EXISTS name (..."), or empty.
std::string created_table(std::string_view statement) {
  // The match is exact in case and spacing; a statement that begins in any other way yields an
  // empty name, which table_scripts passes over.
  constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS ";
  const std::size_t start = statement.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  statement.remove_prefix(start);
  if (!statement.starts_with(kCreate)) return {};
  statement.remove_prefix(kCreate.size());
  // For `"users" (id` the cut falls at the space, leaving `"users"`, and dropping the quotes gives
  // users, the form sqlite_master lists. If no delimiter follows, the rest of the statement is the
  // name.
  const std::size_t end = statement.find_first_of(" \t\r\n(");
  std::string name(statement.substr(0, end));
  std::erase(name, '"');
  return name;
}

// Each table the scripts create, with the number of the script that creates it.
const std::map<std::string, int>& table_scripts() {
  static const std::map<std::string, int> tables = [] {
    std::map<std::string, int> out;
    for (const SchemaScript& script : SCHEMA_SCRIPTS) {
      for (const std::string& statement : split_sql_statements(script.sql)) {
        if (std::string name = created_table(statement); !name.empty()) {
          // The scripts come in ascending order and emplace keeps an existing entry, so a table
          // named by two scripts counts for the earlier one.
          out.emplace(std::move(name), script.number);
        }
      }
    }
    return out;
  }();
  return tables;
}

// The tables a database lacks although it holds a table of the same or a
// later script: those were there once and are gone. A table of a script newer
// than any the database shows is only not made yet.
std::expected<std::vector<std::string>, std::string> tables_gone(Connection& conn) {
  auto rows = conn.query("SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!rows) return std::unexpected(rows.error().display());
  std::set<std::string> present;
  for (const Row& row : *rows) present.insert(row.str(0));
  const std::map<std::string, int>& scripts = table_scripts();
  // Say scripts 1, 2 and 3 create a, b and c. A database with a and c gives newest = 3, so b is
  // gone; one with only a gives newest = 1, and b and c are merely not made yet.
  int newest = 0;
  for (const auto& [table, number] : scripts) {
    if (present.contains(table)) newest = std::max(newest, number);
  }
  std::vector<std::string> gone;
  for (const auto& [table, number] : scripts) {
    if (number <= newest && !present.contains(table)) gone.push_back(table);
  }
  return gone;
}

// A new file beside `file` holding a copy of it; its path.
std::expected<std::filesystem::path, std::string> copy_beside(const std::filesystem::path& file) {
  // mkstemp replaces the X's in this buffer, so it must be a writable string, and creates the file
  // under a name no other call gets.
  std::string temp = (database_folder(file) / "schema_check.XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", temp, std::strerror(errno)));
  ::close(fd);
  std::error_code ec;
  // The empty file from mkstemp already stands at this path, so the copy would fail without
  // overwrite_existing.
  std::filesystem::copy_file(file, temp, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("copy to {}: {}", temp, ec.message()));
  }
  return std::filesystem::path(temp);
}

}  // namespace

std::expected<std::vector<SchemaDifference>, std::string> compare_restore_schema(
    const std::filesystem::path& file) {
  const auto& reference = installation_schema();
  if (!reference) {
    return std::unexpected("this installation's schema could not be made: " + reference.error());
  }
  auto copy = copy_beside(file);
  if (!copy) return std::unexpected(copy.error());
  // Removes the copy on every way out of the function. The connection lives in the inner block
  // below and is destroyed first, so the companion files are deleted when it no longer uses them.
  struct CopyRemover {
    std::filesystem::path path;
    ~CopyRemover() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      remove_companion_files(path);
    }
  } remover{*copy};

  std::vector<SchemaDifference> differences;
  SchemaMap migrated;
  {
    auto conn = Connection::open(copy->string());
    if (!conn) return std::unexpected(conn.error().display());
    auto gone = tables_gone(**conn);
    if (!gone) return std::unexpected(gone.error());
    for (std::string& table : *gone) {
      differences.push_back({"missing", "table", std::move(table)});
    }
    // This must return before migrate runs: afterwards the lost tables would exist again and the
    // comparison below could not see the loss.
    if (!differences.empty()) return differences;
    auto migration = migrate(**conn);
    if (!migration) return std::unexpected(migration.error().display());
    auto objects = read_schema_objects(**conn);
    if (!objects) return std::unexpected(objects.error());
    migrated = std::move(*objects);
  }

  // The key "table\x1fusers" becomes type "table" and name "users".
  const auto split = [](const std::string& key, std::string change) {
    const std::size_t cut = key.find(kSchemaKeySeparator);
    return SchemaDifference{std::move(change), key.substr(0, cut), key.substr(cut + 1)};
  };
  // This pass finds what is missing or changed, the next one what is extra, so an object lands in
  // the list at most once.
  for (const auto& [key, sql] : *reference) {
    const auto found = migrated.find(key);
    if (found == migrated.end()) {
      differences.push_back(split(key, "missing"));
    } else if (found->second != sql) {
      // The SQL is compared as text, byte for byte, so the same columns written with other spacing
      // also count as changed.
      differences.push_back(split(key, "changed"));
    }
  }
  for (const auto& [key, sql] : migrated) {
    if (!reference->contains(key)) differences.push_back(split(key, "extra"));
  }
  return differences;
}

// The suffix goes after the whole file name: app.db gives app.db-wal. Files that do not exist and
// failed removals are passed over silently.
void remove_companion_files(const std::filesystem::path& db_file) {
  for (std::string_view suffix : kCompanionSuffixes) {
    std::error_code ignored;
    std::filesystem::remove(db_file.string() + std::string(suffix), ignored);
  }
}

std::filesystem::path database_folder(const std::filesystem::path& db_file) {
  std::filesystem::path folder = db_file.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

std::filesystem::path pending_restore_path(const std::filesystem::path& db_file) {
  return database_folder(db_file) / kPendingRestoreName;
}

// The checks run from cheap to costly, and each relies on the one before: header, length, page
// structure, then the tables.
std::expected<void, std::string> check_restorable_database(const std::filesystem::path& file) {
  if (!file_begins_with_sqlite_header(file)) {
    return std::unexpected("the file does not begin with the SQLite header");
  }
  // In SQLite's immutable mode no locks are taken and no journal or WAL is looked for, so the main
  // file is judged on its own.
  OpenFlags flags;
  flags.read_only = true;
  flags.immutable = true;
  auto conn = Connection::open(file.string(), flags);
  if (!conn) return std::unexpected(conn.error().display());

  // A file cut short still opens; its header tells how long it should be.
  auto page_size = restore_pragma_number(**conn, "PRAGMA page_size");
  if (!page_size) return std::unexpected(page_size.error());
  auto page_count = restore_pragma_number(**conn, "PRAGMA page_count");
  if (!page_count) return std::unexpected(page_count.error());
  std::error_code ec;
  const auto actual = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(ec.message());
  // With 4096-byte pages and a count of 250 the file must hold 1,024,000 bytes; 1,000,000 is
  // refused, while a longer file passes.
  const auto expected_bytes =
      static_cast<std::uint64_t>(*page_size) * static_cast<std::uint64_t>(*page_count);
  if (actual < expected_bytes) {
    return std::unexpected(fmt::format("the file holds {} bytes of the {} its header promises",
                                       actual, expected_bytes));
  }

  auto check = conn.value()->query("PRAGMA quick_check");
  if (!check) return std::unexpected(check.error().display());
  // A sound database answers with the single row "ok"; otherwise the rows list problems, of which
  // the first goes into the message.
  if (check->size() != 1 || check->front().str(0) != "ok") {
    return std::unexpected(
        fmt::format("quick_check: {}", check->empty() ? "no answer" : check->front().str(0)));
  }

  auto tables = restore_pragma_number(**conn, kCoreTablesQuery);
  if (!tables) return std::unexpected(tables.error());
  // Table names are unique within a database, so a count of 3 means each of the three is there.
  if (*tables != 3) {
    return std::unexpected("the tables companies, settings and users are not all there");
  }
  return {};
}

std::filesystem::path pending_master_key_path(const std::filesystem::path& db_file) {
  return master_key_path(pending_restore_path(db_file));
}

std::expected<StagedRestore, StageError> stage_pending_restore(
    const std::filesystem::path& db_file, std::span<const std::string_view> pieces,
    const MasterKey* carried_key) {
  const std::filesystem::path folder = database_folder(db_file);
  const std::filesystem::path pending = folder / kPendingRestoreName;
  // The temporary file sits in the target's folder because rename replaces a file atomically only
  // within one file system.
  std::string temp = (folder / (std::string(kPendingRestoreName) + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    return std::unexpected(
        StageError{StageFailure::WriteFailed, fmt::format("{}: {}", temp, std::strerror(errno))});
  }

  // Needs the descriptor closed already; it deletes the temporary file and wraps the reason.
  auto fail = [&](StageFailure kind, std::string detail) {
    ::unlink(temp.c_str());
    return std::unexpected(StageError{kind, std::move(detail)});
  };
  // For failures while the descriptor is open. errno is saved first, since close and unlink may
  // overwrite it.
  auto fail_errno = [&](std::string_view what) {
    const int err = errno;
    ::close(fd);
    return fail(StageFailure::WriteFailed,
                fmt::format("{} {}: {}", what, temp, std::strerror(err)));
  };

  std::uint64_t total = 0;
  for (std::string_view piece : pieces) {
    if (!platform::write_all(fd, piece)) return fail_errno("write");
    total += piece.size();
  }
  // Without this sync a power cut after the rename could leave the pending name on a file whose
  // contents never reached the disk.
  if (::fsync(fd) != 0) return fail_errno("sync");
  struct stat staged_stat {};
  // Taken after the last write, so that the size in the key's identity is the final one.
  if (::fstat(fd, &staged_stat) != 0) return fail_errno("stat");
  // Some file systems report a write error only at close. The descriptor must not be closed again,
  // hence fail and not fail_errno.
  if (::close(fd) != 0) {
    const int err = errno;
    return fail(StageFailure::WriteFailed, fmt::format("close {}: {}", temp, std::strerror(err)));
  }

  if (auto checked = check_restorable_database(temp); !checked) {
    return fail(StageFailure::NotADatabase, std::move(checked.error()));
  }
  auto differences = compare_restore_schema(temp);
  // An error means no comparison could be made; a filled list means it ran and found differences,
  // which become a SchemaMismatch.
  if (!differences) return fail(StageFailure::NotADatabase, std::move(differences.error()));
  if (!differences->empty()) {
    // Two differences read like "missing table users, extra view totals".
    std::string named;
    for (const SchemaDifference& d : *differences) {
      if (!named.empty()) named += ", ";
      named += fmt::format("{} {} {}", d.change, d.type, d.name);
    }
    return fail(StageFailure::SchemaMismatch, std::move(named));
  }

  // The key goes first, bound to this file by its identity, which the rename
  // keeps; a key file left without its database is never installed.
  const std::filesystem::path pending_key = pending_master_key_path(db_file);
  if (carried_key != nullptr) {
    // Device, inode and length together single out this very file; a copy of it would have another
    // inode.
    const FileIdentity identity{static_cast<std::uint64_t>(staged_stat.st_dev),
                                static_cast<std::uint64_t>(staged_stat.st_ino),
                                static_cast<std::uint64_t>(staged_stat.st_size)};
    if (auto written = write_pending_master_key(pending_key, *carried_key, identity); !written) {
      return fail(StageFailure::WriteFailed, written.error().display());
    }
  } else if (::unlink(pending_key.c_str()) != 0 && errno != ENOENT) {
    // ENOENT does not lead here: no earlier key file means there is nothing to remove.
    const int err = errno;
    return fail(StageFailure::WriteFailed,
                fmt::format("remove {}: {}", pending_key.string(), std::strerror(err)));
  }

  // Replaces an earlier pending file in one step, so the name refers to either the old image or
  // the new one.
  if (::rename(temp.c_str(), pending.c_str()) != 0) {
    const int err = errno;
    // This key is bound to the temporary file that fail is about to delete, so it would match
    // nothing.
    if (carried_key != nullptr) ::unlink(pending_key.c_str());
    return fail(StageFailure::WriteFailed,
                fmt::format("rename {}: {}", pending.string(), std::strerror(err)));
  }
  // The rename survives a power cut only once the folder's names are synced.
  platform::sync_folder(folder);
  return StagedRestore{pending, total};
}

std::expected<StagedRestore, StageError> stage_pending_restore(const std::filesystem::path& db_file,
                                                               std::string_view image,
                                                               const MasterKey* carried_key) {
  // Wraps the image as a list of one piece without copying it; the caller's bytes must stay valid
  // until the call returns.
  const std::string_view pieces[] = {image};
  return stage_pending_restore(db_file, pieces, carried_key);
}

}  // namespace tallvane::storage
