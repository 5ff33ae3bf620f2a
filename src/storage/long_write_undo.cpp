// The way back of a long write, and the rule it keeps, in one place: it
// sets back only rows still as the write left them (their digests), and
// whole records only (a booking with what hangs on it, a staged statement,
// a relation with what it owns: read_records, kRecordOwners, kRecordNamed);
// a record another write changed stops it before it sets back anything,
// the registration then marked stopped. The booking-number counter is set
// back only when no other number was drawn since; else the numbers given up
// go to the audit trail. unwind runs it in slices, the foreign keys'
// checks deferred within each.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/logging.hpp"
#include "storage/company_build.hpp"
#include "storage/long_write_internal.hpp"
#include "storage/sequences.hpp"
#include "storage/sql_identifier.hpp"

namespace tallvane::storage::long_write_detail {

namespace {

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
        fmt::format("UPDATE {} SET {} = ?1 WHERE rowid IN (SELECT value FROM json_each(?2))", table,
                    column),
        {row.at(4), row.at(5)});
  }
  return conn.execute(fmt::format("UPDATE {} SET {} = ?1 WHERE rowid = ?2", table, column),
                      {row.at(4), row.int64(3)});
}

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

}  // namespace

// back. Returns false (the caller rolls back) when it did.
Result<bool> delete_alone(Connection& conn, const std::string& sql,
                          const std::vector<Value>& params) {
  const auto before = sqlite3_total_changes64(conn.raw());
  auto gone = conn.execute(sql, params);
  if (!gone) return std::unexpected(std::move(gone.error()));
  return sqlite3_total_changes64(conn.raw()) - before == *gone;
}

// Sets back one record that names its rows by key, and only rows that are

namespace {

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
      auto ids =
          conn.query(fmt::format("SELECT r.id FROM json_each(?1) AS j CROSS JOIN {} AS r ON {}",
                                 table, match_sql(s, "r.", "j.value")),
                     {entries});
      if (!ids) return std::unexpected(std::move(ids.error()));
      for (const Row& id : *ids) state.booking_numbers.push_back(id.int64(0));
    }
    auto alone = delete_alone(
        conn, fmt::format("DELETE FROM {} WHERE rowid IN ({})", table, rows_of(1)), {entries});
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
    if (!*alone)
      return met_changed_row(state, table_name, name, "holds rows another write made on it");
    return true;
  }
  const Value& image = row.at(4);
  if (current) {
    // Changed by the write: its columns put back.
    std::vector<std::string> sets;
    for (const std::string& c : s.columns)
      sets.push_back(quote_identifier(c) + " = " + image_value(c, "?1"));
    auto set =
        conn.execute(fmt::format("UPDATE {} SET {} WHERE rowid = ?2", table, joined(sets, ", ")),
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

}  // namespace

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

namespace {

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

}  // namespace

// The numbers of the write's bookings the undo deleted that the company's
// counter will not hand out again (it stays past them: another booking drew
// a later one meanwhile) go to the audit trail, so a gap in the numbering
// says where it came from.
Result<void> record_numbers_given_up(Connection& conn, std::string_view id,
                                     std::string_view company, std::string_view kind,
                                     const std::vector<std::int64_t>& numbers) {
  if (numbers.empty()) return {};
  auto counter = conn.query_one("SELECT value FROM sequences WHERE company_id = ?1 AND name = ?2",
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

namespace {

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

}  // namespace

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

namespace {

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

Result<void> run_all(Connection& conn, std::initializer_list<std::string_view> statements) {
  for (const std::string_view sql : statements) {
    if (auto done = conn.execute(std::string(sql)); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return {};
}

}  // namespace

void drop_record_tables(Connection& conn) {
  (void)conn.execute("DROP TABLE IF EXISTS temp.long_write_rows");
  (void)conn.execute("DROP TABLE IF EXISTS temp.long_write_kept");
  (void)conn.execute("DROP TABLE IF EXISTS temp.long_write_kept_rows");
  (void)conn.execute("DROP TABLE IF EXISTS temp.long_write_kept_by");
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
                                 TableShapes& shapes, bool closed, bool named_by) {
  drop_record_tables(conn);
  if (auto made = run_all(
          conn, {"CREATE TEMP TABLE long_write_rows (name TEXT PRIMARY KEY, tbl TEXT NOT NULL, "
                 "k TEXT NOT NULL, rec INTEGER NOT NULL, present INTEGER NOT NULL, digest INTEGER, "
                 "inserted INTEGER NOT NULL, born INTEGER NOT NULL, changed INTEGER NOT NULL "
                 "DEFAULT 0, root TEXT)",
                 "CREATE TEMP TABLE long_write_kept (root TEXT PRIMARY KEY, why TEXT NOT NULL, "
                 "seq INTEGER)",
                 "CREATE TEMP TABLE long_write_kept_by (root TEXT NOT NULL, by TEXT NOT NULL, "
                 "PRIMARY KEY (root, by))"});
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
  // The records set back with a removed booking are looked up by their root
  // in the first slice, with the write turn held: indexed here, before it.
  if (named_by) {
    if (auto indexed = conn.execute(
            "CREATE INDEX temp.long_write_rows_root ON long_write_rows (root)");
        !indexed) {
      return std::unexpected(std::move(indexed.error()));
    }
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
        if (named_by) {
          // Which kept record names which: a record kept only for being
          // named goes again with the last record naming it.
          auto by = conn.execute(
              fmt::format(
                  "INSERT OR IGNORE INTO temp.long_write_kept_by (root, by) SELECT "
                  "COALESCE((SELECT p.root FROM temp.long_write_rows AS p WHERE p.name = {0}), "
                  "{0}), l.root FROM temp.long_write_rows AS l JOIN {1} AS r ON {2} WHERE "
                  "l.tbl = ?1 AND r.{3} IS NOT NULL AND l.root IN (SELECT root FROM "
                  "temp.long_write_kept)",
                  named, quote_identifier(table_name), match_sql(**shape, "r.", "l.k"),
                  quote_identifier(c.column)),
              {table_name});
          if (!by) return std::unexpected(std::move(by.error()));
        }
        auto kept = conn.execute(
            fmt::format(
                "INSERT OR IGNORE INTO temp.long_write_kept (root, why, seq) SELECT "
                "COALESCE((SELECT p.root FROM temp.long_write_rows AS p WHERE p.name = {0}), "
                "{0}), {4}, l.rec FROM temp.long_write_rows AS l JOIN {1} "
                "AS r ON {2} WHERE l.tbl = ?1 AND r.{3} IS NOT NULL AND l.root IN (SELECT root "
                "FROM temp.long_write_kept)",
                named, quote_identifier(table_name), match_sql(**shape, "r.", "l.k"),
                quote_identifier(c.column), quote_literal(kKeptAsNamed)),
            {table_name});
        if (!kept) return std::unexpected(std::move(kept.error()));
        added += *kept;
      }
    }
    if (added == 0) break;
  }
  return out;
}

// Whether the row `name` (its table and key) is one the resolve of write
// `write_id` keeps (both SQL text), as its first slice recorded them.
std::string kept_row_sql(std::string_view name, std::string_view write_id) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM long_write_resolve_kept AS kk WHERE kk.write_id = {} AND "
      "kk.name = {})",
      write_id, name);
}

// Whether the row of one keyed undo record is one the resolve of `write_id`
// keeps (false when that cannot be read: the record's own check then decides).
bool kept_single_row(Connection& conn, std::string_view write_id, const Row& row) {
  auto kept = conn.query_one("SELECT " + kept_row_sql("?1", "?2"),
                             {row.str(1) + row.str(7), std::string(write_id)});
  return kept && *kept && (*kept)->int64(0) != 0;
}

// The company's booking-number counter past every booking it holds: a kept
// booking keeps its number.
Result<void> keep_counter_past_bookings(Connection& conn, std::string_view company) {
  auto kept = conn.execute(
      // The highest by the key's order: MAX() under HAVING read every booking
      // of the company, 90 ms of a resolve's last slice for a large one.
      "INSERT INTO sequences (company_id, name, value) SELECT ?1, ?2, id FROM transactions "
      "WHERE company_id = ?1 ORDER BY id DESC LIMIT 1 ON CONFLICT (company_id, name) DO "
      "UPDATE SET value = excluded.value WHERE excluded.value > value",
      {std::string(company), std::string(kTransactionSequence)});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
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
Result<Unwound> unwind(Connection& conn, std::string_view id, bool set_back, bool unless_running) {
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
      return std::unexpected(
          DomainError::storage(fmt::format("the undo of long write '{}' stopped: {}", id, why)));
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

}  // namespace tallvane::storage::long_write_detail
