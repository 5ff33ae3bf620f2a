/*
 * Turns a user into a visible set: administrators get nullopt, others their linked companies. An
 * empty set is returned as a set, since nullopt in its place would show everything.
 */
#include "api/routes/companies/visibility.hpp"

#include <utility>

#include "api/permissions/check.hpp"
#include "companies/company_store.hpp"
#include "identity/access.hpp"

namespace tallvane::api::routes::companies {

storage::Result<VisibleCompanies> visible_companies_of_user(storage::Connection& conn,
                                                            std::string_view user_id) {
  if (identity::is_administrator(conn, user_id)) return VisibleCompanies();
  auto linked = tallvane::companies::companies_linked_to_user(conn, user_id);
  if (!linked) return std::unexpected(std::move(linked.error()));
  return VisibleCompanies(std::move(*linked));
}

}  // namespace tallvane::api::routes::companies
