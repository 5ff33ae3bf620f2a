// VAT-code repository: a company's VAT codes (table `vat_codes`), read one,
// listed in code order, inserted, updated and deleted. Deleting a code takes
// its dated rates (`vat_rate_periods`) with it; nothing else is checked.
// Thread-safety: as the Connection passed in; each operation is one statement.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "storage/db.hpp"
#include "storage/records/vat_code.hpp"

namespace tallvane::storage {

Result<std::optional<VatCode>> get_vat_code(Connection& conn, std::string_view company_id,
                                            std::string_view code_id);
// Ordered by id as text ("0", "21", "9").
Result<std::vector<VatCode>> list_vat_codes(Connection& conn, std::string_view company_id);
// The rate is stored with the scale the record holds ("21.00" stays "21.00").
Result<void> insert_vat_code(Connection& conn, const VatCode& code);
Result<void> update_vat_code(Connection& conn, const VatCode& code);
Result<void> delete_vat_code(Connection& conn, std::string_view company_id,
                             std::string_view code_id);

}  // namespace tallvane::storage
