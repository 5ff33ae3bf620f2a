/*
 * Runs the start-up seeding steps one after another on a single connection and sorts their
 * failures into those that end the start and those that are only logged. The steps go through the
 * `seeded` lambda, which repeats a step while the database is locked; the three middle ones then
 * pass their result through optional_seed. The companies come first because the settings and
 * permission steps read the `companies` table.
 */
#include "storage/seed.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "storage/lock_wait.hpp"
#include "storage/settings.hpp"

namespace tallvane::storage {

namespace {

Result<void> ensure_fixed_company(Connection& conn, std::string_view id, std::string_view name,
                                  std::string_view fatal_text) {
  auto r = ensure_company(conn, id, name);
  // The start-up text becomes the message and the storage error's own text moves into the causes.
  if (!r) return fail(DomainError::internal(std::string(fatal_text), {r.error().display()}));
  return {};
}

// Runs `step` (one whole-or-nothing write) again while another connection
// holds the write lock, until `lock_wait` has passed; says once what it
// waits for.
template <typename Step>
auto seed_when_unlocked(Connection& conn, std::string_view what,
                        std::chrono::milliseconds lock_wait, Step step) -> decltype(step()) {
  return run_when_unlocked(
      conn, lock_wait,
      [&] {
        // duration<double> turns whole milliseconds into fractional seconds: 2500 ms is logged as
        // 2.5 s.
        core::log::get("tallvane").warn(
            "Waiting for the database's write lock to seed {} (another connection holds it); up "
            "to {:.1f} s",
            what, std::chrono::duration<double>(lock_wait).count());
      },
      step);
}

// A step the start can do without (the next start retries it) is logged;
// one that stayed locked out ends the start.
Result<void> optional_seed(std::string_view step, const Result<void>& r) {
  if (r) return {};
  if (met_a_lock(r.error())) {
    return fail(DomainError::internal(fmt::format("Failed to seed {}", step),
                                      {r.error().display()}));
  }
  // Reached for errors other than a lock; the error ends here and comes back as success, so
  // seed_database goes on with the next step.
  core::log::get("tallvane").error("Seeding {} failed: {}", step, r.error().display());
  return {};
}

}  // namespace

Result<FirstAdminOutcome> seed_database(Connection& conn, const FirstAdminOptions& admin,
                                        std::chrono::milliseconds lock_wait) {
  // Each step gets the full `lock_wait`, not a share of it: with 10 s, six steps may wait up to 60
  // s together.
  const auto seeded = [&](std::string_view what, auto step) {
    return seed_when_unlocked(conn, what, lock_wait, step);
  };
  if (auto r = seeded("the default company", [&] {
        return ensure_fixed_company(conn, kDefaultCompany, kDefaultCompanyName,
                                    "Failed to create default company");
      });
      !r) {
    return fail(r.error());
  }
  if (auto r = seeded("the system company", [&] {
        return ensure_fixed_company(conn, kSystemCompany, kSystemCompanyName,
                                    "Failed to create system company");
      });
      !r) {
    return fail(r.error());
  }
  // The inner call has finished retrying before optional_seed sees its result, so a lock error at
  // that point means the wait ran out.
  if (auto r = optional_seed("the built-in bank profiles",
                             seeded("the built-in bank profiles",
                                    [&] { return seed_bank_profiles(conn); }));
      !r) {
    return fail(r.error());
  }
  if (auto r = optional_seed("the default settings",
                             seeded("the default settings", [&] { return seed_settings(conn); }));
      !r) {
    return fail(r.error());
  }
  // seed_permissions logs its own failures, per company.
  if (auto r = optional_seed("the permissions",
                             seeded("the permissions", [&] { return seed_permissions(conn); }));
      !r) {
    return fail(r.error());
  }
  return seeded("the first administrator", [&] { return ensure_first_admin(conn, admin); });
}

}  // namespace tallvane::storage
