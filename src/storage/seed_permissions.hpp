// Seeding of the permission catalogue and of the built-in groups of every
// company. The catalogue rows are rewritten to the built-in texts, and each
// built-in group's permission set is reset to its default at every start;
// groups with other names are never touched. Called by start-up only, before
// requests are served; needs the Connection to itself.
#pragma once

#include "storage/db.hpp"

namespace tallvane::storage {

// Writes the catalogue (one transaction), then each company's built-in
// groups and their permission sets (one transaction per company, so a
// company never keeps a half-written set). A company that fails is logged
// and the others are still seeded; the first error is returned.
Result<void> seed_permissions(Connection& conn);

// The built-in groups of one company with their default permission sets, as
// seed_permissions writes them: in a write transaction of its own, or in a
// savepoint of the caller's (a company created by a request gets them in its
// creation's transaction).
Result<void> seed_company_groups(Connection& conn, std::string_view company_id);

}  // namespace tallvane::storage
