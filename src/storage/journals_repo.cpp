/*
 * Runs each journal operation as SQL on the caller's connection, always narrowed to one company.
 * Reads pass their rows through journal_from_row, and its failure ends the call, so a list with
 * one unreadable row gives an error instead of a shorter list. Insert and update are one statement
 * each, while delete joins a guard and its statement in a WriteScope.
 */
#include "storage/journals_repo.hpp"

#include "storage/delete_guard.hpp"
#include "storage/validation.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::storage {

Result<std::optional<Journal>> get_journal(Connection& conn, std::string_view company_id,
                                           std::string_view journal_id) {
  auto row = conn.query_one("SELECT * FROM journals WHERE company_id = ?1 AND id = ?2",
                            {std::string(company_id), std::string(journal_id)});
  if (!row) return fail(row.error());
  // No row is a success holding an empty optional, so callers can tell a missing journal from a
  // failed read.
  if (!*row) return std::optional<Journal>();
  auto journal = journal_from_row(**row);
  if (!journal) return fail(journal.error());
  return std::optional<Journal>(std::move(*journal));
}

Result<std::vector<Journal>> list_journals(Connection& conn, std::string_view company_id) {
  auto rows = conn.query("SELECT * FROM journals WHERE company_id = ?1 ORDER BY id",
                         {std::string(company_id)});
  if (!rows) return fail(rows.error());
  std::vector<Journal> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto journal = journal_from_row(row);
    if (!journal) return fail(journal.error());
    out.push_back(std::move(*journal));
  }
  return out;
}

Result<void> insert_journal(Connection& conn, const Journal& j) {
  // Whatever road makes it, a new journal's id is one the audit file carries.
  if (auto ok = check_new_identifier("id", j.id); !ok) return ok;
  auto r = conn.execute(
      "INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, ?2, ?3, ?4)",
      {j.company_id, j.id, j.description, std::string(to_string(j.journal_type))});
  if (!r) return fail(r.error());
  return {};
}

Result<void> update_journal(Connection& conn, const Journal& j) {
  auto r = conn.execute(
      "UPDATE journals SET description = ?3, journal_type = ?4 WHERE company_id = ?1 AND id = ?2",
      {j.company_id, j.id, j.description, std::string(to_string(j.journal_type))});
  if (!r) return fail(r.error());
  // SQLite counts a matched row as changed even when the new values equal the old ones, so 0 means
  // that no such journal exists.
  if (*r == 0) return fail(DomainError::not_found("Journal", j.id));
  return {};
}

Result<void> delete_journal(Connection& conn, std::string_view company_id,
                            std::string_view journal_id) {
  // Opened before the guard, so that no other writer can add a transaction to the journal between
  // the check and the DELETE.
  auto scope = WriteScope::begin(conn);
  if (!scope) return fail(scope.error());
  if (auto unused = check_journal_unused(conn, company_id, journal_id); !unused) return unused;
  auto r = conn.execute("DELETE FROM journals WHERE company_id = ?1 AND id = ?2",
                        {std::string(company_id), std::string(journal_id)});
  if (!r) return fail(r.error());
  if (*r == 0) return fail(DomainError::not_found("Journal", std::string(journal_id)));
  return scope->commit();
}

}  // namespace tallvane::storage
