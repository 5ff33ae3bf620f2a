/*
 * Finds the templates that go with a database file and copies a chosen one into a company's
 * journals and ledger accounts. templates_for_database loads the set, find_template picks from it,
 * and apply_template inserts what is missing, journals before accounts. The first database error
 * ends the run, and rows inserted before it remain in the caller's open transaction.
 */
#include "ledger/coa_template_apply.hpp"

#include <utility>

#include "storage/records/columns.hpp"

namespace tallvane::ledger::coa {

namespace {

// The ids `sql` reads for company ?1: what the company already has.
storage::Result<std::set<std::string>> stored_template_ids(storage::Connection& conn,
                                                           std::string_view company_id,
                                                           std::string_view sql) {
  auto rows = conn.query(sql, {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::set<std::string> ids;
  for (const storage::Row& row : *rows) ids.insert(row.str(0));
  return ids;
}

}  // namespace

// "data/books.db" gives "data/templates". A bare "books.db" has no parent path, so load_templates
// gets no folder and uses the built-in set alone.
std::optional<std::filesystem::path> local_templates_dir(const std::filesystem::path& db_path) {
  const std::filesystem::path parent = db_path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent / "templates";
}

std::vector<Template> templates_for_database(const std::filesystem::path& db_path) {
  return load_templates(local_templates_dir(db_path));
}

// The pointer goes into `set`, so it is valid only while that vector lives and is not changed.
const Template* find_template(const std::vector<Template>& set, std::string_view id) {
  for (const Template& t : set) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

storage::Result<ApplyResult> apply_template(storage::Connection& conn, std::string_view company_id,
                                            const Template& tmpl,
                                            const std::optional<std::set<std::string>>& selection) {
  ApplyResult result;
  // The widgets are handed back to the caller; nothing here stores them.
  result.default_widgets = tmpl.default_widgets;
  const std::string company(company_id);
  // What exists is read once per table; an id the template names twice counts
  // as existing the second time.
  auto journals =
      stored_template_ids(conn, company, "SELECT id FROM journals WHERE company_id = ?1");
  if (!journals) return std::unexpected(std::move(journals.error()));
  for (const TemplateJournal& j : tmpl.journals) {
    if (!journals->insert(j.id).second) {
      ++result.journals_skipped_existing;
      continue;
    }
    auto ok = conn.execute(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, ?2, ?3, ?4)",
        {company, j.id, j.description, j.journal_type});
    if (!ok) return std::unexpected(std::move(ok.error()));
    ++result.journals_created;
  }
  auto accounts =
      stored_template_ids(conn, company, "SELECT id FROM ledger_accounts WHERE company_id = ?1");
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  for (const TemplateAccount& a : tmpl.accounts) {
    // Accounts outside the selection are not counted as skipped. An empty set creates no accounts,
    // unlike nullopt, which takes them all; journals ignore the selection.
    if (selection && !selection->contains(a.id)) continue;
    if (!accounts->insert(a.id).second) {
      ++result.accounts_skipped_existing;
      continue;
    }
    // Of the description only the nl text is stored, the one language read_json requires.
    auto ok = conn.execute(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type, category, "
        "rgs_code) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {company, a.id, a.description.nl, a.account_type,
         storage::columns::optional_value(a.category),
         storage::columns::optional_value(a.rgs_code)});
    if (!ok) return std::unexpected(std::move(ok.error()));
    ++result.accounts_created;
  }
  return result;
}

}  // namespace tallvane::ledger::coa
