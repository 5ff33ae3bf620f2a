// Relation repository: customers and suppliers (`relations`) with their bank
// accounts (`relation_bank_accounts`), written together in one transaction;
// a relation that booking lines name cannot be deleted. Callers apply
// validate_relation before they store. Thread-safety: as the Connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"
#include "storage/records/paging.hpp"
#include "storage/records/relation.hpp"

namespace tallvane::storage {

// Bank accounts come in the order they were stored (the record's list order).
Result<std::vector<BankAccount>> load_relation_bank_accounts(Connection& conn,
                                                             std::string_view company_id,
                                                             std::string_view relation_id);
Result<std::optional<Relation>> get_relation(Connection& conn, std::string_view company_id,
                                             std::string_view relation_id);

// `search` matches name or id (LIKE, ASCII case-insensitive; its own % and _
// act as wildcards). Sorted by name, telephone, tax_ident, email, or city
// (the street address's), else by id; descending only for exactly "desc".
// The bank accounts of the whole page are read with one statement.
Result<PaginatedResult<Relation>> search_relations(Connection& conn, std::string_view company_id,
                                                   const std::optional<std::string>& search,
                                                   const ListParams& params);

Result<void> insert_relation(Connection& conn, const Relation& relation);
Result<void> update_relation(Connection& conn, const Relation& relation);
// Refused while booking lines name it: "Cannot delete relation '{}': {}
// transaction lines reference it". Its bank accounts and CRM mappings go
// with it (foreign-key cascade).
Result<void> delete_relation(Connection& conn, std::string_view company_id,
                             std::string_view relation_id);
Result<bool> relation_exists(Connection& conn, std::string_view company_id,
                             std::string_view relation_id);

// A relation's id and name, as a look-up finds it.
struct RelationName {
  std::string id;
  std::string name;
};
// One relation of the company whose VAT number equals `tax_ident` exactly;
// with several, the lowest id.
Result<std::optional<RelationName>> find_relation_by_tax_ident(Connection& conn,
                                                               std::string_view company_id,
                                                               std::string_view tax_ident);
// One relation of the company whose name equals `name` but for the case of
// ASCII letters; with several, the lowest id.
Result<std::optional<RelationName>> find_relation_by_name(Connection& conn,
                                                          std::string_view company_id,
                                                          std::string_view name);

}  // namespace tallvane::storage
