/*
 * Stores, changes, deletes and looks up relations, whose bank accounts live in a table of their
 * own. Each write opens a WriteScope, does its statements and commits last, so a failure returns
 * before the commit and the relation and its accounts are not committed apart. Reads put the two
 * tables together again: one relation with a second query, a page of relations with one query for
 * all their accounts. Lookups that find nothing return an empty optional, which keeps "not found"
 * apart from a database error.
 */
#include "storage/relations_repo.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "core/json_write.hpp"
#include "storage/delete_guard.hpp"
#include "storage/records/columns.hpp"
#include "storage/validation.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::storage {

namespace {

// The result is pasted into the SQL text, since a column name cannot be a bound parameter. It must
// therefore stay one of these literals and not the caller's string; an unknown or absent sort_by
// gives "id".
std::string_view relation_sort_column(const std::optional<std::string>& sort_by) {
  if (sort_by == "name") return "name";
  if (sort_by == "telephone") return "telephone";
  if (sort_by == "tax_ident") return "tax_ident";
  if (sort_by == "email") return "email";
  if (sort_by == "city") return "street_address_city";
  return "id";
}

// ?3 .. ?19 of insert and update: every column after company_id, id.
std::vector<Value> relation_values(const Relation& r) {
  // Null when there is no postal address; all four postal columns are then stored as NULL.
  // relation_from_row relies on this, as a NULL street is its sign for an absent address.
  const Address* postal = r.postal_address ? &*r.postal_address : nullptr;
  auto postal_value = [&](const std::string Address::*field) -> Value {
    if (postal == nullptr) return Null{};
    return postal->*field;
  };
  // Position is meaning here: the first two values are ?1 and ?2, the key, and
  // street_address.street is twelfth and so ?12 in both statements. A new column has to be placed
  // at the same position in this list, the INSERT and the UPDATE.
  return {r.company_id,
          r.id,
          r.name,
          columns::optional_value(r.contact),
          columns::optional_value(r.telephone),
          columns::optional_value(r.fax),
          columns::optional_value(r.email),
          columns::optional_value(r.website),
          columns::optional_value(r.commerce_nr),
          r.tax_registration_country,
          columns::optional_value(r.tax_ident),
          r.street_address.street,
          r.street_address.city,
          r.street_address.postal_code,
          r.street_address.country,
          postal_value(&Address::street),
          postal_value(&Address::city),
          postal_value(&Address::postal_code),
          postal_value(&Address::country)};
}

// REQUIRES: an open WriteScope on conn.
Result<void> insert_bank_accounts(Connection& conn, const Relation& r) {
  // Inserted in list order, which gives rising rowids; the readers sort by rowid to return the
  // accounts in that order. A failure partway leaves earlier inserts to the caller's scope, which
  // is then not committed.
  for (const BankAccount& a : r.bank_accounts) {
    auto ins = conn.execute(R"sql(
      INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr, bank_id)
      VALUES (?1, ?2, ?3, ?4)
    )sql",
                            {r.company_id, r.id, a.account_nr, columns::optional_value(a.bank_id)});
    if (!ins) return fail(ins.error());
  }
  return {};
}

}  // namespace

// A relation without accounts, or one that does not exist, gives an empty list and no error.
Result<std::vector<BankAccount>> load_relation_bank_accounts(Connection& conn,
                                                             std::string_view company_id,
                                                             std::string_view relation_id) {
  auto rows = conn.query(R"sql(
    SELECT account_nr, bank_id FROM relation_bank_accounts
    WHERE company_id = ?1 AND relation_id = ?2
    ORDER BY rowid
  )sql",
                         {std::string(company_id), std::string(relation_id)});
  if (!rows) return fail(rows.error());
  return bank_accounts_from_rows(*rows);
}

Result<std::optional<Relation>> get_relation(Connection& conn, std::string_view company_id,
                                             std::string_view relation_id) {
  auto row = conn.query_one("SELECT * FROM relations WHERE company_id = ?1 AND id = ?2",
                            {std::string(company_id), std::string(relation_id)});
  if (!row) return fail(row.error());
  // The outer result tells whether the query worked, the inner optional whether a row matched.
  // Both must be checked before the row is used.
  if (!*row) return std::optional<Relation>();
  auto relation = relation_from_row(**row);
  if (!relation) return fail(relation.error());
  auto accounts = load_relation_bank_accounts(conn, company_id, relation_id);
  if (!accounts) return fail(accounts.error());
  relation->bank_accounts = std::move(*accounts);
  return std::optional<Relation>(std::move(*relation));
}

// Runs up to three queries: the count over all matches, the page of relations, and the accounts of
// that page. The count is separate from the page, so a page past the end has no items but still
// reports the full total.
Result<PaginatedResult<Relation>> search_relations(Connection& conn, std::string_view company_id,
                                                   const std::optional<std::string>& search,
                                                   const ListParams& params) {
  // Checked before any query, so an invalid page costs no database work. Page 3 with 50 per page
  // gives offset 100.
  auto offset = page_offset(params);
  if (!offset) return fail(offset.error());

  const std::string_view condition = search ? " AND (name LIKE ?2 OR id LIKE ?2)" : "";
  const std::string pattern = search ? "%" + *search + "%" : std::string();
  // The list grows between the queries and its order must match the parameter numbers. Searching
  // "jan" on page 3 of 50, the count binds the company and "%jan%"; the page query then adds 50 as
  // ?3 and 100 as ?4.
  std::vector<Value> values{std::string(company_id)};
  if (search) values.emplace_back(pattern);
  // Runs before the paging values are appended, because this statement has no ?3 or ?4 to take
  // them.
  auto count = conn.query_one(
      fmt::format("SELECT COUNT(*) FROM relations WHERE company_id = ?1{}", condition), values);
  if (!count) return fail(count.error());

  // Without a search ?2 is bound all the same (to "") so the page keeps ?3 and ?4.
  if (!search) values.emplace_back(std::string());
  values.emplace_back(std::int64_t{params.per_page});
  values.emplace_back(*offset);
  auto rows = conn.query(fmt::format("SELECT * FROM relations WHERE company_id = ?1{} "
                                     "ORDER BY {} {} LIMIT ?3 OFFSET ?4",
                                     condition, relation_sort_column(params.sort_by),
                                     columns::sort_direction(params.sort_dir)),
                         values);
  if (!rows) return fail(rows.error());

  PaginatedResult<Relation> result;
  result.items.reserve(rows->size());
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  // Maps a relation id to its position in items, so that account rows can be handed to their
  // relation without scanning the page.
  std::unordered_map<std::string, std::size_t> index;
  for (const Row& row : *rows) {
    auto relation = relation_from_row(row);
    if (!relation) return fail(relation.error());
    // The id is copied into the list and the map before the relation is moved into items; after
    // the move it could no longer be read from here.
    ids.push_back(relation->id);
    index.emplace(relation->id, result.items.size());
    result.items.push_back(std::move(*relation));
  }

  // The ids travel as one JSON array in ?2 and json_each unpacks them, so the statement text and
  // its two parameters stay the same for any page size. An empty page skips the query.
  if (!result.items.empty()) {
    auto accounts = conn.query(R"sql(
      SELECT relation_id, account_nr, bank_id FROM relation_bank_accounts
      WHERE company_id = ?1 AND relation_id IN (SELECT value FROM json_each(?2))
      ORDER BY rowid
    )sql",
                               {std::string(company_id), core::json::dump(ids)});
    if (!accounts) return fail(accounts.error());
    for (const Row& row : *accounts) {
      auto account = bank_account_from_row(row);
      if (!account) return fail(account.error());
      auto it = index.find(row.str("relation_id"));
      // Rows of different relations may be interleaved, but rowid order still holds within each
      // relation, so its list comes out as load_relation_bank_accounts would return it.
      if (it != index.end()) result.items[it->second].bank_accounts.push_back(std::move(*account));
    }
  }

  result.total = *count ? static_cast<std::uint64_t>((*count)->int64(0)) : 0;
  result.page = params.page;
  result.per_page = params.per_page;
  return result;
}

// The identifier is checked before the scope is opened, so a refused id touches no table.
Result<void> insert_relation(Connection& conn, const Relation& relation) {
  // Whatever road makes it, a new relation's id is one the audit file carries.
  if (auto ok = check_new_identifier("id", relation.id); !ok) return ok;
  auto scope = WriteScope::begin(conn);
  if (!scope) return fail(scope.error());
  auto ins = conn.execute(R"sql(
    INSERT INTO relations (
      company_id, id, name, contact, telephone, fax, email, website, commerce_nr,
      tax_registration_country, tax_ident,
      street_address_street, street_address_city, street_address_postal_code,
      street_address_country,
      postal_address_street, postal_address_city, postal_address_postal_code,
      postal_address_country)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)
  )sql",
                          relation_values(relation));
  if (!ins) return fail(ins.error());
  // The accounts follow the relation row they refer to and share its scope, so the commit covers
  // both.
  if (auto r = insert_bank_accounts(conn, relation); !r) return fail(r.error());
  return scope->commit();
}

// Replaces the stored relation as a whole: an optional member that is absent in the record
// overwrites its column with NULL, so callers must pass the full record and not just the changed
// members. The company and id select the row and cannot be changed here.
Result<void> update_relation(Connection& conn, const Relation& relation) {
  auto scope = WriteScope::begin(conn);
  if (!scope) return fail(scope.error());
  auto upd = conn.execute(R"sql(
    UPDATE relations SET
      name = ?3, contact = ?4, telephone = ?5, fax = ?6, email = ?7, website = ?8,
      commerce_nr = ?9, tax_registration_country = ?10, tax_ident = ?11,
      street_address_street = ?12, street_address_city = ?13,
      street_address_postal_code = ?14, street_address_country = ?15,
      postal_address_street = ?16, postal_address_city = ?17,
      postal_address_postal_code = ?18, postal_address_country = ?19,
      updated_at = datetime('now')
    WHERE company_id = ?1 AND id = ?2
  )sql",
                          relation_values(relation));
  if (!upd) return fail(upd.error());
  // The account list is replaced, not compared: with A and B stored and B and C given, both old
  // rows go and B and C are inserted. This also makes the new list order the stored order.
  auto del =
      conn.execute("DELETE FROM relation_bank_accounts WHERE company_id = ?1 AND relation_id = ?2",
                   {relation.company_id, relation.id});
  if (!del) return fail(del.error());
  if (auto r = insert_bank_accounts(conn, relation); !r) return fail(r.error());
  return scope->commit();
}

Result<void> delete_relation(Connection& conn, std::string_view company_id,
                             std::string_view relation_id) {
  auto scope = WriteScope::begin(conn);
  if (!scope) return fail(scope.error());
  // The check runs inside the same scope as the delete it guards, and its error is returned
  // unchanged, so the caller learns why the relation is kept.
  if (auto unused = check_relation_unused(conn, company_id, relation_id); !unused) return unused;
  auto r = conn.execute("DELETE FROM relations WHERE company_id = ?1 AND id = ?2",
                        {std::string(company_id), std::string(relation_id)});
  if (!r) return fail(r.error());
  return scope->commit();
}

Result<bool> relation_exists(Connection& conn, std::string_view company_id,
                             std::string_view relation_id) {
  auto row = conn.query_one("SELECT COUNT(*) FROM relations WHERE company_id = ?1 AND id = ?2",
                            {std::string(company_id), std::string(relation_id)});
  if (!row) return fail(row.error());
  // The optional row is tested before its column is read; without a row the answer is false.
  return *row && (*row)->int64(0) > 0;
}

namespace {

// Shared by the two lookups below. The SQL must take the company as ?1 and the value as ?2, and
// select id first and name second, because the columns are read by position.
Result<std::optional<RelationName>> relation_name_of(Connection& conn, std::string_view sql,
                                                     std::string_view company_id,
                                                     std::string_view value) {
  auto row = conn.query_one(sql, {std::string(company_id), std::string(value)});
  if (!row) return fail(row.error());
  if (!*row) return std::optional<RelationName>();
  return std::optional<RelationName>(RelationName{(*row)->str(0), (*row)->str(1)});
}

}  // namespace

// Matches the stored text exactly. If several relations share the number, the one whose id sorts
// first is returned, so repeated lookups agree.
Result<std::optional<RelationName>> find_relation_by_tax_ident(Connection& conn,
                                                               std::string_view company_id,
                                                               std::string_view tax_ident) {
  return relation_name_of(conn,
                          "SELECT id, name FROM relations WHERE company_id = ?1 AND tax_ident = ?2 "
                          "ORDER BY id LIMIT 1",
                          company_id, tax_ident);
}

// Both sides go through LOWER, so "ACME" finds "Acme", but the whole name must match, unlike the
// partial match in search_relations. Among equal names the first id wins.
Result<std::optional<RelationName>> find_relation_by_name(Connection& conn,
                                                          std::string_view company_id,
                                                          std::string_view name) {
  return relation_name_of(conn,
                          "SELECT id, name FROM relations WHERE company_id = ?1 AND "
                          "LOWER(name) = LOWER(?2) ORDER BY id LIMIT 1",
                          company_id, name);
}

}  // namespace tallvane::storage
