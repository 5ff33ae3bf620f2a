// identity account audit — the audit rows of sign-ins and account changes,
// written on the caller's connection (inside its transaction when there is
// one). Sign-in events belong to no administration: they go under the
// company "system".
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::identity {

inline constexpr std::string_view kSystemCompany = "system";

// Writes one audit row now, on `conn`. A failed write is logged and never
// changes the caller's outcome.
void audit_account_event(storage::Connection& conn, std::string_view company_id,
                         std::string_view action, std::string_view entity_type,
                         std::string_view entity_id, std::optional<std::string_view> details);

}  // namespace tallvane::identity
