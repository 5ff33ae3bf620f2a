// Company rows and the first administrator: `ensure_company` makes sure a
// company row exists (start-up seeds `default` and `system` with it; company
// creation, demo data, audit-file import and scenarios use it too), and
// `ensure_first_admin` decides at start-up whether to create the installation's
// first administrator and whether single-user (kiosk) mode is in effect.
// Thread-safety: as the Connection passed in (one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::storage {

// Whether a company with this id exists.
Result<bool> has_company(Connection& conn, std::string_view company_id);

// Every company's id, `default`, `system` and scenarios included, in the
// order the database returns them.
Result<std::vector<std::string>> list_company_ids(Connection& conn);

// The company's name; none when no such company exists.
Result<std::optional<std::string>> company_name(Connection& conn, std::string_view company_id);
// The company's name; its id stands in when no such company exists (a title
// that must show something).
Result<std::string> company_name_or_id(Connection& conn, std::string_view company_id);

// INSERT OR IGNORE of (id, name): an existing row, its name included, is left
// as it is. Returns the number of rows inserted: 1 for a new company, 0 when
// the id existed.
Result<std::int64_t> ensure_company(Connection& conn, std::string_view company_id,
                                    std::string_view name);

// Makes the user a member of the company: the `user_companies` link and the
// company's built-in `Admin` group. Internal error when the company has no
// such group (the user would have no rights there); nothing else is checked.
Result<void> make_company_admin(Connection& conn, std::string_view company_id,
                                std::string_view user_id);

// A new company that can be worked in at once, in one write unit (a savepoint
// inside the caller's transaction): the company row, the twelve periods of
// `fiscal_year`, the built-in groups with their default permission sets, and,
// when a creator is named, that user as the company's administrator.
// Validation "error.company.exists" when the id is taken. Both the creation
// route and the carrying out of an approved creation use it.
Result<void> create_company_ready_for_use(Connection& conn, std::string_view company_id,
                                          std::string_view name, std::int32_t fiscal_year,
                                          const std::optional<std::string>& creator);

// Creates the first administrator when `users` holds no row at all (inactive
// users count): user `username` with display name "Administrator", linked to
// company `default` and made a member of that company's built-in `Admin`
// group — all in one transaction. Without that group the administrator would
// have no rights, so its absence is an error and nothing is written. A
// start's seed: a registered long write of `default` does not refuse it.
// `password_hash` is an Argon2 PHC text computed by the caller.
// Returns true when the account was created, false when users existed.
Result<bool> ensure_admin_user(Connection& conn, std::string_view username,
                               std::string_view password_hash);

// What a server that is not bound to a loopback address says while it has
// no user: the setup wizard is refused there, so the first administrator is
// made through ADMIN_PASSWORD.
inline constexpr std::string_view kSetupOnlyFromLoopback =
    "First-run setup works only from this machine while the server listens on a loopback "
    "address (TALLVANE_BIND=127.0.0.1). To make the first administrator otherwise, set "
    "ADMIN_PASSWORD and restart: the user 'admin' is created with that password.";

struct FirstAdminOptions {
  // ADMIN_PASSWORD as read from the environment; counts only when not empty.
  std::optional<std::string> admin_password;
  // TALLVANE_SINGLE_USER asked for single-user mode.
  bool single_user_requested = false;
  // The listener is bound to a loopback address. Single-user mode signs
  // callers in as an administrator without a password, so it takes effect
  // only then.
  bool loopback_bind = false;
  // For the "Database initialized at {}" log line only.
  std::string database_url;
};

struct FirstAdminOutcome {
  bool admin_created = false;  // an account was created by this call
  bool single_user = false;    // single-user (kiosk) mode is in effect
};

// The start-up step after permission seeding: with ADMIN_PASSWORD, creates
// "admin" with that password; else, when single-user mode is in effect,
// creates "admin" with a random password nobody ever sees; else creates
// nothing (the first-run set-up does it later). Logs what it did, never a
// password. Asked-for single-user mode on a non-loopback bind is ignored with
// a warning.
// Errors are fatal to start-up; the error's `message` is the fatal text
// ("Failed to hash admin password" or "Failed to create admin user") and
// `causes` holds the underlying error's description.
Result<FirstAdminOutcome> ensure_first_admin(Connection& conn, const FirstAdminOptions& opts);

}  // namespace tallvane::storage
