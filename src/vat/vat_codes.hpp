// Changing and deleting a company's VAT codes (storage/vat_codes_repo.hpp)
// as the VAT module does: a change or delete of a code that does not exist is
// refused, never reported as done.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <string_view>

#include "storage/db.hpp"
#include "storage/records/vat_code.hpp"

namespace tallvane::vat {

// Replaces the stored code `code.id` of `code.company_id` in one write; not
// found ("VatCode") when there is none.
storage::Result<void> change_vat_code(storage::Connection& conn, const storage::VatCode& code);

// Deletes the code with its dated rates; not found ("VatCode") when there is none.
storage::Result<void> remove_vat_code(storage::Connection& conn, std::string_view company_id,
                                      std::string_view code_id);

}  // namespace tallvane::vat
