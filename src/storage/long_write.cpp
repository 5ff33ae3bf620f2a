#include "storage/long_write.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "storage/sql_identifier.hpp"

namespace tallvane::storage {

namespace {

using Clock = std::chrono::steady_clock;

// The column_name of a record that keeps a whole row, as JSON.
constexpr std::string_view kWholeRow = "*";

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

// Puts row `key` of `table` back as `image` (a JSON object of its columns):
// updated in place when it stands, inserted under its key when gone.
Result<std::int64_t> restore_row(Connection& conn, std::string_view table, std::int64_t key,
                                 const Value& image) {
  auto names = column_names(conn, table);
  if (!names) return std::unexpected(std::move(names.error()));
  std::string sets;
  std::string columns = "rowid";
  std::string values = "?2";
  for (const std::string& name : *names) {
    const std::string value =
        fmt::format("json_extract(?1, {})", quote_literal("$.\"" + name + "\""));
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

// Sets back one record.
Result<std::int64_t> set_back_record(Connection& conn, const Row& row) {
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

// Sets back the records of write `id`, newest first, each deleted in the
// slice that sets it back (a record of a group of rows is about one slice's
// work of the write: the slice may yield after each), then deletes its
// registration. With `set_back` false the records are only deleted, in
// batches (the write finished). REQUIRES: no transaction open on `conn`.
Result<std::int64_t> unwind(Connection& conn, std::string_view id, bool set_back) {
  auto slices = WriteSlices::begin(conn);
  if (!slices) return std::unexpected(std::move(slices.error()));
  if (auto owned = slices->own_long_write(std::string(id)); !owned) {
    return std::unexpected(owned.error());
  }
  constexpr std::int64_t kRead = 256;
  std::int64_t batch = 256;
  std::int64_t total = 0;
  for (;;) {
    const auto start = Clock::now();
    std::int64_t done = 0;
    if (set_back) {
      auto rows = conn.query(
          "SELECT id, table_name, column_name, row_key, old_value, row_keys FROM "
          "long_write_undo WHERE write_id = ?1 ORDER BY id DESC LIMIT ?2",
          {std::string(id), kRead});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const Row& row : *rows) {
        if (auto undone = set_back_record(conn, row); !undone) {
          return std::unexpected(std::move(undone.error()));
        }
        if (auto gone = conn.execute("DELETE FROM long_write_undo WHERE id = ?1", {row.int64(0)});
            !gone) {
          return std::unexpected(std::move(gone.error()));
        }
        if (auto yielded = slices->yield(); !yielded) return std::unexpected(yielded.error());
      }
      done = static_cast<std::int64_t>(rows->size());
      total += done;
      if (done < kRead) break;
      continue;
    }
    auto gone = conn.execute(
        "DELETE FROM long_write_undo WHERE id IN (SELECT id FROM long_write_undo "
        "WHERE write_id = ?1 LIMIT ?2)",
        {std::string(id), batch});
    if (!gone) return std::unexpected(std::move(gone.error()));
    done = *gone;
    total += done;
    if (auto yielded = slices->yield(); !yielded) return std::unexpected(yielded.error());
    if (done < batch) break;
    batch = next_slice_batch(batch, Clock::now() - start);
  }
  if (auto gone = conn.execute("DELETE FROM long_writes WHERE id = ?1", {std::string(id)}); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  if (auto finished = slices->finish(); !finished) return std::unexpected(finished.error());
  return total;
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
  slices_.reset();
  drop_captures();
  active_.reset();
  conn_ = nullptr;
}

Result<LongWrite> LongWrite::begin(Connection& conn, std::string_view company_id,
                                   std::string_view kind, std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  for (;;) {
    auto slices = WriteSlices::begin(conn);
    if (!slices) return std::unexpected(std::move(slices.error()));
    auto running = conn.query_one("SELECT kind FROM long_writes WHERE company = ?1",
                                  {std::string(company_id)});
    if (!running) return std::unexpected(std::move(running.error()));
    if (!*running) {
      std::string id = "lw-" + core::new_uuid_v4();
      if (auto registered =
              conn.execute("INSERT INTO long_writes (id, company, kind) VALUES (?1, ?2, ?3)",
                           {id, std::string(company_id), std::string(kind)});
          !registered) {
        return std::unexpected(std::move(registered.error()));
      }
      if (auto owned = slices->own_long_write(id); !owned) return std::unexpected(owned.error());
      return LongWrite(&conn, std::move(id), std::move(*slices));
    }
    if (Clock::now() >= until) {
      return std::unexpected(
          DomainError::already_exists(std::string(kLongWriteEntity), std::string(company_id)));
    }
    // The slice goes back unused; the running write goes on meanwhile.
    std::optional<WriteSlices> giving_back(std::move(*slices));
    giving_back.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<void> LongWrite::record_old_value(std::string_view table, std::string_view column,
                                         const Value& old_value,
                                         const std::vector<std::int64_t>& keys) {
  if (keys.empty()) return {};
  auto kept = conn_->execute(
      "INSERT INTO long_write_undo (write_id, table_name, column_name, row_key, row_keys, "
      "old_value) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {id_, std::string(table), std::string(column), keys.front(), key_list_json(keys),
       old_value});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

Result<void> LongWrite::record_inserted(std::string_view table, std::int64_t key) {
  auto kept = conn_->execute(
      "INSERT INTO long_write_undo (write_id, table_name, row_key) VALUES (?1, ?2, ?3)",
      {id_, std::string(table), key});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

Result<void> LongWrite::record_inserted(std::string_view table,
                                       const std::vector<std::int64_t>& keys) {
  if (keys.empty()) return {};
  auto kept = conn_->execute(
      "INSERT INTO long_write_undo (write_id, table_name, row_key, row_keys) "
      "VALUES (?1, ?2, ?3, ?4)",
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
  const std::string quoted = quote_identifier(table);
  const std::string keep = fmt::format(
      "INSERT INTO long_write_undo (write_id, table_name, column_name, row_key, old_value) "
      "VALUES ({}, {}, ",
      quote_literal(id_), quote_literal(table));
  const struct {
    std::string_view when;
    std::string body;
  } triggers[] = {
      {"AFTER INSERT", keep + "NULL, NEW.rowid, NULL)"},
      {"BEFORE UPDATE", keep + quote_literal(kWholeRow) + ", OLD.rowid, " + *image + ")"},
      {"BEFORE DELETE", keep + quote_literal(kWholeRow) + ", OLD.rowid, " + *image + ")"},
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
  std::vector<Value> values{id_, std::string(table), std::string(kWholeRow)};
  values.insert(values.end(), params.begin(), params.end());
  auto kept = conn_->execute(
      fmt::format("INSERT INTO long_write_undo (write_id, table_name, column_name, row_key, "
                  "old_value) SELECT ?1, ?2, ?3, rowid, {} FROM {} WHERE {}",
                  *image, quote_identifier(table), where_sql),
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
  if (auto committed = slices_->finish(); !committed) return committed;
  slices_.reset();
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

Result<void> ensure_long_write_guards(Connection& conn) {
  auto tables = company_scoped_tables(conn);
  if (!tables) return std::unexpected(std::move(tables.error()));
  auto existing = conn.query("SELECT name FROM main.sqlite_master WHERE type = 'trigger'");
  if (!existing) return std::unexpected(std::move(existing.error()));
  std::set<std::string, std::less<>> made;
  for (const Row& r : *existing) made.insert(r.str(0));
  const std::string refusal =
      fmt::format("SELECT RAISE(ABORT, {})", quote_literal(kLongWriteGuardText));
  const auto registered = [](std::string_view companies) {
    return fmt::format(
        "EXISTS (SELECT 1 FROM long_writes WHERE company IN ({}) AND writing = 0)", companies);
  };
  const auto make = [&](const std::string& table, std::string_view op, std::string_view when,
                        const std::string& condition) -> Result<void> {
    const std::string name = fmt::format("trg_{}_long_write_guard_{}", table, op);
    if (made.contains(name)) return {};
    auto created = conn.execute(
        fmt::format("CREATE TRIGGER IF NOT EXISTS {} {} ON {} WHEN {} BEGIN {}; END",
                    quote_identifier(name), when, quote_identifier(table), condition, refusal));
    if (!created) return std::unexpected(std::move(created.error()));
    return {};
  };
  for (const std::string& table : *tables) {
    // Every road writes the trail, and no long write changes others' rows in it.
    if (table == "audit_log") continue;
    if (auto ok = make(table, "insert", "BEFORE INSERT", registered("NEW.\"company_id\""));
        !ok) {
      return ok;
    }
    if (auto ok = make(table, "update", "BEFORE UPDATE",
                       registered("OLD.\"company_id\", NEW.\"company_id\""));
        !ok) {
      return ok;
    }
    if (auto ok = make(table, "delete", "BEFORE DELETE", registered("OLD.\"company_id\""));
        !ok) {
      return ok;
    }
  }
  // The company's own row: a removal or a change of it while its write runs.
  if (auto ok = make("companies", "update", "BEFORE UPDATE", registered("OLD.id")); !ok) return ok;
  return make("companies", "delete", "BEFORE DELETE", registered("OLD.id"));
}

Result<void> refuse_while_long_write(Connection& conn, std::string_view company,
                                     std::string_view schema) {
  const std::string quoted = quote_identifier(schema);
  auto has_table = conn.query_one(
      fmt::format("SELECT 1 FROM {}.sqlite_master WHERE type = 'table' AND name = 'long_writes'",
                  quoted));
  if (!has_table) return std::unexpected(std::move(has_table.error()));
  if (!*has_table) return {};
  auto running = conn.query_one(
      fmt::format("SELECT 1 FROM {}.long_writes WHERE company = ?1", quoted),
      {std::string(company)});
  if (!running) return std::unexpected(std::move(running.error()));
  if (*running) {
    return std::unexpected(
        DomainError::already_exists(std::string(kLongWriteEntity), std::string(company)));
  }
  return {};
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
  auto rows = conn.query("SELECT id FROM long_writes ORDER BY started_at");
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Nobody works on a copy: its writes are set back whether or not the same
  // writes still run in this process's own database.
  for (const Row& row : *rows) {
    if (auto undone = unwind(conn, row.str(0), true); !undone) {
      return std::unexpected(std::move(undone.error()));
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
  auto rows = (*conn)->query("SELECT id, company, kind FROM long_writes ORDER BY started_at");
  if (!rows) {
    log.warn("Could not read unfinished long writes: {}", rows.error().display());
    return 0;
  }
  std::size_t swept = 0;
  for (const Row& row : *rows) {
    const std::string id = row.str(0);
    if (is_active_build(id)) continue;
    const ActiveCompanyBuild working(id);
    auto undone = unwind(**conn, id, true);
    if (!undone) {
      log.warn("Could not set back the unfinished {} of company '{}': {}", row.str(2), row.str(1),
               undone.error().display());
      continue;
    }
    log.info("Set back the unfinished {} of company '{}' ({} records)", row.str(2), row.str(1),
             *undone);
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
