/*
 * Writes the permission catalogue, then gives each company in the database its built-in groups
 * with exactly the default permission sets. At start-up seed_permissions goes through
 * seed_groups_at_start, which opens a transaction, passes the long-write guards and calls
 * seed_company_groups inside it. An existing group keeps its id; its permission rows are what gets
 * replaced.
 */
#include "storage/seed_permissions.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "storage/long_write.hpp"
#include "storage/permission_catalogue.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::storage {

namespace {

Result<void> write_catalogue(Connection& conn) {
  auto tx = Tx::begin(conn, Tx::Mode::Immediate);
  if (!tx) return fail(tx.error());
  for (const auto& p : ALL_PERMISSIONS) {
    // A key that has left ALL_PERMISSIONS keeps its old row, since the loop replaces only the keys
    // it writes.
    auto r = conn.execute(
        "INSERT OR REPLACE INTO permissions (key, namespace, description) VALUES (?1, ?2, ?3)",
        {std::string(p.key), std::string(p.namespace_), std::string(p.description)});
    if (!r) return fail(r.error());
  }
  return tx->commit();
}

// Finds the group by name (creating it when missing) and replaces its
// permission set with the default one. REQUIRES: inside a transaction.
Result<void> seed_group(Connection& conn, const std::string& company_id,
                        const BuiltinGroup& group) {
  const std::string name(group.name);
  auto found = conn.query_one("SELECT id FROM groups WHERE company_id = ?1 AND name = ?2",
                              {company_id, name});
  if (!found) return fail(found.error());

  std::string group_id;
  // `found` has two layers: the Result tells whether the query ran, the optional inside it whether
  // the group exists. A group that exists keeps its stored description.
  if (found->has_value()) {
    group_id = (*found)->str(0);
  } else {
    // "grp_" and the 32 hex digits of a fresh UUID: 36 characters.
    group_id = "grp_" + core::new_uuid_v4_simple();
    auto ins = conn.execute(
        "INSERT INTO groups (id, company_id, name, description, is_system) "
        "VALUES (?1, ?2, ?3, ?4, 1)",
        {group_id, company_id, name, std::string(group.description)});
    if (!ins) return fail(ins.error());
  }

  // Deleting first makes the set exact: a group holding a, b and x whose defaults are a, b and c
  // ends with a, b and c. Without it x would survive.
  auto del = conn.execute("DELETE FROM group_permissions WHERE company_id = ?1 AND group_id = ?2",
                          {company_id, group_id});
  if (!del) return fail(del.error());
  for (std::string_view key : default_group_permissions(group.name)) {
    auto ins = conn.execute(
        "INSERT INTO group_permissions (company_id, group_id, permission_key) VALUES (?1, ?2, ?3)",
        {company_id, group_id, std::string(key)});
    if (!ins) return fail(ins.error());
  }
  return {};
}

}  // namespace

Result<void> seed_company_groups(Connection& conn, std::string_view company_id) {
  auto scope = WriteScope::begin(conn);
  if (!scope) return fail(scope.error());
  const std::string company(company_id);
  for (const auto& group : BUILTIN_GROUPS) {
    if (auto r = seed_group(conn, company, group); !r) return r;
  }
  return scope->commit();
}

namespace {

// Also a company whose long write is registered: no long write keeps
// groups or their permissions, so the start seeds them past its guard.
Result<void> seed_groups_at_start(Connection& conn, std::string_view company_id) {
  auto tx = Tx::begin(conn, Tx::Mode::Immediate);
  if (!tx) return fail(tx.error());
  if (auto passed = pass_long_write_guards(conn); !passed) return fail(passed.error());
  // This runs in a savepoint of `tx`, so its own commit makes nothing permanent; the commit below
  // does, once the guard pass has ended.
  if (auto r = seed_company_groups(conn, company_id); !r) return r;
  if (auto ended = end_long_write_guard_pass(conn); !ended) return fail(ended.error());
  return tx->commit();
}

}  // namespace

Result<void> seed_permissions(Connection& conn) {
  auto& log = core::log::get("tallvane");
  // When the catalogue cannot be written, no company is tried.
  if (auto r = write_catalogue(conn); !r) {
    log.error("Seeding the permission catalogue failed: {}", r.error().display());
    return r;
  }

  auto companies = conn.query("SELECT id FROM companies ORDER BY id");
  if (!companies) {
    log.error("Seeding the built-in groups failed: cannot list the companies: {}",
              companies.error().display());
    return fail(companies.error());
  }

  std::optional<DomainError> first_error;
  for (const auto& row : *companies) {
    const std::string company_id = row.str(0);
    if (auto r = seed_groups_at_start(conn, company_id); !r) {
      log.error("Seeding the built-in groups of company '{}' failed: {}", company_id,
                r.error().display());
      // Later errors are logged but not returned: if companies B and D out of A to E fail, A, C
      // and E stay committed and the caller gets B's error.
      if (!first_error) first_error = r.error();
    }
  }
  if (first_error) return fail(*std::move(first_error));
  return {};
}

}  // namespace tallvane::storage
