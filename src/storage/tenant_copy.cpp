#include "storage/tenant_copy.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "storage/company_build.hpp"
#include "storage/long_write.hpp"
#include "storage/secret_settings.hpp"
#include "storage/seed_settings.hpp"
#include "storage/sql_identifier.hpp"

namespace tallvane::storage {

namespace {

// One mapping per copy: (table, old id) to the new id. TEMP, so it lives on
// this connection only and never in the database file.
constexpr std::string_view kTenantCopyIdMap = "temp.tallvane_tenant_copy_ids";

// A random version-4 UUID in its hyphenated form, drawn by SQLite per row.
constexpr std::string_view kTenantCopyUuidSql =
    "lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || "
    "substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab', 1 + (abs(random()) % 4), 1) || "
    "substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))";

// The statement that maps the source company's (?1) rows of `table` in
// `from` to new ids drawn by `fresh`; `ranged`: those with rowid > ?2 and <= ?3.
std::string tenant_copy_map_sql(std::string_view table, std::string_view fresh,
                                std::string_view from, bool ranged) {
  return fmt::format(
      "INSERT INTO {} (tbl, old_id, new_id) SELECT '{}', id, {} FROM {} WHERE company_id = ?1{}",
      kTenantCopyIdMap, table, fresh, from, ranged ? " AND rowid > ?2 AND rowid <= ?3" : "");
}

// The mapping, made empty.
Result<void> fresh_tenant_copy_id_map(Connection& conn) {
  if (auto made = conn.execute(fmt::format(
          "CREATE TEMP TABLE IF NOT EXISTS {} (tbl TEXT NOT NULL, old_id NOT NULL, new_id NOT "
          "NULL, PRIMARY KEY (tbl, old_id))",
          kTenantCopyIdMap.substr(5)));
      !made) {
    return fail(std::move(made.error()));
  }
  if (auto cleared = conn.execute(fmt::format("DELETE FROM {}", kTenantCopyIdMap)); !cleared) {
    return fail(std::move(cleared.error()));
  }
  return {};
}

struct TenantCopyColumns {
  std::vector<std::string> names;        // in the table's order
  std::vector<std::string> primary_key;  // in the key's order; empty: none
};

Result<TenantCopyColumns> tenant_copy_columns(Connection& conn, std::string_view schema,
                                              std::string_view table) {
  auto rows = conn.query(fmt::format("PRAGMA {}.table_info({})", schema, quote_identifier(table)));
  if (!rows) return std::unexpected(std::move(rows.error()));
  TenantCopyColumns out;
  std::vector<std::pair<std::int64_t, std::string>> key;
  for (const Row& row : *rows) {
    out.names.push_back(row.str("name"));
    if (const std::int64_t position = row.int64("pk"); position > 0) {
      key.emplace_back(position, row.str("name"));
    }
  }
  std::ranges::sort(key);
  for (auto& [position, name] : key) out.primary_key.push_back(std::move(name));
  return out;
}

std::string tenant_copy_mapped(std::string_view table, std::string_view column) {
  return fmt::format("(SELECT m.new_id FROM {} m WHERE m.tbl = '{}' AND m.old_id = s.{})",
                     kTenantCopyIdMap, table, quote_identifier(column));
}

// The keys of the source company's settings that its copy receives, as a
// JSON array bound to the copy statement.
Result<std::string> tenant_copy_setting_keys(Connection& conn, std::string_view schema,
                                             std::string_view source_id) {
  auto rows =
      conn.query(fmt::format("SELECT key, value FROM {}.settings WHERE company_id = ?1", schema),
                 {std::string(source_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  nlohmann::json keys = nlohmann::json::array();
  for (const Row& row : *rows) {
    const std::string key = row.str(0);
    const Value& value = row.at(1);
    const auto* text = std::get_if<std::string>(&value);
    if (text != nullptr && text->starts_with(kSealedSettingPrefix)) continue;
    if (is_scenario_copied_setting(key)) keys.push_back(key);
  }
  return keys.dump();
}

// A larger page cache while one company is copied: the copy writes every
// index of the big tables at scattered places in the new company's key range,
// and with SQLite's default 2 MB cache those pages are thrown out and read
// back over and over. The connection's own size comes back on every path, and
// lowering it frees the extra pages.
class TenantCopyCacheScope {
 public:
  explicit TenantCopyCacheScope(Connection& conn) : conn_(conn) {
    if (auto size = conn_.query_one("PRAGMA cache_size"); size && *size) {
      previous_ = (**size).int64(0);
    }
    (void)conn_.execute(fmt::format("PRAGMA cache_size = {}", kTenantCopyCacheKib));
  }
  ~TenantCopyCacheScope() { (void)conn_.execute(fmt::format("PRAGMA cache_size = {}", previous_)); }
  TenantCopyCacheScope(const TenantCopyCacheScope&) = delete;
  TenantCopyCacheScope& operator=(const TenantCopyCacheScope&) = delete;

 private:
  static constexpr std::int64_t kTenantCopyCacheKib = -262144;  // 256 MiB, negative = KiB
  Connection& conn_;
  std::int64_t previous_ = -2000;  // SQLite's default
};

// The triggers off while one company is copied, when each of them is one the
// copy satisfies by itself: each costs a look-up per row, and the copy writes
// hundreds of thousands of rows whose company exists and whose derived
// columns it writes right. The connection's own setting comes back on every
// path.
class TenantCopyTriggerScope {
 public:
  explicit TenantCopyTriggerScope(Connection& conn) : db_(conn.raw()) {
    if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &previous_) != SQLITE_OK) {
      return;
    }
    int now = previous_;
    if (previous_ != 0 &&
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &now) == SQLITE_OK) {
      off_ = now == 0;
    }
  }
  ~TenantCopyTriggerScope() {
    if (off_) (void)sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, previous_, nullptr);
  }
  TenantCopyTriggerScope(const TenantCopyTriggerScope&) = delete;
  TenantCopyTriggerScope& operator=(const TenantCopyTriggerScope&) = delete;
  // Whether the triggers are off now.
  bool off() const { return off_; }

 private:
  sqlite3* db_;
  int previous_ = 1;
  bool off_ = false;
};

// A column the database derives with a trigger, which the copy writes itself
// when the source lacks it (a backup image made before the column existed).
// `value` reads the copied rows of main; ?1 is the new company.
struct TenantCopyDerived {
  std::string_view table;
  std::string_view column;
  std::string_view value;
};

constexpr std::array<TenantCopyDerived, 1> kTenantCopyDerived = {{
    {"transaction_lines", "booking_date",
     "(SELECT t.date FROM main.transactions t WHERE t.company_id = ?1 AND t.id = "
     "s.transaction_id)"},
}};

const TenantCopyDerived* tenant_copy_derived(std::string_view table, std::string_view column) {
  for (const TenantCopyDerived& d : kTenantCopyDerived) {
    if (d.table == table && d.column == column) return &d;
  }
  return nullptr;
}

// The foreign keys off while one company is copied in slices, when each of
// them is one the copy satisfies by itself: each costs a look-up per row,
// and a statement that counts them saves the pages it changes as it goes.
// The setting changes only outside a transaction; it comes back on every
// path.
class TenantCopyForeignKeyScope {
 public:
  explicit TenantCopyForeignKeyScope(Connection& conn) : conn_(conn) {
    if (conn_.in_transaction()) return;
    auto on = conn_.query_one("PRAGMA foreign_keys");
    if (!on || !*on || (**on).int64(0) == 0) return;
    off_ = conn_.execute("PRAGMA foreign_keys = OFF").has_value();
  }
  ~TenantCopyForeignKeyScope() {
    if (off_) (void)conn_.execute("PRAGMA foreign_keys = ON");
  }
  TenantCopyForeignKeyScope(const TenantCopyForeignKeyScope&) = delete;
  TenantCopyForeignKeyScope& operator=(const TenantCopyForeignKeyScope&) = delete;

 private:
  Connection& conn_;
  bool off_ = false;
};

}  // namespace

Result<bool> tenant_copy_foreign_keys_covered(Connection& conn) {
  for (const TenantTableClass& cls : kTenantCopyClasses) {
    if (cls.copy == TenantCopy::Never) continue;
    auto keys = conn.query(
        fmt::format("PRAGMA main.foreign_key_list({})", quote_identifier(cls.table)));
    if (!keys) return std::unexpected(std::move(keys.error()));
    // One key per id, its column pairs in order.
    std::map<std::int64_t, std::vector<const Row*>> by_id;
    for (const Row& row : *keys) by_id[row.int64("id")].push_back(&row);
    for (const auto& [id, pairs] : by_id) {
      const std::string target = pairs.front()->str("table");
      const TenantTableClass* to = tenant_copy_class(core::ascii_lowercase(target));
      if (to == nullptr || to->copy == TenantCopy::Never) return false;
      const bool new_ids =
          to->copy == TenantCopy::NewTextId || to->copy == TenantCopy::NewIntegerId;
      if (new_ids) {
        // Re-pointed by the copy itself, rows without a copied target left out.
        if (pairs.size() != 1 || cls.repoint_table != to->table ||
            pairs.front()->str("from") != cls.repoint_column) {
          return false;
        }
        continue;
      }
      // Onto rows copied with their keys: the company's own column must be
      // one of the pairs, as it is the one column the copy changes.
      if (to->copy != TenantCopy::AsIs) return false;
      const bool by_company = std::ranges::any_of(pairs, [](const Row* pair) {
        return pair->str("from") == "company_id" && pair->str("to") == "company_id";
      });
      if (!by_company) return false;
    }
  }
  return true;
}

bool is_tenant_copy_covered_trigger(std::string_view table, std::string_view trigger) {
  // Refuses a row whose company does not exist: the copy checks the new
  // company first.
  if (trigger == fmt::format("trg_{}_company_fk", table)) return true;
  // Refuses a write of a company while its long write runs; no long write
  // runs in a company still being built.
  if (is_long_write_guard_trigger(trigger)) return true;
  // Keeps a line's booking date equal to its booking's: the copy takes the
  // source's copy, kept so by the same triggers, or derives it.
  if (table == "transaction_lines") {
    return trigger == "trg_transaction_lines_booking_date_insert" ||
           trigger == "trg_transaction_lines_booking_date_update";
  }
  // Carries a changed booking date to its lines; the copy changes no booking.
  if (table == "transactions") return trigger == "trg_transactions_booking_date_lines";
  // Refuses a company while rows under its id are built or removed; the copy
  // writes no company row.
  if (table == "companies") return trigger == "trg_companies_not_while_built";
  return false;
}

Result<bool> tenant_copy_triggers_covered(Connection& conn) {
  // Table names as SQLite compares them; a trigger on a table that is never
  // copied cannot fire during the copy.
  auto rows = conn.query(
      "SELECT name, lower(tbl_name) FROM main.sqlite_master WHERE type = 'trigger' UNION ALL "
      "SELECT name, lower(tbl_name) FROM temp.sqlite_master WHERE type = 'trigger'");
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const Row& row : *rows) {
    const TenantTableClass* cls = tenant_copy_class(row.str(1));
    if (cls != nullptr && cls->copy == TenantCopy::Never) continue;
    if (!is_tenant_copy_covered_trigger(row.str(1), row.str(0))) return false;
  }
  return true;
}

const TenantTableClass* tenant_copy_class(std::string_view table) {
  auto it = std::ranges::find(kTenantCopyClasses, table, &TenantTableClass::table);
  return it == kTenantCopyClasses.end() ? nullptr : &*it;
}

bool is_scenario_copied_setting(std::string_view key) {
  if (is_sealed_setting(key) || is_installation_wide_setting(key) || is_admin_only_setting(key)) {
    return false;
  }
  // Of a company's own settings only its identity and its booking-check
  // switches: mail switches, recipients, mailbox access and markers would
  // let the copy mail or poll as if it were the company itself.
  if (is_company_own_setting(key)) {
    return key == "company_name" || key == "company_vat" || key == "company_kvk" ||
           key.starts_with("checks_");
  }
  return true;
}

namespace {

// The copy itself. Without `slices`: every table in one statement, in the
// caller's transaction, into a company whose row exists. With them: the
// source is this connection's snapshot in temp, whose rowids run in the
// order of the key, copied a batch of rows per statement with the turn given
// back between slices, into a company registered as a build (its row comes
// last); a table copied with new ids goes whole, in one slice, so no other
// writer takes an id between its mapping and its rows.
std::expected<std::vector<TableCopyCount>, TableCopyFailure> copy_tables(
    Connection& conn, std::string_view source_schema, std::string_view source_id,
    std::string_view target_id, WriteSlices* slices) {
  auto fail = [](std::string_view table, DomainError error) {
    return std::unexpected(TableCopyFailure{std::string(table), std::move(error)});
  };
  // In slices the snapshot has made the mapping, with the text ids already in it.
  if (slices == nullptr) {
    if (auto made = fresh_tenant_copy_id_map(conn); !made) return fail("", std::move(made.error()));
  }

  auto target = conn.query_one(slices != nullptr
                                   ? "SELECT 1 FROM main.company_builds WHERE id = ?1 AND kind = "
                                     "'build' AND NOT EXISTS (SELECT 1 FROM main.companies WHERE "
                                     "id = ?1)"
                                   : "SELECT 1 FROM main.companies WHERE id = ?1",
                               {std::string(target_id)});
  if (!target) return fail("", std::move(target.error()));
  if (!*target) return fail("", DomainError::not_found("Company", std::string(target_id)));
  auto covered = tenant_copy_triggers_covered(conn);
  if (!covered) return fail("", std::move(covered.error()));
  // Rows before their company exist only while the company checks are off.
  if (slices != nullptr && !*covered) {
    return fail("", DomainError::storage("a copy in slices needs the triggers off"));
  }

  const TenantCopyCacheScope cache(conn);
  std::optional<TenantCopyTriggerScope> triggers;
  if (*covered) triggers.emplace(conn);
  const bool derive = triggers && triggers->off();
  std::vector<TableCopyCount> out;
  for (const TenantTableClass& cls : kTenantCopyClasses) {
    if (cls.copy == TenantCopy::Never) continue;
    const std::string_view table = cls.table;
    auto live = tenant_copy_columns(conn, "main", table);
    if (!live) return fail(table, std::move(live.error()));
    auto source = tenant_copy_columns(conn, source_schema, table);
    if (!source) return fail(table, std::move(source.error()));
    const std::set<std::string, std::less<>> in_source(source->names.begin(),
                                                        source->names.end());
    if (std::ranges::find(live->names, "company_id") == live->names.end() ||
        !in_source.contains("company_id")) {
      out.push_back({std::string(table), 0});
      continue;
    }
    const std::string quoted_table = quote_identifier(table);
    const std::string from = fmt::format("{}.{}", source_schema, quoted_table);
    const bool new_id = cls.copy == TenantCopy::NewTextId || cls.copy == TenantCopy::NewIntegerId;

    // The new ids of the source's rows: all at once, or in slices a batch at
    // a time just before it is copied (text ids in slices came with the
    // snapshot).
    std::string map_sql;
    if (cls.copy == TenantCopy::NewIntegerId ||
        (cls.copy == TenantCopy::NewTextId && slices == nullptr)) {
      const std::string fresh = cls.copy == TenantCopy::NewTextId
                                    ? std::string(kTenantCopyUuidSql)
                                    : fmt::format(
                                          "(SELECT COALESCE(MAX(id), 0) FROM main.{}) + "
                                          "row_number() OVER (ORDER BY id)",
                                          quoted_table);
      map_sql = tenant_copy_map_sql(table, fresh, from, slices != nullptr);
      if (slices == nullptr) {
        if (auto mapped = conn.execute(map_sql, {std::string(source_id)}); !mapped) {
          return fail(table, std::move(mapped.error()));
        }
      }
    }

    std::string columns;
    std::string values;
    for (const std::string& name : live->names) {
      const TenantCopyDerived* derived =
          derive && !in_source.contains(name) ? tenant_copy_derived(table, name) : nullptr;
      if (!in_source.contains(name) && derived == nullptr) continue;
      if (!columns.empty()) {
        columns += ", ";
        values += ", ";
      }
      const std::string quoted = quote_identifier(name);
      columns += quoted;
      if (derived != nullptr) {
        values += derived->value;
      } else if (name == "company_id") {
        values += "?1";
      } else if (new_id && name == "id") {
        values += tenant_copy_mapped(table, "id");
      } else if (!cls.repoint_column.empty() && name == cls.repoint_column) {
        values += tenant_copy_mapped(cls.repoint_table, name);
      } else {
        values += "s." + quoted;
      }
    }
    std::string where = "s.company_id = ?2";
    std::vector<Value> params = {std::string(target_id), std::string(source_id)};
    if (!cls.repoint_column.empty()) {
      where += fmt::format(" AND {} IS NOT NULL",
                           tenant_copy_mapped(cls.repoint_table, cls.repoint_column));
    }
    if (cls.copy == TenantCopy::Catalogue) {
      auto keys = tenant_copy_setting_keys(conn, source_schema, source_id);
      if (!keys) return fail(table, std::move(keys.error()));
      where += " AND s.key IN (SELECT value FROM json_each(?3))";
      params.emplace_back(std::move(*keys));
    }
    // In the order of the primary key: the new company's rows then go into
    // its key (and the indexes that open with it) one after the other.
    std::string order;
    for (const std::string& name : live->primary_key) {
      if (!in_source.contains(name)) {
        order.clear();
        break;
      }
      order += order.empty() ? " ORDER BY " : ", ";
      order += "s." + quote_identifier(name);
    }
    if (slices == nullptr) {
      auto rows =
          conn.execute(fmt::format("INSERT INTO main.{} ({}) SELECT {} FROM {} s WHERE {}{}",
                                   quoted_table, columns, values, from, where, order),
                       params);
      if (!rows) return fail(table, std::move(rows.error()));
      out.push_back({std::string(table), *rows});
      continue;
    }
    auto last = conn.query_one(fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}", from));
    if (!last) return fail(table, std::move(last.error()));
    const std::int64_t end = *last ? (**last).int64(0) : 0;
    // A statement that may stop half-way (on a constraint it aborts on, or
    // a foreign key it counts) first saves every page it changes that
    // existed before it, so as to set them back; and each batch touches
    // again the pages of every index the batches before filled out of order.
    // OR FAIL, with the foreign keys off, needs no such saving: a failure
    // fails the whole slice all the same.
    const std::size_t lo_param = params.size() + 1;
    const std::string sql = fmt::format(
        "INSERT OR FAIL INTO main.{} ({}) SELECT {} FROM {} s WHERE {} AND s.rowid > ?{} AND "
        "s.rowid <= ?{} ORDER BY s.rowid",
        quoted_table, columns, values, from, where, lo_param, lo_param + 1);
    params.emplace_back(std::int64_t{0});
    params.emplace_back(std::int64_t{0});
    std::int64_t rows_copied = 0;
    std::int64_t batch = 1000;
    for (std::int64_t lo = 0; lo < end;) {
      const std::int64_t hi = std::min(end, lo + batch);
      params[lo_param - 1] = lo;
      params[lo_param] = hi;
      const auto start = std::chrono::steady_clock::now();
      if (!map_sql.empty()) {
        if (auto mapped = conn.execute(map_sql, {std::string(source_id), lo, hi}); !mapped) {
          return fail(table, std::move(mapped.error()));
        }
      }
      auto rows = conn.execute(sql, params);
      if (!rows) return fail(table, std::move(rows.error()));
      rows_copied += *rows;
      lo = hi;
      batch = next_slice_batch(batch, std::chrono::steady_clock::now() - start);
      if (auto yielded = slices->yield(); !yielded) return fail(table, yielded.error());
    }
    out.push_back({std::string(table), rows_copied});
  }
  // In slices the snapshot drops the mapping once the slices have ended.
  if (slices == nullptr) {
    if (auto cleared = conn.execute(fmt::format("DELETE FROM {}", kTenantCopyIdMap)); !cleared) {
      return fail("", std::move(cleared.error()));
    }
  }
  return out;
}

// The source company's rows of every copied table, read in one snapshot into
// temp tables of the same names on this connection, each in the order of its
// key. Reading takes no write turn, and the temp tables are this
// connection's own; they are dropped again when this scope ends.
class TenantCopySnapshot {
 public:
  explicit TenantCopySnapshot(Connection& conn) : conn_(conn) {}
  ~TenantCopySnapshot() {
    conn_.set_temp_writes_only(true);
    // Secure deletion would read, journal and zero every page of the
    // snapshot as it is freed: a tenth of a second for a large company.
    // These pages are in this connection's own temporary file, which goes
    // when the connection closes, and hold rows the database holds itself.
    std::int64_t secure_delete = 0;
    if (auto mode = conn_.query_one("PRAGMA temp.secure_delete"); mode && *mode) {
      secure_delete = (**mode).int64(0);
    }
    if (secure_delete != 0) (void)conn_.execute("PRAGMA temp.secure_delete = OFF");
    for (const std::string& table : made_) {
      (void)conn_.execute(fmt::format("DROP TABLE IF EXISTS temp.{}", quote_identifier(table)));
    }
    if (secure_delete != 0) {
      (void)conn_.execute(secure_delete == 2 ? std::string("PRAGMA temp.secure_delete = FAST")
                                             : "PRAGMA temp.secure_delete = ON");
    }
    (void)conn_.execute(fmt::format("PRAGMA temp.cache_size = {}", previous_cache_));
    conn_.set_temp_writes_only(false);
  }
  TenantCopySnapshot(const TenantCopySnapshot&) = delete;
  TenantCopySnapshot& operator=(const TenantCopySnapshot&) = delete;

  std::expected<void, TableCopyFailure> take(std::string_view source_schema,
                                             std::string_view source_id) {
    auto fail = [](std::string_view table, DomainError error) {
      return std::unexpected(TableCopyFailure{std::string(table), std::move(error)});
    };
    if (auto size = conn_.query_one("PRAGMA temp.cache_size"); size && *size) {
      previous_cache_ = (**size).int64(0);
    }
    conn_.set_temp_writes_only(true);
    struct Reset {
      Connection& c;
      ~Reset() { c.set_temp_writes_only(false); }
    } reset{conn_};
    (void)conn_.execute("PRAGMA temp.cache_size = -262144");
    auto tx = Tx::begin(conn_);
    if (!tx) return fail("", std::move(tx.error()));
    // A long write of the source shows part of itself until it ends.
    if (auto quiet = refuse_while_long_write(conn_, source_id, source_schema); !quiet) {
      return fail("", std::move(quiet.error()));
    }
    made_.emplace_back(kTenantCopyIdMap.substr(5));
    if (auto map = fresh_tenant_copy_id_map(conn_); !map) return fail("", std::move(map.error()));
    for (const TenantTableClass& cls : kTenantCopyClasses) {
      if (cls.copy == TenantCopy::Never) continue;
      auto source = tenant_copy_columns(conn_, source_schema, cls.table);
      if (!source) return fail(cls.table, std::move(source.error()));
      if (std::ranges::find(source->names, "company_id") == source->names.end()) continue;
      const std::string quoted = quote_identifier(cls.table);
      std::string select =
          fmt::format("SELECT s.* FROM {}.{} s WHERE s.company_id = ?1", source_schema, quoted);
      if (cls.copy == TenantCopy::NewTextId) {
        // The new ids now, without the write turn, and the rows in their
        // order: the slices then insert into the key's index one run after
        // the other, where random ids in turn would rewrite nearly every
        // page of it in every slice.
        if (auto mapped = conn_.execute(
                tenant_copy_map_sql(cls.table, kTenantCopyUuidSql,
                                    fmt::format("{}.{}", source_schema, quoted), false),
                {std::string(source_id)});
            !mapped) {
          return fail(cls.table, std::move(mapped.error()));
        }
        select = fmt::format(
            "SELECT s.* FROM {}.{} s JOIN {} m ON m.tbl = '{}' AND m.old_id = s.id WHERE "
            "s.company_id = ?1 ORDER BY m.new_id",
            source_schema, quoted, kTenantCopyIdMap, cls.table);
      } else {
        std::string order;
        for (const std::string& name : source->primary_key) {
          order += order.empty() ? " ORDER BY " : ", ";
          order += "s." + quote_identifier(name);
        }
        select += order;
      }
      made_.emplace_back(cls.table);
      if (auto made = conn_.execute(fmt::format("CREATE TEMP TABLE {} AS {}", quoted, select),
                                    {std::string(source_id)});
          !made) {
        return fail(cls.table, std::move(made.error()));
      }
    }
    if (auto done = tx->commit(); !done) return fail("", std::move(done.error()));
    return {};
  }

 private:
  Connection& conn_;
  std::vector<std::string> made_;
  std::int64_t previous_cache_ = -2000;
};

}  // namespace

std::expected<std::vector<TableCopyCount>, TableCopyFailure> copy_company_tables(
    Connection& conn, std::string_view source_schema, std::string_view source_id,
    std::string_view target_id) {
  if (auto quiet = refuse_while_long_write(conn, source_id, source_schema); !quiet) {
    return std::unexpected(TableCopyFailure{"", std::move(quiet.error())});
  }
  return copy_tables(conn, source_schema, source_id, target_id, nullptr);
}

std::expected<std::vector<TableCopyCount>, TableCopyFailure> copy_company_tables_in_slices(
    Connection& conn, std::string_view source_schema, std::string_view source_id,
    std::string_view target_id) {
  // The snapshot reads the source along its key's index and looks each row
  // up in the table: with the default cache the pages of both are thrown out
  // and read back from the file.
  const TenantCopyCacheScope cache(conn);
  TenantCopySnapshot snapshot(conn);
  if (auto taken = snapshot.take(source_schema, source_id); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  auto keys_covered = tenant_copy_foreign_keys_covered(conn);
  if (!keys_covered) return std::unexpected(TableCopyFailure{"", std::move(keys_covered.error())});
  // Before the slices: it comes back after the open one is rolled back.
  std::optional<TenantCopyForeignKeyScope> keys_off;
  if (*keys_covered) keys_off.emplace(conn);
  auto slices = WriteSlices::begin(conn);
  if (!slices) return std::unexpected(TableCopyFailure{"", std::move(slices.error())});
  auto copied = copy_tables(conn, "temp", source_id, target_id, &*slices);
  if (!copied) return copied;
  if (auto done = slices->finish(); !done) {
    return std::unexpected(TableCopyFailure{"", std::move(done.error())});
  }
  return copied;
}

}  // namespace tallvane::storage
