/*
 * Reads and creates company rows and seeds the installation's first administrator. A new company
 * is built in one write unit: existence check, row, periods, groups, then optionally its
 * administrator. Start-up takes another path: ensure_first_admin settles single-user mode and the
 * password, hashes it, and hands the hash to ensure_admin_user, which writes only while `users` is
 * empty. Both paths end in make_company_admin, which needs the company's built-in groups to be
 * there already. Failures come back as errors, and each writing unit commits as its last step.
 */
#include "storage/companies.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/logging.hpp"
#include "core/password.hpp"
#include "core/uuid.hpp"
#include "storage/long_write.hpp"
#include "storage/periods_repo.hpp"
#include "storage/seed_permissions.hpp"
#include "storage/settings.hpp"
#include "storage/write_scope.hpp"
#include "storage/users.hpp"

namespace tallvane::storage {

Result<bool> has_company(Connection& conn, std::string_view company_id) {
  auto row = conn.query_one("SELECT 1 FROM companies WHERE id = ?1", {std::string(company_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  // Two layers: the Result carries a failed query, the optional inside it a missing row. False
  // therefore means the query ran and found nothing.
  return row->has_value();
}

Result<std::vector<std::string>> list_company_ids(Connection& conn) {
  auto rows = conn.query("SELECT id FROM companies");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const Row& row : *rows) ids.push_back(row.str(0));
  return ids;
}

Result<std::optional<std::string>> company_name(Connection& conn, std::string_view company_id) {
  auto row = conn.query_one("SELECT name FROM companies WHERE id = ?1", {std::string(company_id)});
  if (!row) return std::unexpected(std::move(row.error()));
  // An unknown id is a success holding an empty optional, so callers can tell it from a failed
  // read.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*row)->str(0));
}

Result<std::string> company_name_or_id(Connection& conn, std::string_view company_id) {
  auto name = company_name(conn, company_id);
  if (!name) return std::unexpected(std::move(name.error()));
  // Only a missing row falls back to the id; a company stored with an empty name yields that empty
  // name.
  return name->value_or(std::string(company_id));
}

Result<std::int64_t> ensure_company(Connection& conn, std::string_view company_id,
                                    std::string_view name) {
  return conn.execute("INSERT OR IGNORE INTO companies (id, name) VALUES (?1, ?2)",
                      {std::string(company_id), std::string(name)});
}

Result<void> make_company_admin(Connection& conn, std::string_view company_id,
                                std::string_view user_id) {
  auto linked =
      conn.execute("INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, ?2)",
                   {std::string(user_id), std::string(company_id)});
  if (!linked) return fail(linked.error());
  // The group is looked up by company, name and is_system, so a group users made themselves and
  // called 'Admin' does not count. The SELECT yields no row when the group is absent, and the
  // insert then succeeds with zero rows, which is why the count is examined next.
  auto member = conn.execute(
      R"(INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id)
         SELECT ?2, ?1, id FROM groups WHERE company_id = ?2 AND name = 'Admin' AND is_system = 1)",
      {std::string(user_id), std::string(company_id)});
  if (!member) return fail(member.error());
  if (*member > 0) return {};
  // Zero rows also when the user already was a member.
  auto already = conn.query_one(
      R"(SELECT 1 FROM user_groups ug JOIN groups g ON g.id = ug.group_id
          WHERE ug.company_id = ?2 AND ug.user_id = ?1 AND g.company_id = ?2
            AND g.name = 'Admin' AND g.is_system = 1)",
      {std::string(user_id), std::string(company_id)});
  if (!already) return fail(already.error());
  if (*already) return {};
  // The user_companies link may have been inserted by now; undoing it is left to the caller's
  // transaction, which must not commit after this error.
  return fail(DomainError::internal(
      fmt::format("company '{}' has no built-in group 'Admin'; the administrator would have "
                  "no rights",
                  company_id)));
}

Result<void> create_company_ready_for_use(Connection& conn, std::string_view company_id,
                                          std::string_view name, std::int32_t fiscal_year,
                                          const std::optional<std::string>& creator) {
  auto scope = WriteScope::begin(conn);
  if (!scope) return fail(scope.error());
  auto existing = has_company(conn, company_id);
  if (!existing) return fail(existing.error());
  // Needed because ensure_company passes silently over an existing row: without this check the
  // steps below would add periods, groups and an administrator to a company already in use.
  if (*existing) return fail(DomainError::validation("error.company.exists"));
  if (auto r = ensure_company(conn, company_id, name); !r) return fail(r.error());
  if (auto r = ensure_fiscal_periods(conn, company_id, fiscal_year); !r) return fail(r.error());
  // Must come before make_company_admin, which fails when the company has no built-in 'Admin'
  // group.
  if (auto r = seed_company_groups(conn, company_id); !r) return fail(r.error());
  if (creator) {
    if (auto r = make_company_admin(conn, company_id, *creator); !r) return fail(r.error());
  }
  return scope->commit();
}

Result<bool> ensure_admin_user(Connection& conn, std::string_view username,
                               std::string_view password_hash) {
  // One transaction: an administrator is created whole — with company and
  // group — or not at all, so a failed start leaves `users` empty and the
  // next start tries again.
  auto tx = Tx::begin(conn, Tx::Mode::Immediate);
  if (!tx) return fail(tx.error());

  // Counted under the write lock that Immediate takes at once, so two processes starting together
  // cannot both see zero users and each create an administrator.
  auto count = conn.query_one("SELECT COUNT(*) FROM users");
  if (!count) return fail(count.error());
  if (count->has_value() && (*count)->int64(0) > 0) return false;
  // A start's seed, also beside a registered long write of `default`: no
  // long write keeps users or their groups.
  if (auto passed = pass_long_write_guards(conn); !passed) return fail(passed.error());

  const std::string user_id = core::new_uuid_v4();
  if (auto inserted = insert_user(conn, NewUser{user_id, std::string(username),
                                                std::string(password_hash), "Administrator",
                                                std::nullopt, "Admin"});
      !inserted) {
    return fail(inserted.error());
  }

  // Relies on the default company and its built-in groups having been seeded earlier in start-up.
  if (auto admin = make_company_admin(conn, kDefaultCompany, user_id); !admin) {
    return fail(admin.error());
  }
  // Ended before the commit, so a failure here still leaves the new account uncommitted.
  if (auto ended = end_long_write_guard_pass(conn); !ended) return fail(ended.error());

  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return true;
}

namespace {

// Single-user mode signs every caller in as an administrator without a
// password; that is acceptable only when nobody else can reach the server.
bool single_user_in_effect(bool requested, bool loopback_bind) {
  if (requested && !loopback_bind) {
    core::log::get("tallvane")
        .warn(
            "Single-user mode (TALLVANE_SINGLE_USER) is ignored: the server is not bound to a "
            "loopback address, so sign-in stays required");
  }
  return requested && loopback_bind;
}

}  // namespace

Result<FirstAdminOutcome> ensure_first_admin(Connection& conn, const FirstAdminOptions& opts) {
  auto& log = core::log::get("tallvane");
  FirstAdminOutcome out;
  out.single_user = single_user_in_effect(opts.single_user_requested, opts.loopback_bind);

  // An empty ADMIN_PASSWORD is treated as unset: with "" and single-user mode in effect, the
  // account gets a random password, not an empty one.
  const bool given = opts.admin_password.has_value() && !opts.admin_password->empty();
  if (!given && !out.single_user) {
    log.info("Database initialized at {}", opts.database_url);
    // This count only picks a log hint; if it fails, the hint is skipped and start-up goes on.
    auto count = conn.query_one("SELECT COUNT(*) FROM users");
    if (count && count->has_value() && (*count)->int64(0) == 0) {
      if (opts.loopback_bind) {
        log.info(
            "Geen ADMIN_PASSWORD gezet en geen users — de first-run setup-wizard verschijnt bij "
            "het openen van de loginpagina");
      } else {
        // The wizard is refused off loopback: say how to get an administrator.
        log.warn("No ADMIN_PASSWORD and no users. {}", kSetupOnlyFromLoopback);
      }
    }
    return out;
  }

  // The kiosk account's password is known to nobody: single-user mode signs
  // in without it. It lives only in this buffer, wiped after hashing.
  std::string kiosk_password = given ? std::string() : core::new_uuid_v4();
  // Hashing is deliberately slow, so it runs before ensure_admin_user opens its write transaction.
  // The cost is paid even when users exist and the hash goes unused.
  auto hash = core::hash_password(given ? *opts.admin_password : kiosk_password);
  // Wiped before the result is checked, so the failure path clears it too. OPENSSL_cleanse is not
  // optimized away as a plain memset may be.
  OPENSSL_cleanse(kiosk_password.data(), kiosk_password.size());
  if (!hash) {
    return fail(DomainError::internal("Failed to hash admin password", {hash.error()}));
  }

  // With any user present this changes nothing: restarting with a different ADMIN_PASSWORD does
  // not reset an existing password.
  auto created = ensure_admin_user(conn, "admin", *hash);
  if (!created) {
    return fail(DomainError::internal("Failed to create admin user", {created.error().display()}));
  }
  out.admin_created = *created;
  log.info("Database initialized at {}", opts.database_url);
  if (out.admin_created) {
    if (given) {
      log.info("Admin account aangemaakt met het opgegeven wachtwoord");
    } else {
      log.info("Single-user kiosk: lokale admin aangemaakt (willekeurig wachtwoord)");
    }
  }
  return out;
}

}  // namespace tallvane::storage
