#include "journal/booking_reversal.hpp"

#include <string>
#include <utility>

#include "storage/transactions_repo.hpp"

namespace tallvane::journal {

storage::Result<storage::Transaction> reversible_original(storage::Connection& conn,
                                                          std::string_view company, std::int64_t id,
                                                          std::int64_t reversal_id) {
  using storage::DomainError;
  auto original = storage::get_transaction(conn, company, id);
  if (!original) return storage::fail(std::move(original.error()));
  if (!*original) return storage::fail(DomainError::not_found("Transaction", std::to_string(id)));
  if ((*original)->reverses_id) {
    return storage::fail(DomainError::validation("error.cannot_reverse_reversal"));
  }
  auto state = conn.query_one(
      "SELECT t.is_posted, (SELECT COUNT(*) FROM transactions r WHERE r.company_id = ?1 "
      "AND r.reverses_id = ?2 AND r.id <> ?3) FROM transactions t "
      "WHERE t.company_id = ?1 AND t.id = ?2",
      {std::string(company), id, reversal_id});
  if (!state) return storage::fail(std::move(state.error()));
  if (!*state || (*state)->int64(0) == 0) {
    return storage::fail(DomainError::validation("error.cannot_reverse_unposted"));
  }
  if ((*state)->int64(1) > 0) {
    return storage::fail(DomainError::validation("error.already_reversed"));
  }
  return std::move(**original);
}

storage::Result<void> original_unchanged_and_unreversed(storage::Connection& conn,
                                                        const storage::Transaction& original,
                                                        std::int64_t reversal_id) {
  auto now = reversible_original(conn, original.company_id, original.id, reversal_id);
  if (!now) return storage::fail(std::move(now.error()));
  if (*now != original) {
    return storage::fail(storage::DomainError::validation("error.booking.changed_meanwhile"));
  }
  return {};
}

}  // namespace tallvane::journal
