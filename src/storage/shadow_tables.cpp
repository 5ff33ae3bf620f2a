#include "storage/shadow_tables.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "core/logging.hpp"
#include "storage/long_write.hpp"
#include "storage/sql_identifier.hpp"

namespace tallvane::storage {

namespace {

bool in_temp(const char* schema) { return schema != nullptr && std::strcmp(schema, "temp") == 0; }

// Every statement that changes a table or a schema must name TEMP.
int only_temp_writes(void*, int action, const char* first, const char*, const char* schema,
                     const char*) {
  switch (action) {
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
      return in_temp(schema) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_ALTER_TABLE:
      return in_temp(first) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return SQLITE_DENY;
    default:
      return SQLITE_OK;
  }
}

// The schema's own text of a table, index or trigger, made to create the
// same thing in TEMP. SQLite keeps that text from "CREATE <kind> " on, with
// the name unqualified, so the kind alone says where TEMP goes.
std::optional<std::string> in_temp_schema(std::string_view sql) {
  struct Form {
    std::string_view head;
    std::string_view temp_head;
  };
  static constexpr Form kForms[] = {
      {"CREATE TABLE ", "CREATE TEMP TABLE "},
      {"CREATE INDEX ", "CREATE INDEX temp."},
      {"CREATE UNIQUE INDEX ", "CREATE UNIQUE INDEX temp."},
      {"CREATE TRIGGER ", "CREATE TEMP TRIGGER "},
  };
  for (const Form& form : kForms) {
    if (sql.starts_with(form.head)) {
      return std::string(form.temp_head) + std::string(sql.substr(form.head.size()));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<ShadowTables> ShadowTables::begin(Connection& conn, std::span<const std::string_view> tables,
                                         std::optional<std::string_view> company_id) {
  ShadowTables shadow(conn);
  conn.set_temp_writes_only(true);
  auto tx = Tx::begin(conn);
  if (!tx) return fail(std::move(tx.error()));
  shadow.snapshot_.emplace(std::move(*tx));
  for (const std::string_view table : tables) {
    // The table first, filled before its indexes and triggers are made.
    auto parts = conn.query(
        "SELECT type, sql, name FROM main.sqlite_schema WHERE tbl_name = ?1 AND sql IS NOT NULL "
        "ORDER BY type <> 'table', rowid",
        {std::string(table)});
    if (!parts) return fail(std::move(parts.error()));
    if (parts->empty() || parts->front().str(0) != "table") {
      return fail(DomainError::storage(fmt::format("no table {} to copy", table)));
    }
    const std::string quoted = quote_identifier(table);
    for (const Row& part : *parts) {
      // The copies are private: no long write of the company is theirs to guard.
      if (part.str(0) == "trigger" && is_long_write_guard_trigger(part.str(2))) continue;
      const std::string sql = part.str(1);
      const std::optional<std::string> made = in_temp_schema(sql);
      if (!made) {
        return fail(DomainError::storage(fmt::format("cannot copy {} of {}", part.str(0), table)));
      }
      if (auto ok = conn.execute(*made); !ok) return fail(std::move(ok.error()));
      if (part.str(0) != "table") continue;
      shadow.made_.emplace_back(table);
      auto has_company = conn.query_one(
          "SELECT 1 FROM pragma_table_info(?1, 'main') WHERE name = 'company_id'",
          {std::string(table)});
      if (!has_company) return fail(std::move(has_company.error()));
      const bool by_company = company_id.has_value() && has_company->has_value();
      auto filled = conn.execute(
          fmt::format("INSERT INTO temp.{0} SELECT * FROM main.{0}{1}", quoted,
                      by_company ? " WHERE company_id = ?1" : ""),
          by_company ? std::vector<Value>{std::string(*company_id)} : std::vector<Value>{});
      if (!filled) return fail(std::move(filled.error()));
    }
  }
  conn.set_statement_check(only_temp_writes);
  return shadow;
}

ShadowTables::ShadowTables(ShadowTables&& o) noexcept
    : conn_(o.conn_),
      snapshot_(std::move(o.snapshot_)),
      made_(std::move(o.made_)),
      active_(o.active_) {
  o.active_ = false;
  o.snapshot_.reset();
}

ShadowTables::~ShadowTables() { end(); }

void ShadowTables::end() {
  if (!active_) return;
  active_ = false;
  conn_->set_statement_check(nullptr);
  // The copies were made in the snapshot's transaction: its rollback takes
  // them along; what may still stand is dropped, the last made first.
  snapshot_.reset();
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (auto dropped = conn_->execute(fmt::format("DROP TABLE IF EXISTS temp.{}",
                                                  quote_identifier(*it)));
        !dropped) {
      core::log::get("tallvane::storage")
          .warn("dropping the copy of {} failed: {}", *it, dropped.error().message);
    }
  }
  conn_->set_temp_writes_only(false);
}

}  // namespace tallvane::storage
