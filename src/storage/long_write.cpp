#include "storage/long_write.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/decimal.hpp"
#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "platform/proc_parse.hpp"
#include "storage/seed_permissions.hpp"
#include "storage/seed_settings.hpp"
#include "storage/long_write_wait.hpp"
#include "storage/sequences.hpp"
#include "storage/settings.hpp"
#include "storage/sql_identifier.hpp"

namespace tallvane::storage {

namespace {

using Clock = std::chrono::steady_clock;

// The column_name of a record that keeps a whole row, as JSON.
constexpr std::string_view kWholeRow = "*";
// The named_by of the records made here; older ones name rows by rowid.
constexpr std::string_view kNamedByKey = "key";

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

Result<std::vector<std::string>> column_names(Connection& conn, std::string_view table) {
  auto rows = conn.query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {std::string(table)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> names;
  for (const Row& r : *rows) names.push_back(r.str(0));
  if (names.empty()) return std::unexpected(DomainError::storage("no table " + std::string(table)));
  return names;
}

// json_object('c', <prefix>"c", ...) of every column of `table`.
Result<std::string> row_json(Connection& conn, std::string_view table, std::string_view prefix) {
  auto names = column_names(conn, table);
  if (!names) return std::unexpected(std::move(names.error()));
  std::string sql = "json_object(";
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (i > 0) sql += ", ";
    sql += quote_literal((*names)[i]) + ", " + std::string(prefix) + quote_identifier((*names)[i]);
  }
  return sql + ")";
}

// A table as the undo names its rows: by the columns of its primary key,
// the company's with them; by rowid only when it has no key.
struct TableShape {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::string> key;  // empty: the rowid
};

Result<TableShape> read_table_shape(Connection& conn, std::string_view table) {
  auto rows = conn.query("SELECT name, pk FROM pragma_table_info(?1) ORDER BY cid",
                         {std::string(table)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  TableShape shape{std::string(table), {}, {}};
  std::vector<std::pair<std::int64_t, std::string>> pk;
  bool company = false;
  for (const Row& r : *rows) {
    shape.columns.push_back(r.str(0));
    if (r.int64(1) > 0) pk.emplace_back(r.int64(1), r.str(0));
    if (r.str(0) == "company_id") company = true;
  }
  if (shape.columns.empty()) {
    return std::unexpected(DomainError::storage("no table " + std::string(table)));
  }
  std::sort(pk.begin(), pk.end());
  for (auto& [order, name] : pk) shape.key.push_back(std::move(name));
  if (!shape.key.empty() && company &&
      std::find(shape.key.begin(), shape.key.end(), "company_id") == shape.key.end()) {
    shape.key.insert(shape.key.begin(), "company_id");
  }
  return shape;
}

// The shapes of the tables one long write or undo names, read once each.
class TableShapes {
 public:
  Result<const TableShape*> of(Connection& conn, std::string_view table) {
    if (auto it = shapes_.find(table); it != shapes_.end()) return &it->second;
    auto shape = read_table_shape(conn, table);
    if (!shape) return std::unexpected(std::move(shape.error()));
    return &shapes_.emplace(std::string(table), std::move(*shape)).first->second;
  }

 private:
  std::map<std::string, TableShape, std::less<>> shapes_;
};

// The key's values of the row <prefix> (e.g. "NEW.", "r."), as SQL text.
std::vector<std::string> key_parts(const TableShape& shape, std::string_view prefix) {
  if (shape.key.empty()) return {std::string(prefix) + "rowid"};
  std::vector<std::string> out;
  for (const std::string& k : shape.key) out.push_back(std::string(prefix) + quote_identifier(k));
  return out;
}

std::size_t key_size(const TableShape& shape) {
  return shape.key.empty() ? 1 : shape.key.size();
}

// The row's key as a JSON array.
std::string key_sql(const TableShape& shape, std::string_view prefix) {
  return "json_array(" + joined(key_parts(shape, prefix), ", ") + ")";
}

// The digest of the whole row.
std::string digest_sql(const TableShape& shape, std::string_view prefix) {
  std::vector<std::string> cols;
  for (const std::string& c : shape.columns) cols.push_back(std::string(prefix) + quote_identifier(c));
  return "row_digest(" + joined(cols, ", ") + ")";
}

// The row's key and its digest last, as a JSON array: an entry of row_keys.
std::string entry_sql(const TableShape& shape, std::string_view prefix) {
  return "json_array(" + joined(key_parts(shape, prefix), ", ") + ", " +
         digest_sql(shape, prefix) + ")";
}

// The row <prefix> is the one the JSON array `name` (SQL text) names.
std::string match_sql(const TableShape& shape, std::string_view prefix, std::string_view name) {
  const std::vector<std::string> parts = key_parts(shape, prefix);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " AND ";
    out += fmt::format("{} IS json_extract({}, '$[{}]')", parts[i], name, i);
  }
  return out;
}

std::string image_value(std::string_view column, std::string_view image) {
  return fmt::format("json_extract({}, {})", image,
                     quote_literal("$.\"" + std::string(column) + "\""));
}

// Puts row `key` of `table` back as `image` (a JSON object of its columns):
// updated in place when it stands, inserted under its key when gone. For
// the records of earlier versions, which name rows by rowid.
Result<std::int64_t> restore_row(Connection& conn, std::string_view table, std::int64_t key,
                                 const Value& image) {
  auto names = column_names(conn, table);
  if (!names) return std::unexpected(std::move(names.error()));
  std::string sets;
  std::string columns = "rowid";
  std::string values = "?2";
  for (const std::string& name : *names) {
    const std::string value = image_value(name, "?1");
    if (!sets.empty()) sets += ", ";
    sets += quote_identifier(name) + " = " + value;
    columns += ", " + quote_identifier(name);
    values += ", " + value;
  }
  const std::string quoted = quote_identifier(table);
  auto updated =
      conn.execute(fmt::format("UPDATE {} SET {} WHERE rowid = ?2", quoted, sets), {image, key});
  if (!updated) return updated;
  if (*updated > 0) return updated;
  return conn.execute(fmt::format("INSERT INTO {} ({}) VALUES ({})", quoted, columns, values),
                      {image, key});
}

// Sets back one record that names its rows by rowid (made before rows were
// named by key), as it was done then.
Result<std::int64_t> set_back_rowid_record(Connection& conn, const Row& row) {
  // The names were the writer's own when recorded; quoted all the same.
  const std::string table = quote_identifier(row.str(1));
  if (row.is_null(2)) {
    if (!row.is_null(5)) {
      return conn.execute(
          fmt::format("DELETE FROM {} WHERE rowid IN (SELECT value FROM json_each(?1))", table),
          {row.at(5)});
    }
    return conn.execute(fmt::format("DELETE FROM {} WHERE rowid = ?1", table), {row.int64(3)});
  }
  if (row.str(2) == kWholeRow) return restore_row(conn, row.str(1), row.int64(3), row.at(4));
  const std::string column = quote_identifier(row.str(2));
  if (!row.is_null(5)) {
    return conn.execute(
        fmt::format("UPDATE {} SET {} = ?1 WHERE rowid IN (SELECT value FROM json_each(?2))",
                    table, column),
        {row.at(4), row.at(5)});
  }
  return conn.execute(fmt::format("UPDATE {} SET {} = ?1 WHERE rowid = ?2", table, column),
                      {row.at(4), row.int64(3)});
}

// What an undo met on its way.
struct UndoState {
  TableShapes shapes;
  // The numbers of the write's bookings it deleted.
  std::vector<std::int64_t> booking_numbers;
  // Why it stopped: a row another write changed since the long write left it.
  std::optional<std::string> stopped;
};

// The number counter of the company is another write's too: one drawn
// meanwhile is no reason to stop; the counter then stays, and the numbers
// the write's bookings had are given up (written to the audit trail).
bool is_numbering(std::string_view table) { return table == "sequences"; }

// Marks the undo stopped at a row of `table` named `name`, unless it is the
// numbering's. Returns whether the undo goes on.
bool met_changed_row(UndoState& state, std::string_view table, std::string_view name,
                     std::string_view what) {
  if (is_numbering(table)) return true;
  state.stopped = fmt::format("row {} of {} {}", name, table, what);
  return false;
}

// Runs a DELETE that must take no other rows with it: a cascade through a
// foreign key would remove rows another write made on the row being set
// back. Returns false (the caller rolls back) when it did.
Result<bool> delete_alone(Connection& conn, const std::string& sql, const std::vector<Value>& params) {
  const auto before = sqlite3_total_changes64(conn.raw());
  auto gone = conn.execute(sql, params);
  if (!gone) return std::unexpected(std::move(gone.error()));
  return sqlite3_total_changes64(conn.raw()) - before == *gone;
}

// Sets back one record that names its rows by key, and only rows that are
// still as the long write left them. Returns false when it met one another
// write changed (state.stopped says which): nothing of the record is then
// set back. Row: id, table_name, column_name, row_key, old_value, row_keys,
// named_by, row_name, left_digest.
Result<bool> set_back_keyed_record(Connection& conn, const Row& row, UndoState& state) {
  const std::string table_name = row.str(1);
  auto shape = state.shapes.of(conn, table_name);
  if (!shape) return std::unexpected(std::move(shape.error()));
  const TableShape& s = **shape;
  const std::string table = quote_identifier(table_name);
  const std::string digest_at = fmt::format("'$[{}]'", key_size(s));
  const bool numbered = table_name == "transactions";

  if (!row.is_null(5)) {
    // A group of rows, each with its digest.
    const Value& entries = row.at(5);
    const bool inserted = row.is_null(2);
    auto changed = conn.query_one(
        fmt::format("SELECT j.value FROM json_each(?1) AS j LEFT JOIN {} AS r ON {} WHERE {}"
                    "{} IS NOT json_extract(j.value, {}) LIMIT 1",
                    table, match_sql(s, "r.", "j.value"),
                    inserted ? "r.rowid IS NOT NULL AND " : "", digest_sql(s, "r."), digest_at),
        {entries});
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed) {
      return met_changed_row(state, table_name, (*changed)->str(0),
                             inserted ? "changed since the long write inserted it"
                                      : "changed or gone since the long write changed it");
    }
    const auto rows_of = [&](int param) {
      return fmt::format("SELECT r.rowid FROM json_each(?{}) AS j CROSS JOIN {} AS r ON {}", param,
                         table, match_sql(s, "r.", "j.value"));
    };
    if (!inserted) {
      auto set = conn.execute(fmt::format("UPDATE {} SET {} = ?1 WHERE rowid IN ({})", table,
                                          quote_identifier(row.str(2)), rows_of(2)),
                              {row.at(4), entries});
      if (!set) return std::unexpected(std::move(set.error()));
      return true;
    }
    if (numbered) {
      auto ids = conn.query(
          fmt::format("SELECT r.id FROM json_each(?1) AS j CROSS JOIN {} AS r ON {}", table,
                      match_sql(s, "r.", "j.value")),
          {entries});
      if (!ids) return std::unexpected(std::move(ids.error()));
      for (const Row& id : *ids) state.booking_numbers.push_back(id.int64(0));
    }
    auto alone = delete_alone(
        conn,
        fmt::format("DELETE FROM {} WHERE rowid IN ({})", table, rows_of(1)),
        {entries});
    if (!alone) return std::unexpected(std::move(alone.error()));
    if (!*alone) {
      return met_changed_row(state, table_name, "of a group",
                             "holds rows another write made on it");
    }
    return true;
  }

  // One row: how it stands now.
  const std::string name = row.is_null(7) ? std::string() : row.str(7);
  auto now = conn.query_one(fmt::format("SELECT r.rowid, {} FROM {} AS r WHERE {}",
                                        digest_sql(s, "r."), table, match_sql(s, "r.", "?1")),
                            {name});
  if (!now) return std::unexpected(std::move(now.error()));
  const std::optional<Row>& current = *now;
  const bool left_a_row = !row.is_null(8);
  if (left_a_row) {
    if (!current) {
      // Inserted, and gone already: nothing to set back.
      if (row.is_null(2)) return true;
      return met_changed_row(state, table_name, name, "deleted since the long write changed it");
    }
    if (current->int64(1) != row.int64(8)) {
      return met_changed_row(state, table_name, name, "changed since the long write left it");
    }
  } else if (current) {
    return met_changed_row(state, table_name, name, "made again since the long write deleted it");
  }
  if (row.is_null(2)) {
    // Inserted by the write: deleted.
    if (numbered) {
      auto id = conn.query_one("SELECT id FROM transactions WHERE rowid = ?1", {current->int64(0)});
      if (!id) return std::unexpected(std::move(id.error()));
      if (*id) state.booking_numbers.push_back((*id)->int64(0));
    }
    auto alone = delete_alone(conn, fmt::format("DELETE FROM {} WHERE rowid = ?1", table),
                              {current->int64(0)});
    if (!alone) return std::unexpected(std::move(alone.error()));
    if (!*alone) return met_changed_row(state, table_name, name, "holds rows another write made on it");
    return true;
  }
  const Value& image = row.at(4);
  if (current) {
    // Changed by the write: its columns put back.
    std::vector<std::string> sets;
    for (const std::string& c : s.columns) sets.push_back(quote_identifier(c) + " = " + image_value(c, "?1"));
    auto set = conn.execute(
        fmt::format("UPDATE {} SET {} WHERE rowid = ?2", table, joined(sets, ", ")),
        {image, current->int64(0)});
    if (!set) return std::unexpected(std::move(set.error()));
    return true;
  }
  // Deleted by the write: inserted again (under its rowid when that names it).
  std::vector<std::string> columns;
  std::vector<std::string> values;
  if (s.key.empty()) {
    columns.emplace_back("rowid");
    values.emplace_back("?2");
  }
  for (const std::string& c : s.columns) {
    columns.push_back(quote_identifier(c));
    values.push_back(image_value(c, "?1"));
  }
  std::vector<Value> params{image};
  if (s.key.empty()) params.emplace_back(row.int64(3));
  auto put = conn.execute(fmt::format("INSERT INTO {} ({}) VALUES ({})", table,
                                      joined(columns, ", "), joined(values, ", ")),
                          params);
  if (!put && put.error().message.find("UNIQUE constraint failed") != std::string::npos) {
    // Another write made a row under its other unique key (a rate of the
    // same day saved meanwhile): that row stays, as one made again under
    // the primary key does.
    return met_changed_row(state, table_name, name,
                           "made again under another unique key since the long write deleted it");
  }
  if (!put) return std::unexpected(std::move(put.error()));
  return true;
}

// Sets back one record inside a savepoint: what a record sets back goes
// whole or not at all. Returns false when the undo stops there.
Result<bool> set_back_record(Connection& conn, const Row& row, UndoState& state) {
  if (row.is_null(6) || row.str(6) != kNamedByKey) {
    auto undone = set_back_rowid_record(conn, row);
    if (!undone) return std::unexpected(std::move(undone.error()));
    return true;
  }
  if (auto begun = conn.execute("SAVEPOINT long_write_record"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  auto done = set_back_keyed_record(conn, row, state);
  if (!done || !*done) {
    (void)conn.execute("ROLLBACK TO long_write_record");
  }
  if (auto released = conn.execute("RELEASE long_write_record"); !released && done) {
    return std::unexpected(std::move(released.error()));
  }
  return done;
}

// Whether the open transaction leaves a foreign key unresolved: the undo
// defers the keys' checks and commits a slice only where it leaves none, so
// children and parents may come back in whatever order the records have.
bool foreign_keys_unresolved(Connection& conn) {
  int current = 0;
  int highest = 0;
  if (sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_DEFERRED_FKS, &current, &highest, 0) !=
      SQLITE_OK) {
    return true;
  }
  return current != 0;
}

// Deletes undo record `record` in the slice that dealt with it, and ends the
// slice there when it leaves no foreign key open (the next one defers the
// keys' checks again).
Result<void> drop_undo_record(Connection& conn, WriteSlices& slices, std::int64_t record) {
  if (auto gone = conn.execute("DELETE FROM long_write_undo WHERE id = ?1", {record}); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  if (foreign_keys_unresolved(conn)) return {};
  if (auto yielded = slices.yield(); !yielded) return std::unexpected(yielded.error());
  if (auto deferred = conn.execute("PRAGMA defer_foreign_keys = ON"); !deferred) {
    return std::unexpected(deferred.error());
  }
  return {};
}

// "12, 15-20": the numbers as runs.
std::string number_runs(std::vector<std::int64_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::string out;
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += j == i ? std::to_string(numbers[i])
                  : std::to_string(numbers[i]) + "-" + std::to_string(numbers[j]);
    i = j + 1;
  }
  return out;
}

// The numbers of the write's bookings the undo deleted that the company's
// counter will not hand out again (it stays past them: another booking drew
// a later one meanwhile) go to the audit trail, so a gap in the numbering
// says where it came from.
Result<void> record_numbers_given_up(Connection& conn, std::string_view id,
                                     std::string_view company, std::string_view kind,
                                     const std::vector<std::int64_t>& numbers) {
  if (numbers.empty()) return {};
  auto counter = conn.query_one(
      "SELECT value FROM sequences WHERE company_id = ?1 AND name = ?2",
      {std::string(company), std::string(kTransactionSequence)});
  if (!counter) return std::unexpected(std::move(counter.error()));
  const std::int64_t last = *counter ? (*counter)->int64(0) : 0;
  std::vector<std::int64_t> given_up;
  for (const std::int64_t n : numbers) {
    if (n <= last) given_up.push_back(n);
  }
  if (given_up.empty()) return {};
  auto kept = conn.execute(
      "INSERT INTO audit_log (company_id, action, entity_type, entity_id, details) VALUES "
      "(?1, 'long_write_set_back', 'long_write', ?2, json_object('kind', ?3, "
      "'numbers_given_up', ?4))",
      {std::string(company), std::string(id), std::string(kind), number_runs(given_up)});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

// The records an undo sets back or keeps whole, never a row of one alone.
// A row hangs on the record it is part of (a booking's lines, its VAT
// lines, authors, approvals and attachments; a relation's bank accounts; a
// staged statement's lines, those of one own account), named by its owner
// column; a row of a table without one is its own record. A row names other
// records by its columns: one ending in a name of kRecordNamed (a booking's
// journal and year, a line's account and relation, a staged line's booking),
// read from the schema, so a new table's columns are named too.
struct RecordOwner {
  std::string_view table;
  std::string_view column;
  std::string_view owner;  // its table, keyed (company_id, the column's value)
};
constexpr RecordOwner kRecordOwners[] = {
    {"transaction_lines", "transaction_id", "transactions"},
    {"transaction_authors", "transaction_id", "transactions"},
    {"approval_requests", "pending_change_id", "pending_changes"},
    {"approval_requests", "transaction_id", "transactions"},
    {"documents", "transaction_id", "transactions"},
    {"transaction_line_analysis", "transaction_id", "transactions"},
    {"revaluation_lines", "transaction_id", "transactions"},
    {"anomaly_dismissals", "transaction_id", "transactions"},
    {"transaction_questions", "transaction_id", "transactions"},
    {"transaction_question_threads", "transaction_id", "transactions"},
    {"relation_bank_accounts", "relation_id", "relations"},
    {"relation_external_mappings", "relation_id", "relations"},
    {"vat_rate_periods", "vat_code_id", "vat_codes"},
    {"fiscal_periods", "fiscal_year", "fiscal_years"},
    {"settlement_line_claims", "staging_line_id", "bank_staging_lines"},
    // A staged statement: the lines of one own account.
    {"bank_staging_lines", "bank_account_iban", "bank_staging_lines:statement"},
};
struct RecordNamed {
  std::string_view suffix;  // of a column's name
  std::string_view table;   // the record it names, keyed (company_id, value)
};
constexpr RecordNamed kRecordNamed[] = {
    {"transaction_id", "transactions"}, {"reverses_id", "transactions"},
    {"relation_id", "relations"},       {"account_id", "ledger_accounts"},
    {"journal_id", "journals"},         {"vat_code_id", "vat_codes"},
    {"fiscal_year", "fiscal_years"},
};

// A column of `table` that names (or, `owned`, holds) a record of `target`.
struct RecordColumn {
  std::string table;
  std::string column;
  std::string target;
  bool owned = false;
};

// Every such column of the company tables, as the schema has them.
Result<std::vector<RecordColumn>> record_columns(Connection& conn) {
  auto tables = company_scoped_tables(conn);
  if (!tables) return std::unexpected(std::move(tables.error()));
  std::vector<RecordColumn> out;
  for (const std::string& table : *tables) {
    auto names = column_names(conn, table);
    if (!names) return std::unexpected(std::move(names.error()));
    // The owners in the order of kRecordOwners: the first a row has is its record.
    std::set<std::string, std::less<>> owned;
    for (const RecordOwner& o : kRecordOwners) {
      if (o.table != table || std::find(names->begin(), names->end(), o.column) == names->end()) {
        continue;
      }
      out.push_back({table, std::string(o.column), std::string(o.owner), true});
      owned.emplace(o.column);
    }
    for (const std::string& column : *names) {
      if (owned.contains(column)) continue;
      for (const RecordNamed& n : kRecordNamed) {
        if (column.ends_with(n.suffix)) {
          out.push_back({table, column, std::string(n.table), false});
          break;
        }
      }
    }
  }
  return out;
}

// The name of the record `prefix`.<column> names (SQL text): its table and
// key, as long_write_rows names rows.
std::string named_record_sql(const RecordColumn& c, std::string_view prefix) {
  return fmt::format("{} || json_array({}\"company_id\", {}{})", quote_literal(c.target), prefix,
                     prefix, quote_identifier(c.column));
}

// The same of a row's image in undo record `record` (SQL text).
std::string imaged_record_sql(const RecordColumn& c, std::string_view record) {
  return fmt::format(
      "(SELECT {} || json_array(json_extract(u.old_value, '$.\"company_id\"'), "
      "json_extract(u.old_value, {})) FROM long_write_undo AS u WHERE u.id = {} AND "
      "u.column_name = '*' AND json_extract(u.old_value, {}) IS NOT NULL)",
      quote_literal(c.target), quote_literal("$.\"" + c.column + "\""), record,
      quote_literal("$.\"" + c.column + "\""));
}

// What the records of a write show: the first reason a record must be kept.
struct RecordsRead {
  std::optional<std::string> first_kept;
};

Result<void> run_all(Connection& conn, std::initializer_list<std::string_view> statements) {
  for (const std::string_view sql : statements) {
    if (auto done = conn.execute(std::string(sql)); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return {};
}

void drop_record_tables(Connection& conn) {
  (void)conn.execute("DROP TABLE IF EXISTS temp.long_write_rows");
  (void)conn.execute("DROP TABLE IF EXISTS temp.long_write_kept");
}

// Reads the rows of write `id` (of `company`) into TEMP tables of the
// connection: `long_write_rows`, each row the write's records name (by its
// table and key, as the newest record expects it, whether the write made
// it, whether another write changed it since, and its record), and
// `long_write_kept`, the records that must stay as they stand: one any row
// of which another write changed, or that holds or is named by a row
// another write made; with `closed`, also every record a kept one names
// that the write made (its journal, relation, accounts), and so on. Records
// of earlier versions, named by rowid, are left out.
Result<RecordsRead> read_records(Connection& conn, std::string_view id, std::string_view company,
                                 TableShapes& shapes, bool closed) {
  drop_record_tables(conn);
  if (auto made = run_all(
          conn,
          {"CREATE TEMP TABLE long_write_rows (name TEXT PRIMARY KEY, tbl TEXT NOT NULL, "
           "k TEXT NOT NULL, rec INTEGER NOT NULL, present INTEGER NOT NULL, digest INTEGER, "
           "inserted INTEGER NOT NULL, born INTEGER NOT NULL, changed INTEGER NOT NULL "
           "DEFAULT 0, root TEXT)",
           "CREATE TEMP TABLE long_write_kept (root TEXT PRIMARY KEY, why TEXT NOT NULL, "
           "seq INTEGER)"});
      !made) {
    return std::unexpected(made.error());
  }
  // Oldest first: whether the write made the row is its first record's;
  // what it expects now, the newest's.
  if (auto filled = conn.execute(
          fmt::format(
              "INSERT INTO temp.long_write_rows (name, tbl, k, rec, present, digest, inserted, "
              "born) SELECT * FROM (SELECT u.table_name || u.row_name, u.table_name, u.row_name, "
              "u.id, u.left_digest IS NOT NULL, u.left_digest, u.column_name IS NULL, "
              "u.column_name IS NULL FROM long_write_undo AS u WHERE u.write_id = ?1 AND "
              "u.named_by = {0} AND u.row_keys IS NULL AND u.row_name IS NOT NULL "
              "UNION ALL SELECT u.table_name || json_remove(j.value, '$[#-1]'), u.table_name, "
              "json_remove(j.value, '$[#-1]'), u.id, 1, json_extract(j.value, '$[#-1]'), "
              "u.column_name IS NULL, u.column_name IS NULL FROM long_write_undo AS u, "
              "json_each(u.row_keys) AS j WHERE u.write_id = ?1 AND u.named_by = {0} AND "
              "u.row_keys IS NOT NULL) WHERE true ORDER BY 4 ON CONFLICT (name) DO UPDATE SET "
              "rec = excluded.rec, present = excluded.present, digest = excluded.digest, "
              "inserted = excluded.inserted",
              quote_literal(kNamedByKey)),
          {std::string(id)});
      !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  auto tables = conn.query("SELECT DISTINCT tbl FROM temp.long_write_rows");
  if (!tables) return std::unexpected(std::move(tables.error()));
  auto columns = record_columns(conn);
  if (!columns) return std::unexpected(std::move(columns.error()));
  for (const Row& t : *tables) {
    const std::string table_name = t.str(0);
    auto shape = shapes.of(conn, table_name);
    if (!shape) return std::unexpected(std::move(shape.error()));
    const TableShape& s = **shape;
    const std::string table = quote_identifier(table_name);
    const std::string match = match_sql(s, "r.", "temp.long_write_rows.k");
    // Another write's change; the numbering's is none (another booking drew a number).
    if (!is_numbering(table_name)) {
      if (auto marked = conn.execute(
              fmt::format(
                  "UPDATE temp.long_write_rows SET changed = 1 WHERE tbl = ?1 AND CASE WHEN "
                  "present THEN (SELECT {0} FROM {1} AS r WHERE {2}) IS NOT digest AND (NOT "
                  "inserted OR EXISTS (SELECT 1 FROM {1} AS r WHERE {2})) ELSE EXISTS (SELECT "
                  "1 FROM {1} AS r WHERE {2}) END",
                  digest_sql(s, "r."), table, match),
              {table_name});
          !marked) {
        return std::unexpected(std::move(marked.error()));
      }
    }
    // The record each row is part of: its owner's, read from the row as it
    // stands or, gone, from the image the write kept.
    std::vector<std::string> owners;
    for (const RecordColumn& c : *columns) {
      if (c.table != table_name || !c.owned) continue;
      owners.push_back(fmt::format("(SELECT {} FROM {} AS r WHERE {} AND r.{} IS NOT NULL)",
                                   named_record_sql(c, "r."), table, match,
                                   quote_identifier(c.column)));
      owners.push_back(imaged_record_sql(c, "temp.long_write_rows.rec"));
    }
    owners.emplace_back("name");
    const std::string root =
        owners.size() == 1 ? owners.front() : "COALESCE(" + joined(owners, ", ") + ")";
    if (auto rooted = conn.execute(
            fmt::format("UPDATE temp.long_write_rows SET root = {} WHERE tbl = ?1", root),
            {table_name});
        !rooted) {
      return std::unexpected(std::move(rooted.error()));
    }
  }
  // An owner that is itself part of a record (a claim's staged line).
  if (auto chained = conn.execute(
          "UPDATE temp.long_write_rows SET root = (SELECT p.root FROM temp.long_write_rows AS p "
          "WHERE p.name = temp.long_write_rows.root) WHERE root <> name AND EXISTS (SELECT 1 "
          "FROM temp.long_write_rows AS p WHERE p.name = temp.long_write_rows.root AND p.root <> "
          "p.name)");
      !chained) {
    return std::unexpected(std::move(chained.error()));
  }
  if (auto seeded = conn.execute(
          "INSERT OR IGNORE INTO temp.long_write_kept (root, why, seq) SELECT root, 'row ' || k "
          "|| ' of ' || tbl || CASE WHEN present THEN ' changed or gone since the long write "
          "left it' ELSE ' made again since the long write deleted it' END, rec FROM "
          "temp.long_write_rows WHERE changed = 1 ORDER BY rec DESC");
      !seeded) {
    return std::unexpected(std::move(seeded.error()));
  }
  // A record the write made that rows another write made hold or name: its
  // removal would leave them without it.
  auto born = conn.query("SELECT DISTINCT tbl FROM temp.long_write_rows WHERE born = 1");
  if (!born) return std::unexpected(std::move(born.error()));
  for (const Row& b : *born) {
    const std::string target = b.str(0);
    for (const RecordColumn& c : *columns) {
      if (c.target != target) continue;
      auto shape = shapes.of(conn, c.table);
      if (!shape) return std::unexpected(std::move(shape.error()));
      if (auto held = conn.execute(
              fmt::format(
                  "INSERT OR IGNORE INTO temp.long_write_kept (root, why, seq) SELECT l.root, "
                  "'row ' || l.k || ' of ' || l.tbl || ' is held or named by row ' || {0} || "
                  "' of ' || {1} || ' another write made', l.rec FROM {2} AS c JOIN "
                  "temp.long_write_rows AS l ON l.name = {3} WHERE c.\"company_id\" = ?1 AND "
                  "l.born = 1 AND NOT EXISTS (SELECT 1 FROM temp.long_write_rows AS m WHERE "
                  "m.name = {1} || {0})",
                  key_sql(**shape, "c."), quote_literal(c.table), quote_identifier(c.table),
                  named_record_sql(c, "c.")),
              {std::string(company)});
          !held) {
        return std::unexpected(std::move(held.error()));
      }
    }
  }
  RecordsRead out;
  auto first = conn.query_one("SELECT why FROM temp.long_write_kept ORDER BY seq DESC LIMIT 1");
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first) out.first_kept = (*first)->str(0);
  if (!closed || !out.first_kept) return out;
  // What a kept record names, as the write left it, stays with it.
  for (;;) {
    std::int64_t added = 0;
    for (const Row& t : *tables) {
      const std::string table_name = t.str(0);
      auto shape = shapes.of(conn, table_name);
      if (!shape) return std::unexpected(std::move(shape.error()));
      for (const RecordColumn& c : *columns) {
        if (c.table != table_name || c.owned) continue;
        const std::string named = named_record_sql(c, "r.");
        auto kept = conn.execute(
            fmt::format(
                "INSERT OR IGNORE INTO temp.long_write_kept (root, why, seq) SELECT "
                "COALESCE((SELECT p.root FROM temp.long_write_rows AS p WHERE p.name = {0}), "
                "{0}), 'named by a kept record', l.rec FROM temp.long_write_rows AS l JOIN {1} "
                "AS r ON {2} WHERE l.tbl = ?1 AND r.{3} IS NOT NULL AND l.root IN (SELECT root "
                "FROM temp.long_write_kept)",
                named, quote_identifier(table_name), match_sql(**shape, "r.", "l.k"),
                quote_identifier(c.column)),
            {table_name});
        if (!kept) return std::unexpected(std::move(kept.error()));
        added += *kept;
      }
    }
    if (added == 0) break;
  }
  return out;
}

// Whether the row `name` (its table and key) is part of a record kept.
std::string kept_row_sql(std::string_view name) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM temp.long_write_rows AS l JOIN temp.long_write_kept AS kk ON "
      "kk.root = l.root WHERE l.name = {})",
      name);
}

// Whether the row of one keyed undo record is part of a record kept whole
// (false when that cannot be read: the record's own check then decides).
bool kept_single_row(Connection& conn, const Row& row) {
  auto kept = conn.query_one("SELECT " + kept_row_sql("?1"), {row.str(1) + row.str(7)});
  return kept && *kept && (*kept)->int64(0) != 0;
}

// The company's booking-number counter past every booking it holds: a kept
// booking keeps its number.
Result<void> keep_counter_past_bookings(Connection& conn, std::string_view company) {
  auto kept = conn.execute(
      "INSERT INTO sequences (company_id, name, value) SELECT ?1, ?2, MAX(id) FROM transactions "
      "WHERE company_id = ?1 HAVING MAX(id) IS NOT NULL ON CONFLICT (company_id, name) DO "
      "UPDATE SET value = excluded.value WHERE excluded.value > value",
      {std::string(company), std::string(kTransactionSequence)});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

// What the administrator (or a copy's set back) chose for the bookings a
// resolve would otherwise refuse to keep.
struct ResolveChoices {
  // Removed whole: each a kept booking that is not whole, named by id.
  std::vector<std::int64_t> remove_bookings;
  // A copy's: every held booking the write made and never revealed is removed.
  bool remove_unfinished = false;
};

// Whether the lines of booking `id` balance: debit equals credit, each
// amount read as an exact decimal (one that does not read balances nothing).
Result<bool> booking_balances(Connection& conn, std::string_view company, std::int64_t id) {
  auto lines = conn.query(
      "SELECT amount, debit_credit FROM transaction_lines WHERE company_id = ?1 AND "
      "transaction_id = ?2",
      {std::string(company), id});
  if (!lines) return std::unexpected(std::move(lines.error()));
  core::Decimal debit;
  core::Decimal credit;
  for (const Row& line : *lines) {
    if (line.is_null(0)) return false;
    auto amount = core::Decimal::parse(line.str(0));
    if (!amount) return false;
    core::Decimal& side = line.str(1) == "Debit" ? debit : credit;
    auto sum = side.checked_add(*amount);
    if (!sum) return false;
    side = *sum;
  }
  return debit == credit;
}

// Removes booking `id` whole: every row that hangs on it, then its header,
// which must take nothing else with it. Returns false when another row
// (one another write made) still names it, and rolls its own part back.
Result<bool> remove_booking_whole(Connection& conn, const std::vector<RecordColumn>& columns,
                                  std::string_view company, std::int64_t id) {
  if (auto begun = conn.execute("SAVEPOINT long_write_remove_booking"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  const auto undone = [&conn]() {
    (void)conn.execute("ROLLBACK TO long_write_remove_booking");
    (void)conn.execute("RELEASE long_write_remove_booking");
  };
  const std::vector<Value> key{std::string(company), id};
  for (const RecordColumn& c : columns) {
    if (!c.owned || c.target != "transactions") continue;
    auto gone = conn.execute(fmt::format("DELETE FROM {} WHERE company_id = ?1 AND {} = ?2",
                                         quote_identifier(c.table), quote_identifier(c.column)),
                             key);
    if (!gone) {
      undone();
      return std::unexpected(std::move(gone.error()));
    }
  }
  auto alone =
      delete_alone(conn, "DELETE FROM transactions WHERE company_id = ?1 AND id = ?2", key);
  if (!alone || !*alone) {
    undone();
    if (!alone) return std::unexpected(std::move(alone.error()));
    return false;
  }
  if (auto released = conn.execute("RELEASE long_write_remove_booking"); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return true;
}

// A booking a resolve keeps as it stands must be whole: balanced, and
// finished (not a held booking the write made and never revealed: it counts
// nowhere, and a second run of the write would take it for done). Each
// kept booking that is not whole is removed whole where `choices` say so;
// else the resolve is refused naming the first, with what to ask instead.
// A removed booking is no longer kept, and its number is given up. Runs in
// the resolve's transaction, before it sets back anything.
Result<std::vector<std::int64_t>> settle_kept_bookings(Connection& conn, std::string_view id,
                                                       std::string_view company_of_write,
                                                       std::string_view kind,
                                                       const ResolveChoices& choices,
                                                       UndoState& state) {
  constexpr std::string_view kBooking = "transactions";
  auto kept = conn.query(
      "SELECT kk.root, json_extract(substr(kk.root, ?1), '$[0]'), json_extract(substr(kk.root, "
      "?1), '$[1]'), EXISTS (SELECT 1 FROM temp.long_write_rows AS l WHERE l.name = kk.root AND "
      "l.born = 1), t.is_posted, EXISTS (SELECT 1 FROM approval_requests AS a WHERE "
      "a.company_id = t.company_id AND a.transaction_id = t.id) FROM temp.long_write_kept AS kk "
      "JOIN transactions AS t ON t.company_id = json_extract(substr(kk.root, ?1), '$[0]') AND "
      "t.id = json_extract(substr(kk.root, ?1), '$[1]') WHERE substr(kk.root, 1, ?2) = ?3 "
      "ORDER BY kk.seq DESC",
      {static_cast<std::int64_t>(kBooking.size() + 1),
       static_cast<std::int64_t>(kBooking.size() + 1), std::string(kBooking) + "["});
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::vector<std::int64_t> removed;
  std::optional<std::vector<RecordColumn>> columns;
  std::set<std::int64_t> asked(choices.remove_bookings.begin(), choices.remove_bookings.end());
  for (const Row& booking : *kept) {
    const std::string company = booking.str(1);
    const std::int64_t number = booking.int64(2);
    const bool unfinished = booking.int64(3) != 0 && booking.int64(4) == 0 && booking.int64(5) == 0;
    auto balances = booking_balances(conn, company, number);
    if (!balances) return std::unexpected(std::move(balances.error()));
    if (!unfinished && *balances) continue;
    const std::string_view reason = unfinished ? "unfinished" : "unbalanced";
    if (!asked.contains(number) && !(unfinished && choices.remove_unfinished)) {
      return std::unexpected(DomainError::validation(fmt::format(
          "error.long_write.booking_not_whole|id={}&company_id={}&kind={}&transaction_id={}&"
          "reason={}&resolve_with=remove_booking={}",
          id, company, kind, number, reason, number)));
    }
    asked.erase(number);
    if (!columns) {
      auto read = record_columns(conn);
      if (!read) return std::unexpected(std::move(read.error()));
      columns = std::move(*read);
    }
    auto whole = remove_booking_whole(conn, *columns, company, number);
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (!*whole) {
      return std::unexpected(DomainError::validation(fmt::format(
          "error.long_write.booking_not_removable|id={}&company_id={}&kind={}&transaction_id={}",
          id, company, kind, number)));
    }
    if (auto freed =
            conn.execute("DELETE FROM temp.long_write_kept WHERE root = ?1", {booking.str(0)});
        !freed) {
      return std::unexpected(std::move(freed.error()));
    }
    state.booking_numbers.push_back(number);
    removed.push_back(number);
  }
  // Only a booking the resolve would refuse to keep is removed on request.
  if (!asked.empty()) {
    return std::unexpected(DomainError::validation(fmt::format(
        "error.long_write.booking_not_removable|id={}&company_id={}&kind={}&transaction_id={}", id,
        company_of_write, kind, *asked.begin())));
  }
  return removed;
}

struct Unwound {
  std::int64_t records = 0;
  // Whether the write was set back (else its records were only deleted: it
  // had finished).
  bool set_back = false;
  // Whether it was left alone: another process still runs it.
  bool left_running = false;
};

// The milliseconds since 1970 of the database's clock, as the slices beat.
constexpr std::string_view kNowMillisSql =
    "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)";

// How long a write another machine runs may go without a beat before a
// sweep takes it as stopped: far past a slice's longest wait for the write
// turn and the longest pause between slices (a read).
constexpr std::int64_t kLongWriteBeatStaleMs = 60'000;

std::string read_proc_text(const char* path) {
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return {};
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return std::string(buf, n);
}

// The start of process `pid` in clock ticks since boot; 0 when there is none.
std::uint64_t process_start_ticks(long pid) {
  const std::string stat = read_proc_text(fmt::format("/proc/{}/stat", pid).c_str());
  if (stat.empty()) return 0;
  const auto parsed = platform::proc::parse_stat(stat);
  return parsed ? parsed->start_ticks : 0;
}

// This machine's run: its name and boot.
std::string this_machine_run() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string boot = read_proc_text("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
  return fmt::format("{}/{}", host, boot);
}

// A long write's owner: this machine's run, then the process's pid and start,
// "host/boot/pid/start". A process that ends (a kill -9 too) is seen gone at
// once on this machine, and a new one with its pid has another start.
const std::string& this_process_owner() {
  static const std::string owner = [] {
    const long pid = static_cast<long>(::getpid());
    return fmt::format("{}/{}/{}", this_machine_run(), pid, process_start_ticks(pid));
  }();
  return owner;
}

// Whether the registration of another process's write (its `owner` and
// `beat_at`, NULL when missing) is of a write that still runs: on this
// machine while its process lives; on another while it beat lately. One
// without either (from before the beats) is taken as stopped.
bool runs_elsewhere(const Row& row, int owner_at, int beat_at, std::int64_t now_ms) {
  const std::string owner = row.is_null(owner_at) ? std::string() : row.str(owner_at);
  if (owner == this_process_owner()) return false;
  const std::string machine = this_machine_run();
  if (owner.starts_with(machine + "/")) {
    const std::string rest = owner.substr(machine.size() + 1);
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) return false;
    const long pid = std::strtol(rest.substr(0, slash).c_str(), nullptr, 10);
    const std::uint64_t start = std::strtoull(rest.substr(slash + 1).c_str(), nullptr, 10);
    return pid > 0 && start != 0 && process_start_ticks(pid) == start;
  }
  if (row.is_null(beat_at)) return false;
  return now_ms - row.int64(beat_at) < kLongWriteBeatStaleMs;
}

// Sets back the records of write `id`, newest first, each deleted in the
// slice that sets it back (a record of a group of rows is about one slice's
// work of the write: the slice may yield after each), then deletes its
// registration. The registration is read in the first slice: a write that
// finished meanwhile is not set back, its records only deleted. A row
// another write changed stops the undo there: the registration stays,
// marked stopped, and the undo fails. With `set_back` false the records are
// only deleted, in batches (the write finished). REQUIRES: no transaction
// open on `conn`.
// With `unless_running` (a sweep) a write another process still runs is
// left alone, as read in that first transaction; a write set back is taken
// over (its owner this process, beating in each slice of the undo).
Result<Unwound> unwind(Connection& conn, std::string_view id, bool set_back,
                       bool unless_running = false) {
  auto& log = core::log::get("tallvane::storage");
  auto slices = WriteSlices::begin(conn);
  if (!slices) return std::unexpected(std::move(slices.error()));
  // Owning the write refreshes its beat: whether another process still
  // runs it is read before.
  const auto own = [&]() -> Result<void> { return slices->own_long_write(std::string(id)); };
  std::string company;
  std::string kind;
  if (!set_back) {
    if (auto owned = own(); !owned) return std::unexpected(owned.error());
  } else {
    auto registered = conn.query_one(
        fmt::format("SELECT company, kind, stopped, owner, beat_at, {} FROM long_writes "
                    "WHERE id = ?1",
                    kNowMillisSql),
        {std::string(id)});
    if (!registered) return std::unexpected(std::move(registered.error()));
    if (!*registered) {
      set_back = false;
    } else if (!(*registered)->is_null(2)) {
      return std::unexpected(DomainError::storage(fmt::format(
          "the undo of long write '{}' stopped before: {}", id, (*registered)->str(2))));
    } else if (unless_running && runs_elsewhere(**registered, 3, 4, (*registered)->int64(5))) {
      Unwound left;
      left.left_running = true;
      return left;
    } else {
      company = (*registered)->str(0);
      kind = (*registered)->str(1);
      if (auto owned = own(); !owned) return std::unexpected(owned.error());
      if (auto taken = conn.execute("UPDATE long_writes SET owner = ?2 WHERE id = ?1",
                                    {std::string(id), this_process_owner()});
          !taken) {
        return std::unexpected(std::move(taken.error()));
      }
    }
  }
  UndoState state;
  if (set_back) {
    // A record another write changed stops the undo before it sets back
    // anything: a booking never stands half set back.
    TableShapes& shapes = state.shapes;
    auto records = read_records(conn, id, company, shapes, false);
    drop_record_tables(conn);
    if (!records) return std::unexpected(std::move(records.error()));
    if (records->first_kept) {
      const std::string why = *records->first_kept;
      if (auto marked = conn.execute("UPDATE long_writes SET stopped = ?2 WHERE id = ?1",
                                     {std::string(id), why});
          !marked) {
        return std::unexpected(std::move(marked.error()));
      }
      if (auto committed = slices->finish(); !committed) {
        return std::unexpected(committed.error());
      }
      log.warn(
          "Stopped setting back the {} of company '{}' (long write '{}'): {}; nothing of it is "
          "set back, and the company's writes are refused until an administrator resolves it",
          kind, company, id, why);
      return std::unexpected(DomainError::storage(
          fmt::format("the undo of long write '{}' stopped: {}", id, why)));
    }
  }
  const auto defer_keys = [&conn]() { return conn.execute("PRAGMA defer_foreign_keys = ON"); };
  if (set_back) {
    if (auto deferred = defer_keys(); !deferred) return std::unexpected(deferred.error());
  }
  constexpr std::int64_t kRead = 256;
  std::int64_t batch = 256;
  Unwound out{0, set_back};
  for (;;) {
    const auto start = Clock::now();
    std::int64_t done = 0;
    if (set_back) {
      auto rows = conn.query(
          "SELECT id, table_name, column_name, row_key, old_value, row_keys, named_by, row_name, "
          "left_digest FROM long_write_undo WHERE write_id = ?1 ORDER BY id DESC LIMIT ?2",
          {std::string(id), kRead});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const Row& row : *rows) {
        auto undone = set_back_record(conn, row, state);
        if (!undone) return std::unexpected(std::move(undone.error()));
        if (!*undone) {
          // What this slice set back stays (with its records gone); the rest
          // and the registration wait for an administrator.
          const std::string why = state.stopped.value_or("a row changed by another write");
          if (auto marked = conn.execute("UPDATE long_writes SET stopped = ?2 WHERE id = ?1",
                                         {std::string(id), why});
              !marked) {
            return std::unexpected(std::move(marked.error()));
          }
          if (auto committed = slices->finish(); !committed) {
            return std::unexpected(committed.error());
          }
          log.warn(
              "Stopped setting back the {} of company '{}' (long write '{}'): {}; the rest is "
              "left as it is, and the company's long writes are refused until an administrator "
              "resolves it",
              kind, company, id, why);
          return std::unexpected(DomainError::storage(
              fmt::format("the undo of long write '{}' stopped: {}", id, why)));
        }
        if (auto dropped = drop_undo_record(conn, *slices, row.int64(0)); !dropped) {
          return std::unexpected(std::move(dropped.error()));
        }
      }
      done = static_cast<std::int64_t>(rows->size());
      out.records += done;
      if (done < kRead) break;
      continue;
    }
    auto gone = conn.execute(
        "DELETE FROM long_write_undo WHERE id IN (SELECT id FROM long_write_undo "
        "WHERE write_id = ?1 LIMIT ?2)",
        {std::string(id), batch});
    if (!gone) return std::unexpected(std::move(gone.error()));
    done = *gone;
    out.records += done;
    if (auto yielded = slices->yield(); !yielded) return std::unexpected(yielded.error());
    if (done < batch) break;
    batch = next_slice_batch(batch, Clock::now() - start);
  }
  if (set_back) {
    if (auto noted = record_numbers_given_up(conn, id, company, kind, state.booking_numbers);
        !noted) {
      return std::unexpected(std::move(noted.error()));
    }
  }
  if (auto gone = conn.execute("DELETE FROM long_writes WHERE id = ?1", {std::string(id)}); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  if (auto finished = slices->finish(); !finished) return std::unexpected(finished.error());
  return out;
}

// What a resolve met: rows set back per table, and the rows it kept.
struct ResolveState {
  std::map<std::string, std::int64_t, std::less<>> set_back;
  std::int64_t kept = 0;
  std::vector<std::string> kept_names;  // the first kKeptNamesMost
  // The bookings removed whole, as the administrator asked.
  std::vector<std::int64_t> removed;
};

constexpr std::size_t kKeptNamesMost = 200;

void note_kept_row(ResolveState& out, std::string_view table, std::string_view name) {
  ++out.kept;
  if (out.kept_names.size() < kKeptNamesMost) {
    out.kept_names.push_back(fmt::format("{} {}", table, name));
  }
}

// Sets back, of a record of a group of rows, each row still as the write
// left it, and keeps each other one: a row another write changed, or one
// whose deletion would take that write's rows with it. Row as in
// set_back_keyed_record.
Result<void> resolve_group_record(Connection& conn, const Row& row, UndoState& state,
                                  ResolveState& out) {
  const std::string table_name = row.str(1);
  auto shape = state.shapes.of(conn, table_name);
  if (!shape) return std::unexpected(std::move(shape.error()));
  const TableShape& s = **shape;
  const std::string table = quote_identifier(table_name);
  const std::string digest_at = fmt::format("'$[{}]'", key_size(s));
  const bool inserted = row.is_null(2);
  auto rows = conn.query(
      fmt::format("SELECT j.value, r.rowid, {} IS json_extract(j.value, {}), {} FROM "
                  "json_each(?1) AS j LEFT JOIN {} AS r ON {}",
                  digest_sql(s, "r."), digest_at,
                  kept_row_sql(quote_literal(table_name) + " || json_remove(j.value, '$[#-1]')"),
                  table, match_sql(s, "r.", "j.value")),
      {row.at(5)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const Row& entry : *rows) {
    if (entry.int64(3) != 0) {
      // Part of a record kept whole.
      note_kept_row(out, table_name, entry.str(0));
      continue;
    }
    const bool stands = !entry.is_null(1);
    if (!stands) {
      // Inserted and gone again: as before. Changed and gone: another's.
      if (!inserted) note_kept_row(out, table_name, entry.str(0));
      continue;
    }
    if (entry.int64(2) == 0) {
      note_kept_row(out, table_name, entry.str(0));
      continue;
    }
    const std::int64_t rowid = entry.int64(1);
    if (!inserted) {
      auto set = conn.execute(
          fmt::format("UPDATE {} SET {} = ?1 WHERE rowid = ?2", table, quote_identifier(row.str(2))),
          {row.at(4), rowid});
      if (!set) return std::unexpected(std::move(set.error()));
      ++out.set_back[table_name];
      continue;
    }
    std::optional<std::int64_t> number;
    if (table_name == "transactions") {
      auto id = conn.query_one("SELECT id FROM transactions WHERE rowid = ?1", {rowid});
      if (!id) return std::unexpected(std::move(id.error()));
      if (*id) number = (*id)->int64(0);
    }
    if (auto begun = conn.execute("SAVEPOINT long_write_resolve_row"); !begun) {
      return std::unexpected(std::move(begun.error()));
    }
    auto alone = delete_alone(conn, fmt::format("DELETE FROM {} WHERE rowid = ?1", table), {rowid});
    if (!alone || !*alone) (void)conn.execute("ROLLBACK TO long_write_resolve_row");
    (void)conn.execute("RELEASE long_write_resolve_row");
    if (!alone) return std::unexpected(std::move(alone.error()));
    if (!*alone) {
      note_kept_row(out, table_name, entry.str(0));
      continue;
    }
    if (number) state.booking_numbers.push_back(*number);
    ++out.set_back[table_name];
  }
  return {};
}

// `text` as a JSON string.
std::string long_write_json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The details of the resolve's audit row, as JSON text.
std::string resolve_details(std::string_view kind, std::string_view started_at,
                            std::string_view stopped, const ResolveState& out) {
  std::string set_back = "{";
  std::int64_t total = 0;
  for (const auto& [table, n] : out.set_back) {
    if (set_back.size() > 1) set_back += ",";
    set_back += fmt::format("{}:{}", long_write_json_text(table), n);
    total += n;
  }
  set_back += "}";
  std::string kept = "[";
  for (std::size_t i = 0; i < out.kept_names.size(); ++i) {
    if (i > 0) kept += ",";
    kept += long_write_json_text(out.kept_names[i]);
  }
  kept += "]";
  std::string removed = "[";
  for (std::size_t i = 0; i < out.removed.size(); ++i) {
    if (i > 0) removed += ",";
    removed += std::to_string(out.removed[i]);
  }
  removed += "]";
  return fmt::format(
      "{{\"kind\":{},\"started_at\":{},\"stopped\":{},\"rows_set_back\":{},"
      "\"set_back_by_table\":{},\"rows_kept\":{},\"kept\":{},\"removed_bookings\":{}}}",
      long_write_json_text(kind), long_write_json_text(started_at), long_write_json_text(stopped),
      total, set_back, out.kept, kept, removed);
}

// Finishes the stopped write `id` in one transaction, so a resolve is whole
// or not at all (one killed or failed half-way leaves the write stopped as
// it was, for the next resolve): the kept bookings settled first
// (settle_kept_bookings), then each record newest first, each row still as
// the write left it set back and each other one kept, the records deleted
// as they go (the foreign keys' checks deferred to the commit); then the
// audit row, by `user_id`, and the registration go. REQUIRES: no
// transaction open on `conn`.
Result<ResolvedLongWrite> resolve_in(Connection& conn, std::string_view id,
                                     std::string_view user_id, const ResolveChoices& choices) {
  auto slices = WriteSlices::begin(conn);
  if (!slices) return std::unexpected(std::move(slices.error()));
  if (auto owned = slices->own_long_write(std::string(id)); !owned) {
    return std::unexpected(owned.error());
  }
  auto registered = conn.query_one(
      "SELECT company, kind, started_at, stopped FROM long_writes WHERE id = ?1",
      {std::string(id)});
  if (!registered) return std::unexpected(std::move(registered.error()));
  if (!*registered) {
    return std::unexpected(DomainError::not_found("LongWrite", std::string(id)));
  }
  ResolvedLongWrite done;
  done.id = std::string(id);
  done.company = (*registered)->str(0);
  done.kind = (*registered)->str(1);
  const std::string started_at = (*registered)->str(2);
  if ((*registered)->is_null(3)) {
    return std::unexpected(DomainError::validation(
        fmt::format("error.long_write.not_stopped|id={}&company_id={}&kind={}", id, done.company,
                    done.kind)));
  }
  const std::string stopped = (*registered)->str(3);
  if (auto taken = conn.execute("UPDATE long_writes SET owner = ?2 WHERE id = ?1",
                                {std::string(id), this_process_owner()});
      !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  const auto defer_keys = [&conn]() { return conn.execute("PRAGMA defer_foreign_keys = ON"); };
  if (auto deferred = defer_keys(); !deferred) return std::unexpected(deferred.error());
  constexpr std::int64_t kRead = 256;
  UndoState state;
  ResolveState out;
  // Which records stay whole: each any row of which another write changed,
  // with what it names.
  auto records = read_records(conn, id, done.company, state.shapes, true);
  if (!records) {
    drop_record_tables(conn);
    return std::unexpected(std::move(records.error()));
  }
  auto removed = settle_kept_bookings(conn, id, done.company, done.kind, choices, state);
  if (!removed) {
    drop_record_tables(conn);
    return std::unexpected(std::move(removed.error()));
  }
  out.removed = std::move(*removed);
  for (;;) {
    auto rows = conn.query(
        "SELECT id, table_name, column_name, row_key, old_value, row_keys, named_by, row_name, "
        "left_digest FROM long_write_undo WHERE write_id = ?1 ORDER BY id DESC LIMIT ?2",
        {std::string(id), kRead});
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const Row& row : *rows) {
      const bool keyed = !row.is_null(6) && row.str(6) == kNamedByKey;
      if (keyed && !row.is_null(5)) {
        if (auto resolved = resolve_group_record(conn, row, state, out); !resolved) {
          return std::unexpected(std::move(resolved.error()));
        }
      } else if (keyed && !row.is_null(7) && kept_single_row(conn, row)) {
        note_kept_row(out, row.str(1), row.str(7));
      } else {
        state.stopped.reset();
        auto undone = set_back_record(conn, row, state);
        if (!undone) return std::unexpected(std::move(undone.error()));
        if (*undone) {
          ++out.set_back[row.str(1)];
        } else {
          note_kept_row(out, row.str(1), row.is_null(7) ? std::to_string(row.int64(3)) : row.str(7));
        }
      }
      if (auto dropped = conn.execute("DELETE FROM long_write_undo WHERE id = ?1", {row.int64(0)});
          !dropped) {
        drop_record_tables(conn);
        return std::unexpected(std::move(dropped.error()));
      }
    }
    if (static_cast<std::int64_t>(rows->size()) < kRead) break;
  }
  drop_record_tables(conn);
  if (auto counted = keep_counter_past_bookings(conn, done.company); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  if (auto noted = record_numbers_given_up(conn, id, done.company, done.kind,
                                           state.booking_numbers);
      !noted) {
    return std::unexpected(std::move(noted.error()));
  }
  for (const auto& [table, n] : out.set_back) done.rows_set_back += n;
  done.rows_kept = out.kept;
  done.kept = out.kept_names;
  done.removed_bookings = out.removed;
  // The installation's own write (rates, currencies) is no company's: its
  // trail is the installation's, under the default company.
  const std::string audited_company =
      done.company == kInstallationLongWrite ? std::string(kDefaultCompany) : done.company;
  auto audited = conn.execute(
      "INSERT INTO audit_log (company_id, user_id, action, entity_type, entity_id, details) "
      "VALUES (?1, ?2, 'long_write_resolved', 'long_write', ?3, ?4)",
      {audited_company, user_id.empty() ? Value(Null{}) : Value(std::string(user_id)), done.id,
       resolve_details(done.kind, started_at, stopped, out)});
  if (!audited) return std::unexpected(std::move(audited.error()));
  if (auto gone = conn.execute("DELETE FROM long_writes WHERE id = ?1", {std::string(id)}); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  if (auto finished = slices->finish(); !finished) return std::unexpected(finished.error());
  return done;
}

}  // namespace

LongWrite::LongWrite(Connection* conn, std::string id, WriteSlices slices)
    : conn_(conn),
      id_(std::move(id)),
      active_(std::make_unique<ActiveCompanyBuild>(id_)),
      slices_(std::move(slices)) {}

LongWrite::LongWrite(LongWrite&& o) noexcept
    : conn_(o.conn_),
      id_(std::move(o.id_)),
      active_(std::move(o.active_)),
      slices_(std::move(o.slices_)),
      captures_(std::move(o.captures_)) {
  o.conn_ = nullptr;
  o.slices_.reset();
}

LongWrite::~LongWrite() { release(); }

void LongWrite::release() {
  if (conn_ == nullptr) return;
  note_long_write_ended(id_);
  slices_.reset();
  drop_captures();
  active_.reset();
  conn_ = nullptr;
}

Result<LongWrite> LongWrite::begin(Connection& conn, std::string_view company_id,
                                   std::string_view kind, std::chrono::milliseconds wait) {
  // A running write of the company is waited for as any write of the
  // company waits for it, or for `wait` when that is longer; this loop
  // waits itself, with no turn held.
  const auto until = Clock::now() + std::max(wait, long_write_share_of(conn.write_wait()));
  const NoLongWriteWait waits_here;
  const std::string company(company_id);
  for (;;) {
    (void)await_long_write(company, until, &conn);
    auto slices = WriteSlices::begin(conn);
    if (!slices) return std::unexpected(std::move(slices.error()));
    auto running = conn.query_one(
        "SELECT kind, started_at, stopped FROM long_writes WHERE company = ?1", {company});
    if (!running) return std::unexpected(std::move(running.error()));
    if (!*running) {
      std::string id = "lw-" + core::new_uuid_v4();
      auto registered = conn.query_one(
          "INSERT INTO long_writes (id, company, kind, owner) VALUES (?1, ?2, ?3, ?4) "
          "RETURNING started_at",
          {id, company, std::string(kind), this_process_owner()});
      if (!registered) return std::unexpected(std::move(registered.error()));
      if (auto owned = slices->own_long_write(id); !owned) return std::unexpected(owned.error());
      note_long_write_started(
          RunningLongWrite{id, company, std::string(kind),
                           *registered ? (*registered)->str(0) : std::string()},
          &conn);
      return LongWrite(&conn, std::move(id), std::move(*slices));
    }
    const Row& found = **running;
    // A stopped one waits for an administrator, and one of this thread's
    // own for nothing that can end meanwhile. One this process does not
    // run (another process's, or one a stop left to the sweep) is waited
    // for only by a caller that asked a wait of its own.
    const bool awaited = long_write_to_await(company, &conn);
    const bool polled = !awaited && wait.count() > 0 && !running_long_write_of(company);
    if (!found.is_null(2) || Clock::now() >= until || (!awaited && !polled)) {
      return std::unexpected(DomainError::long_write_running(
          company, found.str(0), found.str(1), found.is_null(2) ? std::string() : found.str(2)));
    }
    // The slice goes back unused; the running write goes on meanwhile.
    std::optional<WriteSlices> giving_back(std::move(*slices));
    giving_back.reset();
    // Another process's write has no note here to wait on.
    if (!awaited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<void> LongWrite::record_changed(std::string_view table, std::string_view column,
                                      const Value& old_value,
                                      const std::vector<std::int64_t>& keys) {
  if (keys.empty()) return {};
  auto shape = read_table_shape(*conn_, table);
  if (!shape) return std::unexpected(std::move(shape.error()));
  auto kept = conn_->execute(
      fmt::format("INSERT INTO long_write_undo (write_id, table_name, column_name, row_key, "
                  "named_by, row_keys, old_value) SELECT ?1, ?2, ?3, ?4, {}, "
                  "json_group_array({}), ?5 FROM {} AS r WHERE r.rowid IN "
                  "(SELECT value FROM json_each(?6))",
                  quote_literal(kNamedByKey), entry_sql(*shape, "r."), quote_identifier(table)),
      {id_, std::string(table), std::string(column), keys.front(), old_value,
       key_list_json(keys)});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

Result<void> LongWrite::record_inserted(std::string_view table, std::int64_t key) {
  auto shape = read_table_shape(*conn_, table);
  if (!shape) return std::unexpected(std::move(shape.error()));
  auto kept = conn_->execute(
      fmt::format("INSERT INTO long_write_undo (write_id, table_name, row_key, named_by, "
                  "row_name, left_digest) SELECT ?1, ?2, r.rowid, {}, {}, {} FROM {} AS r "
                  "WHERE r.rowid = ?3",
                  quote_literal(kNamedByKey), key_sql(*shape, "r."), digest_sql(*shape, "r."),
                  quote_identifier(table)),
      {id_, std::string(table), key});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

Result<void> LongWrite::record_inserted(std::string_view table,
                                       const std::vector<std::int64_t>& keys) {
  if (keys.empty()) return {};
  auto shape = read_table_shape(*conn_, table);
  if (!shape) return std::unexpected(std::move(shape.error()));
  auto kept = conn_->execute(
      fmt::format("INSERT INTO long_write_undo (write_id, table_name, row_key, named_by, "
                  "row_keys) SELECT ?1, ?2, ?3, {}, json_group_array({}) FROM {} AS r "
                  "WHERE r.rowid IN (SELECT value FROM json_each(?4))",
                  quote_literal(kNamedByKey), entry_sql(*shape, "r."), quote_identifier(table)),
      {id_, std::string(table), keys.front(), key_list_json(keys)});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

Result<void> LongWrite::record_last_inserted(std::string_view table) {
  auto key = conn_->query_one("SELECT last_insert_rowid()");
  if (!key) return std::unexpected(std::move(key.error()));
  return record_inserted(table, *key ? (*key)->int64(0) : 0);
}

Result<void> LongWrite::capture(std::string_view table) {
  auto image = row_json(*conn_, table, "OLD.");
  if (!image) return std::unexpected(std::move(image.error()));
  auto shape = read_table_shape(*conn_, table);
  if (!shape) return std::unexpected(std::move(shape.error()));
  const std::string quoted = quote_identifier(table);
  const std::string keep = fmt::format(
      "INSERT INTO long_write_undo (write_id, table_name, column_name, row_key, named_by, "
      "row_name, left_digest, old_value) VALUES ({}, {}, ",
      quote_literal(id_), quote_literal(table));
  const std::string by_key = quote_literal(kNamedByKey);
  // After the change, so a row is named by its key as the change left it
  // and the records of a cascade's rows come before their parent's: an undo
  // puts the parent back first.
  const struct {
    std::string_view when;
    std::string body;
  } triggers[] = {
      {"AFTER INSERT", keep + "NULL, NEW.rowid, " + by_key + ", " + key_sql(*shape, "NEW.") +
                           ", " + digest_sql(*shape, "NEW.") + ", NULL)"},
      {"AFTER UPDATE", keep + quote_literal(kWholeRow) + ", NEW.rowid, " + by_key + ", " +
                           key_sql(*shape, "NEW.") + ", " + digest_sql(*shape, "NEW.") + ", " +
                           *image + ")"},
      {"AFTER DELETE", keep + quote_literal(kWholeRow) + ", OLD.rowid, " + by_key + ", " +
                           key_sql(*shape, "OLD.") + ", NULL, " + *image + ")"},
  };
  for (const auto& t : triggers) {
    std::string name = fmt::format("long_write_{}_{}_{}", captures_.size(), id_.substr(3, 8),
                                   t.when.substr(t.when.find(' ') + 1));
    if (auto made = conn_->execute(fmt::format("CREATE TEMP TRIGGER {} {} ON {} BEGIN {}; END",
                                               quote_identifier(name), t.when, quoted, t.body));
        !made) {
      return std::unexpected(std::move(made.error()));
    }
    captures_.push_back(std::move(name));
  }
  return {};
}

Result<void> LongWrite::record_rows(std::string_view table, std::string_view where_sql,
                                    const std::vector<Value>& params) {
  auto image = row_json(*conn_, table, "");
  if (!image) return std::unexpected(std::move(image.error()));
  auto shape = read_table_shape(*conn_, table);
  if (!shape) return std::unexpected(std::move(shape.error()));
  std::vector<Value> values{id_, std::string(table), std::string(kWholeRow)};
  values.insert(values.end(), params.begin(), params.end());
  // Rows about to be deleted: the write leaves none under their keys.
  auto kept = conn_->execute(
      fmt::format("INSERT INTO long_write_undo (write_id, table_name, column_name, row_key, "
                  "named_by, row_name, left_digest, old_value) SELECT ?1, ?2, ?3, rowid, {}, "
                  "{}, NULL, {} FROM {} WHERE {}",
                  quote_literal(kNamedByKey), key_sql(*shape, ""), *image,
                  quote_identifier(table), where_sql),
      values);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

void LongWrite::drop_captures() {
  for (const std::string& name : captures_) {
    if (auto dropped = conn_->execute("DROP TRIGGER IF EXISTS temp." + quote_identifier(name));
        !dropped) {
      core::log::get("tallvane::storage")
          .warn("Could not drop the capture trigger {}: {}", name, dropped.error().display());
    }
  }
  captures_.clear();
}

Result<void> LongWrite::yield() { return slices_->yield(); }

Result<void> LongWrite::pause() {
  if (auto committed = slices_->finish(); !committed) return committed;
  slices_.reset();
  notify_write_slice_observer();
  return {};
}

Result<void> LongWrite::resume() {
  auto slices = WriteSlices::begin(*conn_);
  if (!slices) return std::unexpected(std::move(slices.error()));
  if (auto owned = slices->own_long_write(id_); !owned) return std::unexpected(owned.error());
  slices_.emplace(std::move(*slices));
  return {};
}

Result<std::int64_t> LongWrite::in_batches(
    std::size_t count, const std::function<Result<std::int64_t>(std::size_t, std::size_t)>& step) {
  std::int64_t batch = 256;
  std::int64_t total = 0;
  for (std::size_t begin = 0; begin < count;) {
    const std::size_t end = std::min(count, begin + static_cast<std::size_t>(batch));
    const auto start = Clock::now();
    auto changed = step(begin, end);
    if (!changed) return std::unexpected(std::move(changed.error()));
    total += *changed;
    begin = end;
    if (auto yielded = yield(); !yielded) return std::unexpected(yielded.error());
    batch = next_slice_batch(batch, Clock::now() - start);
  }
  return total;
}

Result<void> LongWrite::finish(const std::function<Result<void>(Connection&)>& reveal) {
  // The captures stay until the end (release): what the reveal writes is
  // garbage once the registration goes with it.
  if (reveal) {
    if (auto shown = reveal(*conn_); !shown) return shown;
  }
  if (auto gone = conn_->execute("DELETE FROM long_writes WHERE id = ?1", {id_}); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  slices_->ends_long_write();
  if (auto committed = slices_->finish(); !committed) return committed;
  slices_.reset();
  // The writes that waited for this one go on now, beside the clean-up.
  note_long_write_ended(id_);
  // The outcome stands; its undo records are garbage now, the sweep's if
  // this fails.
  if (auto cleared = unwind(*conn_, id_, false); !cleared) {
    core::log::get("tallvane::storage")
        .warn("Could not delete the undo records of long write '{}': {}", id_,
              cleared.error().display());
  }
  release();
  return {};
}

DomainError LongWrite::fail(DomainError error) {
  if (conn_ == nullptr) return error;
  // The open slice goes whole; what committed slices did is set back, with
  // nothing captured of the setting back.
  slices_.reset();
  drop_captures();
  if (auto undone = unwind(*conn_, id_, true); !undone) {
    core::log::get("tallvane::storage")
        .warn("Could not set back long write '{}' after '{}': {}; the sweep will", id_,
              error.display(), undone.error().display());
  }
  release();
  return error;
}

bool is_long_write_guard_trigger(std::string_view trigger) {
  return trigger.starts_with("trg_") &&
         trigger.find("_long_write_guard_") != std::string_view::npos;
}

namespace {

struct LongWriteGuardTrigger {
  std::string name;
  std::string sql;  // as SQLite keeps it in sqlite_master
};

// The guard's triggers: on each of `tables` (tables with a company_id
// column), on `companies` and on the installation's tables.
std::vector<LongWriteGuardTrigger> long_write_guard_triggers(
    const std::vector<std::string>& tables) {
  const std::string refusal =
      fmt::format("SELECT RAISE(ABORT, {})", quote_literal(kLongWriteGuardText));
  const auto registered = [](std::string_view companies) {
    return fmt::format(
        "EXISTS (SELECT 1 FROM long_writes WHERE company IN ({}) AND writing = 0)", companies);
  };
  std::vector<LongWriteGuardTrigger> out;
  const auto add = [&](std::string_view table, std::string_view op, std::string_view when,
                       const std::string& condition) {
    std::string name = fmt::format("trg_{}_long_write_guard_{}", table, op);
    std::string sql = fmt::format("CREATE TRIGGER {} {} ON {} WHEN {} BEGIN {}; END",
                                  quote_identifier(name), when, quote_identifier(table),
                                  condition, refusal);
    out.push_back({std::move(name), std::move(sql)});
  };
  for (const std::string& table : tables) {
    // Every road writes the trail, and no long write changes others' rows in it.
    if (table == "audit_log") continue;
    add(table, "insert", "BEFORE INSERT", registered("NEW.\"company_id\""));
    add(table, "update", "BEFORE UPDATE", registered("OLD.\"company_id\", NEW.\"company_id\""));
    add(table, "delete", "BEFORE DELETE", registered("OLD.\"company_id\""));
  }
  // The company's own row: a removal or a change of it while its write runs.
  add("companies", "update", "BEFORE UPDATE", registered("OLD.id"));
  add("companies", "delete", "BEFORE DELETE", registered("OLD.id"));
  // The installation's tables, whole, while a write of the installation runs:
  // another write there meanwhile could not be set back around (a rate saved
  // under the key of a rate the write replaced) nor kept by the undo.
  const std::string installation = registered(quote_literal(kInstallationLongWrite));
  for (const std::string_view table : kInstallationGuardedTables) {
    add(table, "insert", "BEFORE INSERT", installation);
    add(table, "update", "BEFORE UPDATE", installation);
    add(table, "delete", "BEFORE DELETE", installation);
  }
  return out;
}

}  // namespace

Result<void> ensure_long_write_guards(Connection& conn) {
  auto tables = company_scoped_tables(conn);
  if (!tables) return std::unexpected(std::move(tables.error()));
  auto existing = conn.query(
      "SELECT name, COALESCE(sql, '') FROM main.sqlite_master WHERE type = 'trigger'");
  if (!existing) return std::unexpected(std::move(existing.error()));
  std::map<std::string, std::string, std::less<>> stored;
  for (const Row& r : *existing) stored.emplace(r.str(0), r.str(1));
  std::set<std::string, std::less<>> wanted;
  for (LongWriteGuardTrigger& t : long_write_guard_triggers(*tables)) {
    wanted.insert(t.name);
    const auto found = stored.find(t.name);
    if (found != stored.end() && found->second == t.sql) continue;
    if (found != stored.end()) {
      // Made by another version: this one's text replaces it.
      if (auto dropped = conn.execute("DROP TRIGGER main." + quote_identifier(t.name)); !dropped) {
        return std::unexpected(std::move(dropped.error()));
      }
    }
    if (auto created = conn.execute(t.sql); !created) {
      return std::unexpected(std::move(created.error()));
    }
  }
  for (const auto& [name, sql] : stored) {
    if (!is_long_write_guard_trigger(name) || wanted.contains(name)) continue;
    if (auto dropped = conn.execute("DROP TRIGGER main." + quote_identifier(name)); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
  }
  return {};
}

namespace {

// Whether the registrations carry the mark a write's own slices set (a
// database from before the guard has neither the mark nor the guard).
Result<bool> registrations_marked(Connection& conn) {
  auto marked = conn.query_one(
      "SELECT 1 FROM pragma_table_info('long_writes', 'main') WHERE name = 'writing'");
  if (!marked) return std::unexpected(std::move(marked.error()));
  return marked->has_value();
}

Result<void> mark_every_registration(Connection& conn, bool writing) {
  auto marked = registrations_marked(conn);
  if (!marked) return std::unexpected(std::move(marked.error()));
  if (!*marked) return {};
  auto set = conn.execute("UPDATE main.long_writes SET writing = ?1 WHERE writing <> ?1",
                          {std::int64_t{writing ? 1 : 0}});
  if (!set) return std::unexpected(std::move(set.error()));
  return {};
}

}  // namespace

Result<void> pass_long_write_guards(Connection& conn) {
  if (!conn.in_transaction()) {
    return std::unexpected(DomainError::storage("the guards are passed inside a transaction only"));
  }
  return mark_every_registration(conn, true);
}

Result<void> end_long_write_guard_pass(Connection& conn) {
  return mark_every_registration(conn, false);
}

std::string long_write_guard_form() {
  std::string out;
  for (const LongWriteGuardTrigger& t : long_write_guard_triggers({"company_table"})) {
    out += t.sql;
    out += '\n';
  }
  return out;
}

Result<void> refuse_while_long_write(Connection& conn, std::string_view company,
                                     std::string_view schema) {
  const std::string quoted = quote_identifier(schema);
  auto has_table = conn.query_one(
      fmt::format("SELECT 1 FROM {}.sqlite_master WHERE type = 'table' AND name = 'long_writes'",
                  quoted));
  if (!has_table) return std::unexpected(std::move(has_table.error()));
  if (!*has_table) return {};
  // An older backup's registrations have no mark of a stop.
  auto marks_stops = conn.query_one(
      "SELECT 1 FROM pragma_table_info('long_writes', ?1) WHERE name = 'stopped'",
      {std::string(schema)});
  if (!marks_stops) return std::unexpected(std::move(marks_stops.error()));
  auto running = conn.query_one(
      fmt::format("SELECT kind, started_at, {} FROM {}.long_writes WHERE company = ?1",
                  *marks_stops ? "COALESCE(stopped, '')" : "''", quoted),
      {std::string(company)});
  if (!running) return std::unexpected(std::move(running.error()));
  if (*running) {
    return std::unexpected(DomainError::long_write_running(
        std::string(company), (*running)->str(0), (*running)->str(1), (*running)->str(2)));
  }
  return {};
}

bool is_long_write_refusal(const DomainError& e) {
  return e.kind == DomainError::Kind::LongWriteRunning;
}

bool long_write_running(Pool& pool, std::string_view company) {
  auto conn = pool.acquire();
  if (!conn) return false;
  auto refused = refuse_while_long_write(**conn, company);
  return !refused && is_long_write_refusal(refused.error());
}

Result<std::size_t> set_back_long_writes_of_copy(Connection& conn) {
  auto has_table = conn.query_one(
      "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'long_writes'");
  if (!has_table) return std::unexpected(std::move(has_table.error()));
  if (!*has_table) return 0;
  // A copy from before the guard has no mark to set.
  if (auto marked = conn.execute(
          "ALTER TABLE long_writes ADD COLUMN writing INTEGER NOT NULL DEFAULT 0");
      !marked && marked.error().message.find("duplicate column") == std::string::npos) {
    return std::unexpected(std::move(marked.error()));
  }
  // Nor the marks of the beats.
  for (const char* column : {"owner TEXT", "beat_at INTEGER"}) {
    if (auto added = conn.execute(fmt::format("ALTER TABLE long_writes ADD COLUMN {}", column));
        !added && added.error().message.find("duplicate column") == std::string::npos) {
      return std::unexpected(std::move(added.error()));
    }
  }
  {
    // The copy's guards as this installation makes them: a backup's own, of
    // an older version, might not let the set back by.
    auto tx = Tx::begin(conn, Tx::Mode::Immediate);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto guarded = ensure_long_write_guards(conn); !guarded) {
      return std::unexpected(std::move(guarded.error()));
    }
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
  }
  auto rows = conn.query("SELECT id, stopped FROM long_writes ORDER BY started_at");
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Nobody works on a copy: its writes are set back whether or not the same
  // writes still run in this process's own database. One whose undo stops
  // (or had stopped) on a row another write changed is finished as an
  // administrator's resolve does: every row still as the write left it set
  // back, every other one kept.
  for (const Row& row : *rows) {
    if (row.is_null(1)) {
      auto undone = unwind(conn, row.str(0), true);
      if (undone) continue;
      auto stopped = conn.query_one(
          "SELECT 1 FROM long_writes WHERE id = ?1 AND stopped IS NOT NULL", {row.str(0)});
      if (!stopped) return std::unexpected(std::move(stopped.error()));
      if (!*stopped) return std::unexpected(std::move(undone.error()));
    }
    // A held booking the write never revealed counted nowhere: the copy
    // goes without it.
    ResolveChoices choices;
    choices.remove_unfinished = true;
    if (auto resolved = resolve_in(conn, row.str(0), "", choices); !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
  }
  return rows->size();
}

std::string key_list_json(const std::vector<std::int64_t>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(keys[i]);
  }
  out += ']';
  return out;
}

std::size_t sweep_long_writes(Pool& pool) {
  auto& log = core::log::get("tallvane::storage");
  auto conn = pool.acquire();
  if (!conn) {
    log.warn("Could not sweep unfinished long writes: {}", conn.error().display());
    return 0;
  }
  auto rows = (*conn)->query(
      "SELECT id, company, kind, stopped FROM long_writes ORDER BY started_at");
  if (!rows) {
    log.warn("Could not read unfinished long writes: {}", rows.error().display());
    return 0;
  }
  std::size_t swept = 0;
  for (const Row& row : *rows) {
    const std::string id = row.str(0);
    if (!row.is_null(3)) {
      log.warn("The {} of company '{}' (long write '{}') is left for an administrator: its undo "
               "stopped at {}",
               row.str(2), row.str(1), id, row.str(3));
      continue;
    }
    // Running in this process, or swept by its other sweep right now.
    const auto working = ActiveCompanyBuild::claim(id);
    if (!working) continue;
    // Whether it still runs in another process, or finished meanwhile, is
    // read in the undo's first transaction.
    auto undone = unwind(**conn, id, true, true);
    if (!undone) {
      log.warn("Could not set back the unfinished {} of company '{}': {}", row.str(2), row.str(1),
               undone.error().display());
      continue;
    }
    if (undone->left_running) {
      log.debug("Left the {} of company '{}' alone: another process runs it", row.str(2),
                row.str(1));
      continue;
    }
    if (!undone->set_back) continue;
    log.info("Set back the unfinished {} of company '{}' ({} records)", row.str(2), row.str(1),
             undone->records);
    ++swept;
  }
  // The records of finished writes whose clean-up stopped.
  auto done = (*conn)->query(
      "SELECT DISTINCT write_id FROM long_write_undo WHERE write_id NOT IN "
      "(SELECT id FROM long_writes)");
  if (!done) {
    log.warn("Could not read the undo records of finished long writes: {}",
             done.error().display());
    return swept;
  }
  for (const Row& row : *done) {
    if (auto cleared = unwind(**conn, row.str(0), false); !cleared) {
      log.warn("Could not delete the undo records of long write '{}': {}", row.str(0),
               cleared.error().display());
    }
  }
  return swept;
}

}  // namespace tallvane::storage

namespace tallvane::storage {

Result<std::vector<LongWriteEntry>> list_long_writes(Connection& conn) {
  auto rows = conn.query(fmt::format("SELECT id, company, kind, started_at, stopped, owner, "
                                     "beat_at, {} FROM long_writes ORDER BY started_at, id",
                                     kNowMillisSql));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<LongWriteEntry> out;
  for (const Row& row : *rows) {
    LongWriteEntry e;
    e.id = row.str(0);
    e.company = row.str(1);
    e.kind = row.str(2);
    e.started_at = row.str(3);
    if (!row.is_null(4)) {
      e.stopped = row.str(4);
      e.state = LongWriteState::Stopped;
    } else if (is_active_build(e.id) || runs_elsewhere(row, 5, 6, row.int64(7))) {
      e.state = LongWriteState::Running;
    } else {
      e.state = LongWriteState::Unfinished;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string_view long_write_state_name(LongWriteState state) {
  switch (state) {
    case LongWriteState::Running:
      return "running";
    case LongWriteState::Unfinished:
      return "unfinished";
    case LongWriteState::Stopped:
      return "stopped";
  }
  return "unfinished";
}

LongWriteCounts long_write_counts(Pool& pool) {
  LongWriteCounts counts;
  auto conn = pool.acquire();
  if (!conn) return counts;
  auto entries = list_long_writes(**conn);
  if (!entries) return counts;
  for (const LongWriteEntry& e : *entries) {
    ++counts.registered;
    if (e.state == LongWriteState::Stopped) ++counts.stopped;
  }
  return counts;
}

Result<ResolvedLongWrite> resolve_stopped_long_write(Pool& pool, std::string_view id,
                                                     std::string_view user_id,
                                                     std::vector<std::int64_t> remove_bookings) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // A resolve or a sweep of this process working on it now.
  const auto working = ActiveCompanyBuild::claim(std::string(id));
  if (!working) {
    return std::unexpected(DomainError::validation(
        fmt::format("error.long_write.not_stopped|id={}", id)));
  }
  ResolveChoices choices;
  choices.remove_bookings = std::move(remove_bookings);
  auto resolved = resolve_in(**conn, id, user_id, choices);
  if (!resolved) return resolved;
  auto& log = core::log::get("tallvane::storage");
  log.info("Resolved the stopped {} of company '{}' (long write '{}'): {} rows set back, {} kept",
           resolved->kind, resolved->company, resolved->id, resolved->rows_set_back,
           resolved->rows_kept);
  // What start-up's seeding left out while the registration stood.
  if (auto seeded = seed_settings(**conn); !seeded) {
    log.warn("Could not seed the settings after the resolve: {}", seeded.error().display());
  }
  if (resolved->company == kInstallationLongWrite) return resolved;
  if (auto seeded = seed_company_groups(**conn, resolved->company); !seeded) {
    log.warn("Could not seed the groups of company '{}' after the resolve: {}", resolved->company,
             seeded.error().display());
  }
  return resolved;
}

}  // namespace tallvane::storage
