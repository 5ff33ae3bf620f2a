#include "storage/tenant_copy.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/json.hpp"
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

Result<std::vector<std::string>> tenant_copy_columns(Connection& conn, std::string_view schema,
                                                     std::string_view table) {
  auto rows = conn.query(fmt::format("PRAGMA {}.table_info({})", schema, quote_identifier(table)));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> names;
  for (const Row& row : *rows) names.push_back(row.str("name"));
  return names;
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

}  // namespace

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

std::expected<std::vector<TableCopyCount>, TableCopyFailure> copy_company_tables(
    Connection& conn, std::string_view source_schema, std::string_view source_id,
    std::string_view target_id) {
  auto fail = [](std::string_view table, DomainError error) {
    return std::unexpected(TableCopyFailure{std::string(table), std::move(error)});
  };
  if (auto made = conn.execute(fmt::format(
          "CREATE TEMP TABLE IF NOT EXISTS {} (tbl TEXT NOT NULL, old_id NOT NULL, new_id NOT "
          "NULL, PRIMARY KEY (tbl, old_id))",
          kTenantCopyIdMap.substr(5)));
      !made) {
    return fail("", std::move(made.error()));
  }
  if (auto cleared = conn.execute(fmt::format("DELETE FROM {}", kTenantCopyIdMap)); !cleared) {
    return fail("", std::move(cleared.error()));
  }

  const TenantCopyCacheScope cache(conn);
  std::vector<TableCopyCount> out;
  for (const TenantTableClass& cls : kTenantCopyClasses) {
    if (cls.copy == TenantCopy::Never) continue;
    const std::string_view table = cls.table;
    auto live = tenant_copy_columns(conn, "main", table);
    if (!live) return fail(table, std::move(live.error()));
    auto source = tenant_copy_columns(conn, source_schema, table);
    if (!source) return fail(table, std::move(source.error()));
    const std::set<std::string, std::less<>> in_source(source->begin(), source->end());
    if (std::ranges::find(*live, "company_id") == live->end() ||
        !in_source.contains("company_id")) {
      out.push_back({std::string(table), 0});
      continue;
    }
    const std::string quoted_table = quote_identifier(table);
    const std::string from = fmt::format("{}.{}", source_schema, quoted_table);
    const bool new_id = cls.copy == TenantCopy::NewTextId || cls.copy == TenantCopy::NewIntegerId;

    if (new_id) {
      const std::string fresh = cls.copy == TenantCopy::NewTextId
                                    ? std::string(kTenantCopyUuidSql)
                                    : fmt::format(
                                          "(SELECT COALESCE(MAX(id), 0) FROM main.{}) + "
                                          "row_number() OVER (ORDER BY id)",
                                          quoted_table);
      if (auto mapped = conn.execute(
              fmt::format("INSERT INTO {} (tbl, old_id, new_id) SELECT '{}', id, {} FROM {} "
                          "WHERE company_id = ?1",
                          kTenantCopyIdMap, table, fresh, from),
              {std::string(source_id)});
          !mapped) {
        return fail(table, std::move(mapped.error()));
      }
    }

    std::string columns;
    std::string values;
    for (const std::string& name : *live) {
      if (!in_source.contains(name)) continue;
      if (!columns.empty()) {
        columns += ", ";
        values += ", ";
      }
      const std::string quoted = quote_identifier(name);
      columns += quoted;
      if (name == "company_id") {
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
    auto rows = conn.execute(fmt::format("INSERT INTO main.{} ({}) SELECT {} FROM {} s WHERE {}",
                                         quoted_table, columns, values, from, where),
                             params);
    if (!rows) return fail(table, std::move(rows.error()));
    out.push_back({std::string(table), *rows});
  }
  if (auto cleared = conn.execute(fmt::format("DELETE FROM {}", kTenantCopyIdMap)); !cleared) {
    return fail("", std::move(cleared.error()));
  }
  return out;
}

}  // namespace tallvane::storage
