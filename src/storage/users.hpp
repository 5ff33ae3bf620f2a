// storage users — writing a new account row, and replacing the companies an
// account is linked to. Older databases still carry the
// legacy `role` column (not null, checked against 'Admin', 'Boekhouder',
// 'Readonly', 'Api'); it is filled only where it exists, so every road that
// makes an account (administration, first run, invitations, sign-in
// providers) writes the row the same way.
// Thread-safety: stateless; the Connection is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::storage {

struct NewUser {
  std::string id;
  std::string username;
  std::string password_hash;
  std::string display_name;
  std::optional<std::string> email;
  std::string legacy_role = "Boekhouder";  // only where the column exists
};

// Whether `users` still has the legacy `role` column. A failing query: no.
bool users_have_role_column(Connection& conn);

// Inserts the account (active, no second factor); a taken user name or a role
// the column refuses fails with the database's text.
Result<void> insert_user(Connection& conn, const NewUser& user);

// Links the user to exactly `companies` (a company named twice is one link)
// and ends his groups in every company he was linked to and is no longer:
// those would otherwise give him access again. REQUIRES: inside the caller's
// write transaction; the user and the companies are checked by the caller.
Result<void> replace_user_companies(Connection& conn, const std::string& user_id,
                                    const std::vector<std::string>& companies);

// Whether the user is a client of the company's client portal: in its
// built-in `Klant` group, and neither an installation administrator nor in
// the company's own `Admin` group.
Result<bool> is_client_portal_user(Connection& conn, std::string_view user_id,
                                   std::string_view company);

}  // namespace tallvane::storage
