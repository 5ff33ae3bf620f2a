#include "storage/integrity.hpp"

#include <set>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "storage/db.hpp"

namespace tallvane::storage {

namespace {

core::log::Logger& integrity_log() {
  static core::log::Logger& logger = core::log::get("tallvane::storage");
  return logger;
}

std::set<std::string> company_trigger_names(Connection& conn) {
  std::set<std::string> names;
  auto rows = conn.query(
      "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%_company_fk'");
  if (!rows) return names;  // every listed table is then reported
  for (const Row& row : *rows) names.insert(row.str(0));
  return names;
}

void warn_missing_triggers(const std::set<std::string>& names) {
  for (const std::string_view table : TENANT_TABLES) {
    if (names.contains(company_trigger_name(table))) continue;
    integrity_log().warn(
        "TENANT_TABLES integriteit: tabel '{}' heeft geen BEFORE INSERT-trigger. Voeg 'em toe "
        "in een nieuwe migratie of haal 'm uit TENANT_TABLES.",
        table);
  }
}

// A failing count (a missing table, an unusable connection) counts 0.
std::int64_t count_or_zero(Connection* conn, const std::string& sql) {
  if (conn == nullptr) return 0;
  auto row = conn->query_one(sql);
  if (!row || !row->has_value()) return 0;
  return (*row)->int64(0);
}

// Whether a full (not partial) index of `table` begins with company_id.
bool has_company_index(Connection* conn, std::string_view table) {
  if (conn == nullptr) return false;
  auto row = conn->query_one(
      "SELECT 1 FROM pragma_index_list(?1) AS l, pragma_index_info(l.name) AS i "
      "WHERE l.partial = 0 AND i.seqno = 0 AND i.name = 'company_id' LIMIT 1",
      {std::string(table)});
  return row && row->has_value();
}

// The orphan count of one table. With an index that begins with company_id
// the distinct companies are stepped through in that index and only the rows
// of unknown ones are counted, so a large ledger is not read row by row at
// every start; the answer is that of the plain NOT IN count.
// Table names come only from TENANT_TABLES.
std::string orphan_count_sql(Connection* conn, std::string_view table) {
  if (!has_company_index(conn, table)) {
    return fmt::format("SELECT COUNT(*) FROM {} WHERE company_id NOT IN (SELECT id FROM companies)",
                       table);
  }
  return fmt::format(
      R"(WITH RECURSIVE c(id) AS (
           SELECT (SELECT MIN(company_id) FROM {0})
           UNION ALL
           SELECT (SELECT MIN(company_id) FROM {0} WHERE company_id > c.id)
             FROM c WHERE c.id IS NOT NULL
         )
         SELECT COUNT(*) FROM {0}
          WHERE company_id IN (SELECT id FROM c WHERE id IS NOT NULL
                                 AND id NOT IN (SELECT id FROM companies)))",
      table);
}

std::uint64_t scan_orphans(Connection* conn) {
  std::uint64_t total = 0;
  for (const std::string_view table : TENANT_TABLES) {
    const std::int64_t n = count_or_zero(conn, orphan_count_sql(conn, table));
    if (n > 0) {
      integrity_log().warn(
          "company_id integrity: {} orphan rows in table '{}' (company_id not in companies)", n,
          table);
      total += static_cast<std::uint64_t>(n);
    }
  }
  const std::int64_t audit = count_or_zero(
      conn,
      "SELECT COUNT(*) FROM audit_log WHERE company_id IS NOT NULL AND company_id NOT IN "
      "(SELECT id FROM companies)");
  if (audit > 0) {
    integrity_log().warn("company_id integrity: {} orphan rows in audit_log", audit);
    total += static_cast<std::uint64_t>(audit);
  }
  return total;
}

}  // namespace

std::string company_trigger_name(std::string_view table) {
  return fmt::format("trg_{}_company_fk", table);
}

void verify_tenant_triggers(Connection& conn) {
  warn_missing_triggers(company_trigger_names(conn));
}

void verify_tenant_triggers(Pool& pool) {
  auto conn = pool.acquire();
  warn_missing_triggers(conn ? company_trigger_names(**conn) : std::set<std::string>{});
}

std::uint64_t check_company_integrity(Connection& conn) { return scan_orphans(&conn); }

std::uint64_t check_company_integrity(Pool& pool) {
  auto conn = pool.acquire();
  return scan_orphans(conn ? conn->get() : nullptr);
}

}  // namespace tallvane::storage
