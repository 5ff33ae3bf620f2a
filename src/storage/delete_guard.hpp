// storage delete guards — master data that bookings still name is not
// deleted. Each guard counts the references and refuses with a Validation
// error that says how many. The repositories run the guard inside the
// delete's own write transaction; the API runs it once more before a deletion
// is held for approval, so that no deletion that could never be carried out
// waits for approval. Thread-safety: stateless, on the caller's connection.
#pragma once

#include <string_view>

#include "storage/db.hpp"

namespace tallvane::storage {

// "Cannot delete account '{}': {} transaction lines reference it".
Result<void> check_ledger_account_unused(Connection& conn, std::string_view company_id,
                                         std::string_view account_id);
// "Cannot delete relation '{}': {} transaction lines reference it".
Result<void> check_relation_unused(Connection& conn, std::string_view company_id,
                                   std::string_view relation_id);
// "Cannot delete journal '{}': {} transactions exist".
Result<void> check_journal_unused(Connection& conn, std::string_view company_id,
                                  std::string_view journal_id);

}  // namespace tallvane::storage
