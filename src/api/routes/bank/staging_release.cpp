/*
 * Runs one UPDATE that hands a transaction's booked staging lines back as unbooked, and passes on
 * the changed-row count or the storage error.
 */
#include "api/routes/bank/staging_release.hpp"

#include <string>
#include <utility>

namespace tallvane::api::routes::bank {

storage::Result<std::int64_t> release_staging_lines_of(storage::Connection& conn,
                                                       std::string_view company_id,
                                                       std::int64_t transaction_id) {
  // A repeat call returns 0: the first one cleared booked_transaction_id, so no row matches again.
  auto changed = conn.execute(
      "UPDATE bank_staging_lines SET status = 'unbooked', booked_transaction_id = NULL, "
      "booked_at = NULL WHERE company_id = ?1 AND booked_transaction_id = ?2 "
      "AND status = 'booked'",
      {std::string(company_id), transaction_id});
  if (!changed) return storage::fail(std::move(changed.error()));
  return static_cast<std::int64_t>(*changed);
}

}  // namespace tallvane::api::routes::bank
