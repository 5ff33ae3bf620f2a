// Journal repository: a company's journals (table `journals`), read one,
// listed in code order, inserted, updated and deleted. A journal that still
// holds transactions cannot be deleted.
// Thread-safety: as the Connection passed in.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "storage/db.hpp"
#include "storage/records/journal.hpp"

namespace tallvane::storage {

// Ids compare exactly: "memo" does not find "MEMO".
Result<std::optional<Journal>> get_journal(Connection& conn, std::string_view company_id,
                                           std::string_view journal_id);
// Ordered by id as text.
Result<std::vector<Journal>> list_journals(Connection& conn, std::string_view company_id);
// A second journal with the same id fails on the primary key.
Result<void> insert_journal(Connection& conn, const Journal& journal);
// Changes description and type; the id never changes. NotFound ("Journal")
// when the company has no journal with that id.
Result<void> update_journal(Connection& conn, const Journal& journal);
// Refused while it holds transactions: "Cannot delete journal '{}': {}
// transactions exist"; NotFound ("Journal") when there is no such journal.
// Guard and delete run in one write transaction.
Result<void> delete_journal(Connection& conn, std::string_view company_id,
                            std::string_view journal_id);

}  // namespace tallvane::storage
