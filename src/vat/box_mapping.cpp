/*
 * Reads and replaces the accounts behind each VAT return box, stored as one row per box and
 * account with the description repeated on every row. Listing folds the sorted rows back into one
 * record per box. Replacing deletes and inserts inside a WriteScope, so each early return on an
 * error undoes the delete as well.
 */
#include "vat/box_mapping.hpp"

#include <utility>

#include "storage/write_scope.hpp"

namespace tallvane::vat {

storage::Result<std::vector<BoxMapping>> list_box_mapping(storage::Connection& conn,
                                                          std::string_view company_id) {
  auto rows = conn.query(
      "SELECT rubriek, account_id, description FROM ob_rubriek_mapping WHERE company_id = ?1 "
      "ORDER BY rubriek, account_id",
      {std::string(company_id)});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<BoxMapping> boxes;
  for (const storage::Row& row : *rows) {
    std::string box = row.str("rubriek");
    // Rows come grouped by box; the box's description is that of its first row.
    if (boxes.empty() || boxes.back().rubriek != box) {
      boxes.push_back(BoxMapping{std::move(box), {}, row.str("description")});
    }
    boxes.back().account_ids.push_back(row.str("account_id"));
  }
  return boxes;
}

storage::Result<void> replace_box_mapping(storage::Connection& conn, std::string_view company_id,
                                          const BoxMapping& mapping) {
  const std::string company(company_id);
  auto scope = storage::WriteScope::begin(conn);
  if (!scope) return storage::fail(std::move(scope.error()));
  if (auto r = scope->conn().execute(
          "DELETE FROM ob_rubriek_mapping WHERE company_id = ?1 AND rubriek = ?2",
          {company, mapping.rubriek});
      !r) {
    return storage::fail(std::move(r.error()));
  }
  // With no accounts nothing is inserted after the delete, so the box disappears from
  // list_box_mapping, description included.
  for (const std::string& account : mapping.account_ids) {
    if (auto r = scope->conn().execute(
            "INSERT INTO ob_rubriek_mapping (company_id, rubriek, account_id, description) "
            "VALUES (?1, ?2, ?3, ?4)",
            {company, mapping.rubriek, account, mapping.description});
        !r) {
      return storage::fail(std::move(r.error()));
    }
  }
  // Until this succeeds the scope's destructor rolls the work back, or back to the savepoint
  // inside a caller's transaction.
  return scope->commit();
}

}  // namespace tallvane::vat
