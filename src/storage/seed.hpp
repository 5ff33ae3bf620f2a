// Start-up seeding: the fixed companies, the built-in bank profiles, the
// default settings, the permission catalogue with every company's built-in
// groups, and the first administrator. Every step can be repeated: a second
// start creates nothing twice and overwrites no value a user changed (only the
// catalogue texts and the built-in groups' permission sets are reset).
// Called by start-up only, before background loops and requests run; needs
// the Connection to itself.
#pragma once

#include <chrono>

#include "storage/companies.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"
#include "storage/seed_bank_profiles.hpp"
#include "storage/seed_permissions.hpp"
#include "storage/seed_settings.hpp"

namespace tallvane::storage {

// The fixed companies and their names when they are created.
inline constexpr std::string_view kSystemCompany = "system";
inline constexpr std::string_view kDefaultCompanyName = "Mijn Administratie";
inline constexpr std::string_view kSystemCompanyName = "System";

// Runs the steps in order: companies `default` and `system`, bank profiles,
// default settings, permissions and built-in groups, first administrator,
// each whole or not at all in a transaction of its own. A step refused
// because another connection holds the write lock is tried again (the wait
// logged once) for up to `lock_wait`, and ends the start when the lock
// stays held. A bank-profile, settings or permission step failing otherwise
// is logged at error level and start-up goes on (the next start retries it).
// The companies and the first administrator are essential: their failure is
// returned with the fatal start-up text as `message` ("Failed to create
// default company", "Failed to create system company", "Failed to hash admin
// password", "Failed to create admin user"; "Failed to seed <step>" for a
// locked-out step) and the underlying error in `causes`.
Result<FirstAdminOutcome> seed_database(Connection& conn, const FirstAdminOptions& admin,
                                        std::chrono::milliseconds lock_wait = kSchemaLockWait);

}  // namespace tallvane::storage
