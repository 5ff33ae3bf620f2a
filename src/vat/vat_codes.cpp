/*
 * Changes and deletes VAT codes by looking the code up first, so that a missing one ends in a
 * not-found error before the repository is asked to write. Storage errors pass to the caller
 * unchanged.
 */
#include "vat/vat_codes.hpp"

#include <string>
#include <utility>

#include "storage/domain_error.hpp"
#include "storage/vat_codes_repo.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::vat {

storage::Result<void> change_vat_code(storage::Connection& conn, const storage::VatCode& code) {
  auto scope = storage::WriteScope::begin(conn);
  if (!scope) return storage::fail(std::move(scope.error()));
  // Read through the scope's connection, so the check and the update belong to one write; the
  // early returns below leave without reaching the commit.
  auto existing = storage::get_vat_code(scope->conn(), code.company_id, code.id);
  if (!existing) return storage::fail(std::move(existing.error()));
  if (!*existing) return storage::fail(storage::DomainError::not_found("VatCode", code.id));
  if (auto r = storage::update_vat_code(scope->conn(), code); !r) {
    return storage::fail(std::move(r.error()));
  }
  return scope->commit();
}

storage::Result<void> remove_vat_code(storage::Connection& conn, std::string_view company_id,
                                      std::string_view code_id) {
  auto existing = storage::get_vat_code(conn, company_id, code_id);
  if (!existing) return storage::fail(std::move(existing.error()));
  // The lookup itself worked here but found no such code.
  if (!*existing) {
    return storage::fail(storage::DomainError::not_found("VatCode", std::string(code_id)));
  }
  return storage::delete_vat_code(conn, company_id, code_id);
}

}  // namespace tallvane::vat
