// company visibility — which companies a user sees in the company list and
// the dashboard: an installation administrator sees every company; anyone
// else the companies linked to him and those in whose own `Admin` group he
// is. A user with no link sees none (access is denied by default).
// Thread-safety: stateless; REQUIRES the connection to be the caller's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "storage/db.hpp"

namespace tallvane::api::routes::companies {

// nullopt: every company; otherwise exactly the ids in the set.
using VisibleCompanies = std::optional<std::unordered_set<std::string>>;

storage::Result<VisibleCompanies> visible_companies_of_user(storage::Connection& conn,
                                                            std::string_view user_id);

}  // namespace tallvane::api::routes::companies
