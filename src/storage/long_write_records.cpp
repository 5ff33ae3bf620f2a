// What a long write keeps as it goes, in `long_write_undo` beside each
// change: a changed column's old value, the keys of rows it inserted, whole
// rows through its capture triggers or record_rows. Each row is named by
// its key (the company with it) and carries the digest of the row as the
// write left it; the table shapes, keys and digests as SQL text are made
// here for the undo too.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "storage/long_write.hpp"
#include "storage/long_write_internal.hpp"
#include "storage/sql_identifier.hpp"

namespace tallvane::storage::long_write_detail {

// Writes the undo records of a long write, one INSERT into long_write_undo for each call or
// captured row change. The free functions read a table's columns and key from SQLite and turn them
// into SQL text for a row's key, digest and JSON image, and the LongWrite methods paste that text
// into their statements. Changed or inserted rows are recorded after the change, because the
// digest is computed from the row as it then stands, while record_rows must run before its rows
// are deleted. Capture triggers do the same work by themselves until drop_captures removes them.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

Result<std::vector<std::string>> column_names(Connection& conn, std::string_view table) {
  auto rows =
      conn.query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {std::string(table)});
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
    // Each column gives a name and value pair: with prefix "OLD." the column status becomes
    // 'status', OLD."status".
    sql += quote_literal((*names)[i]) + ", " + std::string(prefix) + quote_identifier((*names)[i]);
  }
  return sql + ")";
}

// Reads the columns and the key that names a row across the undo records. A table with a
// company_id column outside its primary key gets it put in front, so PRIMARY KEY (id) yields
// company_id, id and a row is named ["c",7]. The resolve relies on that order when it takes the
// booking number from '$[1]'.
Result<TableShape> read_table_shape(Connection& conn, std::string_view table) {
  auto rows =
      conn.query("SELECT name, pk FROM pragma_table_info(?1) ORDER BY cid", {std::string(table)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  TableShape shape{std::string(table), {}, {}};
  std::vector<std::pair<std::int64_t, std::string>> pk;
  bool company = false;
  for (const Row& r : *rows) {
    shape.columns.push_back(r.str(0));
    // pk is the column's place in the primary key counted from 1, and 0 for a column outside it.
    if (r.int64(1) > 0) pk.emplace_back(r.int64(1), r.str(0));
    if (r.str(0) == "company_id") company = true;
  }
  if (shape.columns.empty()) {
    return std::unexpected(DomainError::storage("no table " + std::string(table)));
  }
  // Rows arrive in column order, not key order: columns a, b with PRIMARY KEY (b, a) give (2,a),
  // (1,b), which sort to b, a.
  std::sort(pk.begin(), pk.end());
  for (auto& [order, name] : pk) shape.key.push_back(std::move(name));
  // A table without a primary key keeps an empty key even when it has company_id; key_parts then
  // names its rows by rowid.
  if (!shape.key.empty() && company &&
      std::find(shape.key.begin(), shape.key.end(), "company_id") == shape.key.end()) {
    shape.key.insert(shape.key.begin(), "company_id");
  }
  return shape;
}

// Reads each table's shape once and answers from the cache afterwards, so a later change to the
// table's columns goes unnoticed. The pointer is to the cached entry and must not outlive this
// object.
Result<const TableShape*> TableShapes::of(Connection& conn, std::string_view table) {
  if (auto it = shapes_.find(table); it != shapes_.end()) return &it->second;
  auto shape = read_table_shape(conn, table);
  if (!shape) return std::unexpected(std::move(shape.error()));
  return &shapes_.emplace(std::string(table), std::move(*shape)).first->second;
}

// The prefix is pasted as it stands and so carries its own dot ("r.", "NEW."), or is empty for
// bare column names. The order of the parts is the order of the elements in the JSON key, which
// match_sql counts on.
std::vector<std::string> key_parts(const TableShape& shape, std::string_view prefix) {
  if (shape.key.empty()) return {std::string(prefix) + "rowid"};
  std::vector<std::string> out;
  for (const std::string& k : shape.key) out.push_back(std::string(prefix) + quote_identifier(k));
  return out;
}

// Also the index of the digest in an entry of row_keys: for the key company_id, id the entry is
// ["c",7,digest] and the digest is at '$[2]'. It must agree with key_parts, where a rowid counts
// as one part.
std::size_t key_size(const TableShape& shape) { return shape.key.empty() ? 1 : shape.key.size(); }

// The row's key as a JSON array.
std::string key_sql(const TableShape& shape, std::string_view prefix) {
  return "json_array(" + joined(key_parts(shape, prefix), ", ") + ")";
}

// The digest of the whole row.
std::string digest_sql(const TableShape& shape, std::string_view prefix) {
  // Every column goes in, in table order. A digest is compared with one computed later from the
  // same row, so both have to list the columns alike.
  std::vector<std::string> cols;
  for (const std::string& c : shape.columns)
    cols.push_back(std::string(prefix) + quote_identifier(c));
  return "row_digest(" + joined(cols, ", ") + ")";
}

// The row's key and its digest last, as a JSON array: an entry of row_keys.
std::string entry_sql(const TableShape& shape, std::string_view prefix) {
  // With the digest last, the key parts keep the indexes they have in a bare key, so match_sql
  // works on an entry and on a row_name alike.
  return "json_array(" + joined(key_parts(shape, prefix), ", ") + ", " + digest_sql(shape, prefix) +
         ")";
}

// The row <prefix> is the one the JSON array `name` (SQL text) names.
std::string match_sql(const TableShape& shape, std::string_view prefix, std::string_view name) {
  const std::vector<std::string> parts = key_parts(shape, prefix);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " AND ";
    // IS lets a NULL key part match a NULL, where = would match nothing. For the key company_id,
    // id and the name j.value this gives r."company_id" IS json_extract(j.value, '$[0]') AND
    // r."id" IS json_extract(j.value, '$[1]').
    out += fmt::format("{} IS json_extract({}, '$[{}]')", parts[i], name, i);
  }
  return out;
}

}  // namespace tallvane::storage::long_write_detail

namespace tallvane::storage {

// The list is bound as one parameter and unpacked by json_each, so the statement text stays the
// same for any number of keys. No keys give "[]".
std::string key_list_json(const std::vector<std::int64_t>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(keys[i]);
  }
  out += ']';
  return out;
}

// Records one column's change for many rows in a single record. It holds one old value, so all the
// rows must have had that value before. Call it after the UPDATE: digests taken earlier would not
// match the changed rows, and a resolve would keep them as another write's.
Result<void> LongWrite::record_changed(std::string_view table, std::string_view column,
                                       const Value& old_value,
                                       const std::vector<std::int64_t>& keys) {
  // Without keys there is nothing to undo, and keys.front() below needs one.
  if (keys.empty()) return {};
  auto shape = long_write_detail::read_table_shape(*conn_, table);
  if (!shape) return std::unexpected(std::move(shape.error()));
  // The keys are rowids, and those without a row are left out of the array. Keys 5 and 9 become
  // one record whose row_keys is an array of two entries, each a row's key followed by its digest.
  auto kept = conn_->execute(
      fmt::format("INSERT INTO long_write_undo (write_id, table_name, column_name, row_key, "
                  "named_by, row_keys, old_value) SELECT ?1, ?2, ?3, ?4, {}, "
                  "json_group_array({}), ?5 FROM {} AS r WHERE r.rowid IN "
                  "(SELECT value FROM json_each(?6))",
                  quote_literal(long_write_detail::kNamedByKey),
                  long_write_detail::entry_sql(*shape, "r."), quote_identifier(table)),
      {id_, std::string(table), std::string(column), keys.front(), old_value, key_list_json(keys)});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

// Records one inserted row under row_name and left_digest instead of row_keys. The column name
// stays NULL, which marks an insertion. When no row has this rowid the SELECT finds nothing, so no
// record is written and the call still succeeds.
Result<void> LongWrite::record_inserted(std::string_view table, std::int64_t key) {
  auto shape = long_write_detail::read_table_shape(*conn_, table);
  if (!shape) return std::unexpected(std::move(shape.error()));
  auto kept = conn_->execute(
      fmt::format("INSERT INTO long_write_undo (write_id, table_name, row_key, named_by, "
                  "row_name, left_digest) SELECT ?1, ?2, r.rowid, {}, {}, {} FROM {} AS r "
                  "WHERE r.rowid = ?3",
                  quote_literal(long_write_detail::kNamedByKey),
                  long_write_detail::key_sql(*shape, "r."),
                  long_write_detail::digest_sql(*shape, "r."), quote_identifier(table)),
      {id_, std::string(table), key});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

// The same for a batch, as one record with row_keys. The NULL column name is what makes
// resolve_group_record delete these rows rather than set a column back.
Result<void> LongWrite::record_inserted(std::string_view table,
                                        const std::vector<std::int64_t>& keys) {
  if (keys.empty()) return {};
  auto shape = long_write_detail::read_table_shape(*conn_, table);
  if (!shape) return std::unexpected(std::move(shape.error()));
  auto kept = conn_->execute(
      fmt::format("INSERT INTO long_write_undo (write_id, table_name, row_key, named_by, "
                  "row_keys) SELECT ?1, ?2, ?3, {}, json_group_array({}) FROM {} AS r "
                  "WHERE r.rowid IN (SELECT value FROM json_each(?4))",
                  quote_literal(long_write_detail::kNamedByKey),
                  long_write_detail::entry_sql(*shape, "r."), quote_identifier(table)),
      {id_, std::string(table), keys.front(), key_list_json(keys)});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

// Call it straight after the INSERT: last_insert_rowid() belongs to the connection, and any
// further insert replaces it, including the one that stores the undo record.
Result<void> LongWrite::record_last_inserted(std::string_view table) {
  auto key = conn_->query_one("SELECT last_insert_rowid()");
  if (!key) return std::unexpected(std::move(key.error()));
  return record_inserted(table, *key ? (*key)->int64(0) : 0);
}

// From here on, each row this connection inserts, updates or deletes in the table is recorded by
// TEMP triggers, which fire for no other connection. The column list is fixed in their text when
// they are created.
Result<void> LongWrite::capture(std::string_view table) {
  auto image = long_write_detail::row_json(*conn_, table, "OLD.");
  if (!image) return std::unexpected(std::move(image.error()));
  auto shape = long_write_detail::read_table_shape(*conn_, table);
  if (!shape) return std::unexpected(std::move(shape.error()));
  const std::string quoted = quote_identifier(table);
  // A trigger body cannot hold bound parameters, so the write's id and the table name go in as
  // literals.
  const std::string keep = fmt::format(
      "INSERT INTO long_write_undo (write_id, table_name, column_name, row_key, named_by, "
      "row_name, left_digest, old_value) VALUES ({}, {}, ",
      quote_literal(id_), quote_literal(table));
  const std::string by_key = quote_literal(long_write_detail::kNamedByKey);
  // After the change, so a row is named by its key as the change left it
  // and the records of a cascade's rows come before their parent's: an undo
  // puts the parent back first.
  const struct {
    std::string_view when;
    // Completes the VALUES list that `keep` opens. An insert has no old image and a delete no
    // digest; an update takes key and digest from NEW but its image from OLD.
    std::string body;
  } triggers[] = {
      {"AFTER INSERT", keep + "NULL, NEW.rowid, " + by_key + ", " +
                           long_write_detail::key_sql(*shape, "NEW.") + ", " +
                           long_write_detail::digest_sql(*shape, "NEW.") + ", NULL)"},
      {"AFTER UPDATE", keep + quote_literal(long_write_detail::kWholeRow) + ", NEW.rowid, " +
                           by_key + ", " + long_write_detail::key_sql(*shape, "NEW.") + ", " +
                           long_write_detail::digest_sql(*shape, "NEW.") + ", " + *image + ")"},
      {"AFTER DELETE", keep + quote_literal(long_write_detail::kWholeRow) + ", OLD.rowid, " +
                           by_key + ", " + long_write_detail::key_sql(*shape, "OLD.") + ", NULL, " +
                           *image + ")"},
  };
  for (const auto& t : triggers) {
    // captures_ grows with each trigger, so the leading number keeps the names of one write apart,
    // also when several tables are captured. The id must have at least three characters, or substr
    // throws.
    std::string name = fmt::format("long_write_{}_{}_{}", captures_.size(), id_.substr(3, 8),
                                   t.when.substr(t.when.find(' ') + 1));
    if (auto made = conn_->execute(fmt::format("CREATE TEMP TRIGGER {} {} ON {} BEGIN {}; END",
                                               quote_identifier(name), t.when, quoted, t.body));
        !made) {
      return std::unexpected(std::move(made.error()));
    }
    // Noted as soon as it exists, so if a later trigger fails, drop_captures still finds the ones
    // already made.
    captures_.push_back(std::move(name));
  }
  return {};
}

// Keeps a whole image of each row the condition selects, one record per row. It must run before
// the DELETE, while the rows can still be read.
Result<void> LongWrite::record_rows(std::string_view table, std::string_view where_sql,
                                    const std::vector<Value>& params) {
  auto image = long_write_detail::row_json(*conn_, table, "");
  if (!image) return std::unexpected(std::move(image.error()));
  auto shape = long_write_detail::read_table_shape(*conn_, table);
  if (!shape) return std::unexpected(std::move(shape.error()));
  // These take ?1 to ?3, so numbered placeholders in where_sql start at ?4, the first of `params`.
  std::vector<Value> values{id_, std::string(table), std::string(long_write_detail::kWholeRow)};
  values.insert(values.end(), params.begin(), params.end());
  // Rows about to be deleted: the write leaves none under their keys.
  auto kept = conn_->execute(
      fmt::format("INSERT INTO long_write_undo (write_id, table_name, column_name, row_key, "
                  "named_by, row_name, left_digest, old_value) SELECT ?1, ?2, ?3, rowid, {}, "
                  "{}, NULL, {} FROM {} WHERE {}",
                  quote_literal(long_write_detail::kNamedByKey),
                  long_write_detail::key_sql(*shape, ""), *image, quote_identifier(table),
                  where_sql),
      values);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

// Ends the capturing. A trigger that cannot be dropped is logged and the rest are still tried; the
// list is emptied either way, so a second call does nothing.
void LongWrite::drop_captures() {
  for (const std::string& name : captures_) {
    // IF EXISTS covers a trigger that a rollback of its transaction has already taken away.
    if (auto dropped = conn_->execute("DROP TRIGGER IF EXISTS temp." + quote_identifier(name));
        !dropped) {
      core::log::get("tallvane::storage")
          .warn("Could not drop the capture trigger {}: {}", name, dropped.error().display());
    }
  }
  captures_.clear();
}

}  // namespace tallvane::storage
