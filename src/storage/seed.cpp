#include "storage/seed.hpp"

#include "core/logging.hpp"
#include "storage/settings.hpp"

namespace tallvane::storage {

namespace {

Result<void> ensure_fixed_company(Connection& conn, std::string_view id, std::string_view name,
                                  std::string_view fatal_text) {
  auto r = ensure_company(conn, id, name);
  if (!r) return fail(DomainError::internal(std::string(fatal_text), {r.error().display()}));
  return {};
}

void log_failure(std::string_view step, const Result<void>& r) {
  if (!r) core::log::get("tallvane").error("Seeding {} failed: {}", step, r.error().display());
}

}  // namespace

Result<FirstAdminOutcome> seed_database(Connection& conn, const FirstAdminOptions& admin) {
  if (auto r = ensure_fixed_company(conn, kDefaultCompany, kDefaultCompanyName,
                                    "Failed to create default company");
      !r) {
    return fail(r.error());
  }
  if (auto r = ensure_fixed_company(conn, kSystemCompany, kSystemCompanyName,
                                    "Failed to create system company");
      !r) {
    return fail(r.error());
  }
  log_failure("the built-in bank profiles", seed_bank_profiles(conn));
  log_failure("the default settings", seed_settings(conn));
  // seed_permissions logs its own failures, per company.
  (void)seed_permissions(conn);
  return ensure_first_admin(conn, admin);
}

}  // namespace tallvane::storage
