// The long write's guard: the triggers that refuse every other write of a
// registered write's company (and of the installation's tables), made as
// this version writes them at every start; the start's own pass through
// them; and the refusals of a copy or an export while a write is registered.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/company_build.hpp"
#include "storage/long_write.hpp"
#include "storage/sql_identifier.hpp"

namespace tallvane::storage {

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
    return fmt::format("EXISTS (SELECT 1 FROM long_writes WHERE company IN ({}) AND writing = 0)",
                       companies);
  };
  std::vector<LongWriteGuardTrigger> out;
  const auto add = [&](std::string_view table, std::string_view op, std::string_view when,
                       const std::string& condition) {
    std::string name = fmt::format("trg_{}_long_write_guard_{}", table, op);
    std::string sql =
        fmt::format("CREATE TRIGGER {} {} ON {} WHEN {} BEGIN {}; END", quote_identifier(name),
                    when, quote_identifier(table), condition, refusal);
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
  auto existing =
      conn.query("SELECT name, COALESCE(sql, '') FROM main.sqlite_master WHERE type = 'trigger'");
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
  auto has_table = conn.query_one(fmt::format(
      "SELECT 1 FROM {}.sqlite_master WHERE type = 'table' AND name = 'long_writes'", quoted));
  if (!has_table) return std::unexpected(std::move(has_table.error()));
  if (!*has_table) return {};
  // An older backup's registrations have no mark of a stop.
  auto marks_stops =
      conn.query_one("SELECT 1 FROM pragma_table_info('long_writes', ?1) WHERE name = 'stopped'",
                     {std::string(schema)});
  if (!marks_stops) return std::unexpected(std::move(marks_stops.error()));
  auto running = conn.query_one(
      fmt::format("SELECT kind, started_at, {} FROM {}.long_writes WHERE company = ?1",
                  *marks_stops ? "COALESCE(stopped, '')" : "''", quoted),
      {std::string(company)});
  if (!running) return std::unexpected(std::move(running.error()));
  if (*running) {
    return std::unexpected(DomainError::long_write_running(std::string(company), (*running)->str(0),
                                                           (*running)->str(1), (*running)->str(2)));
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

}  // namespace tallvane::storage
