/*
 * Lists the documents attached to one company's posted transactions of a fiscal year with a single
 * query, copying each row into a BookedDocument without loading file contents.
 */
#include "documents/booked_documents.hpp"

#include <utility>

namespace tallvane::documents {

// The join also compares company_id, so a document linked to another company's transaction is left
// out. The fourth column is the 0 or 1 of `storage_path IS NOT NULL`, which becomes on_disk.
storage::Result<std::vector<BookedDocument>> list_posted_year_documents(storage::Connection& conn,
                                                                        std::string_view company,
                                                                        std::int32_t fiscal_year) {
  // The rowid breaks ties of one second's uploads in the order they were stored.
  auto rows = conn.query(
      "SELECT d.id, d.transaction_id, d.filename, d.storage_path IS NOT NULL FROM documents d "
      "JOIN transactions t ON t.id = d.transaction_id AND t.company_id = d.company_id "
      "WHERE d.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 "
      "ORDER BY d.transaction_id, d.uploaded_at, d.rowid",
      {std::string(company), std::int64_t{fiscal_year}});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<BookedDocument> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    out.push_back(BookedDocument{row.str(0), row.int64(1), row.str(2), row.int64(3) != 0});
  }
  return out;
}

}  // namespace tallvane::documents
