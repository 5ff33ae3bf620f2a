#include "journal/booking_removal.hpp"

#include <string>

#include "journal/approval_pass.hpp"
#include "journal/journal_service.hpp"

namespace tallvane::journal {

storage::Result<void> erase_booking(storage::Connection& conn, std::string_view company_id,
                                    std::int64_t transaction_id) {
  if (auto ok = remove_transaction(conn, company_id, transaction_id); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  if (auto ok = forget_booking_approvals(conn, company_id, transaction_id); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  // A rejected booking keeps its line until it is deleted: it may still be
  // changed and approved, and the line must not be booked twice.
  auto released = conn.execute(
      "UPDATE bank_staging_lines SET status = 'unbooked', booked_transaction_id = NULL, "
      "booked_at = NULL WHERE company_id = ?1 AND booked_transaction_id = ?2 "
      "AND status = 'booked'",
      {std::string(company_id), transaction_id});
  if (!released) return storage::fail(std::move(released.error()));
  return {};
}

}  // namespace tallvane::journal
