/*
 * Counts the bookings that still name a ledger account, relation or journal and turns a count
 * above zero into a Validation error. The three public checks differ only in their SQL and wording
 * and share one helper. Nothing here deletes or opens a transaction, so an answer holds only while
 * the caller keeps other writers out.
 */
#include "storage/delete_guard.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tallvane::storage {

namespace {

// `count_sql` counts the rows naming ?2 in company ?1.
Result<void> refuse_while_named(Connection& conn, std::string_view count_sql,
                                std::string_view company_id, std::string_view id,
                                std::string_view entity, std::string_view referrers) {
  auto used = conn.query_one(count_sql, {std::string(company_id), std::string(id)});
  // A failed query is passed on as it came; read as a count of zero, it would let the delete go
  // ahead unchecked.
  if (!used) return fail(used.error());
  // COUNT(*) yields a row holding 0 even when nothing matches, so the fallback covers only an
  // absent row, which also counts as unused.
  const std::int64_t count = *used ? (*used)->int64(0) : 0;
  if (count <= 0) return {};
  return fail(DomainError::validation(
      fmt::format("Cannot delete {} '{}': {} {}", entity, id, count, referrers)));
}

}  // namespace

Result<void> check_ledger_account_unused(Connection& conn, std::string_view company_id,
                                         std::string_view account_id) {
  return refuse_while_named(
      conn, "SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND account_id = ?2",
      company_id, account_id, "account", "transaction lines reference it");
}

Result<void> check_relation_unused(Connection& conn, std::string_view company_id,
                                   std::string_view relation_id) {
  return refuse_while_named(
      conn, "SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND relation_id = ?2",
      company_id, relation_id, "relation", "transaction lines reference it");
}

Result<void> check_journal_unused(Connection& conn, std::string_view company_id,
                                  std::string_view journal_id) {
  return refuse_while_named(
      conn, "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND journal_id = ?2",
      company_id, journal_id, "journal", "transactions exist");
}

}  // namespace tallvane::storage
