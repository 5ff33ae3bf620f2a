/*
 * Exports the database behind a connection as one in-memory string, in either of two forms. The
 * binary form has SQLite write a compacted copy to a temporary file, reads that file back and
 * deletes it. The text form builds an SQL script from the schema and the rows, passing each value
 * through sql_literal. Both hold the entire result in memory, so their cost grows with the
 * database.
 */
#include "backup/database_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "platform/file_io.hpp"
#include "storage/sql_identifier.hpp"

namespace tallvane::backup {

namespace {

using storage::DomainError;

std::string sql_hex_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a signed negative char would give a negative index into kHex. Byte
  // 0x4F gives index 4, then 15, hence "4F".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Removes the temporary snapshot file however the call ends.
struct SnapshotTempFile {
  std::filesystem::path path;
  ~SnapshotTempFile() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

std::string sql_literal(const storage::Value& value) {
  if (std::holds_alternative<storage::Null>(value)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    // Infinity and NaN would be printed as words that SQL does not read as numbers, so they become
    // NULL.
    if (!std::isfinite(*d)) return "NULL";
    char buf[400];
    // Fixed notation without a precision gives the shortest digits that read back as the same
    // double, so 1e-7 becomes 0.0000001. The largest doubles need 309 digits and the smallest well
    // over 300 decimals, which is why the buffer is this big.
    auto res = std::to_chars(buf, buf + sizeof(buf), *d, std::chars_format::fixed);
    if (res.ec != std::errc()) return "NULL";
    return std::string(buf, res.ptr);
  }
  if (const auto* b = std::get_if<storage::Blob>(&value))
    return "X'" + sql_hex_bytes(b->bytes) + "'";
  const std::string& text = std::get<std::string>(value);
  // Hex keeps malformed bytes intact inside a script that is itself text, and the cast makes the
  // value TEXT again instead of a blob.
  if (!core::is_valid_utf8(text)) return "CAST(X'" + sql_hex_bytes(text) + "' AS TEXT)";
  return storage::quote_literal(text);
}

storage::Result<std::string> database_snapshot(storage::Connection& conn) {
  SnapshotTempFile file{std::filesystem::temp_directory_path() /
                        ("tallvane-snapshot-" + core::new_uuid_v4() + ".db")};
  // The copy holds every company's books and the password hashes: made empty
  // and owner-only first, so no other local user can read it meanwhile.
  const int fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return storage::fail(
        DomainError::export_("Failed to read database: " + std::generic_category().message(errno)));
  }
  ::close(fd);
  // VACUUM INTO accepts an existing target only when it is empty, so nothing may be written to the
  // file before this. It also fails while the connection has a transaction open.
  if (auto r = conn.execute("VACUUM INTO ?1", {file.path.string()}); !r) {
    return storage::fail(DomainError::export_("Failed to read database: " + r.error().message));
  }
  auto bytes = platform::read_file(file.path);
  if (!bytes) {
    return storage::fail(
        DomainError::export_("Failed to read database: " + bytes.error().message()));
  }
  return std::move(*bytes);
}

storage::Result<std::string> sql_dump(storage::Connection& conn, const core::CivilTime& generated) {
  // One read transaction: every table is read from the same snapshot.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Deferred);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::string out;
  out += "-- Tallvane database SQL dump\n";
  out += "-- Gegenereerd: " + core::format_civil(generated, "%Y-%m-%d %H:%M:%S") + "\n";
  out +=
      "-- Compatible: SQLite 3 (round-trip). Andere engines (Postgres/MySQL) na lichte "
      "schema-aanpassingen.\n\n";
  out += "BEGIN TRANSACTION;\n\n";
  // Entries without sql are the indexes SQLite makes itself for UNIQUE and PRIMARY KEY
  // constraints; replaying CREATE TABLE brings them back.
  auto schema = conn.query(
      "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND sql IS NOT "
      "NULL ORDER BY CASE type WHEN 'table' THEN 1 WHEN 'index' THEN 2 WHEN 'trigger' THEN 3 "
      "ELSE 4 END, name");
  if (!schema) return storage::fail(DomainError::storage("schema dump: " + schema.error().message));
  // Tables first, their rows next, and indexes, triggers and views last, so
  // that a replay's inserts are not refused or rewritten by the triggers.
  std::vector<std::string> tables;
  std::string later_objects;
  for (const storage::Row& r : *schema) {
    if (r.str(0) == "table") {
      out += r.str(2) + ";\n";
      tables.push_back(r.str(1));
    } else {
      later_objects += r.str(2) + ";\n";
    }
  }
  out += "\n";
  for (const std::string& table : tables) {
    auto rows = conn.query("SELECT * FROM " + storage::quote_identifier(table));
    if (!rows) {
      // An unreadable table leaves only a comment in the script and the dump still succeeds,
      // whereas a failed schema query ends it with an error.
      out += "-- (skip) " + table + ": " + rows.error().message + "\n";
      continue;
    }
    // Column names are taken from the first row, so front() below relies on this check.
    if (rows->empty()) continue;
    out += "-- Data: " + table + " (" + std::to_string(rows->size()) + " rijen)\n";
    std::string columns;
    for (const std::string& name : rows->front().names()) {
      if (!columns.empty()) columns += ", ";
      columns += storage::quote_identifier(name);
    }
    const std::string prefix =
        "INSERT INTO " + storage::quote_identifier(table) + " (" + columns + ")";
    for (const storage::Row& row : *rows) {
      out += prefix + " VALUES (";
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out += ", ";
        out += sql_literal(row.at(i));
      }
      out += ");\n";
    }
    out += "\n";
  }
  out += later_objects;
  if (!later_objects.empty()) out += "\n";
  out += "COMMIT;\n";
  return out;
}

}  // namespace tallvane::backup
