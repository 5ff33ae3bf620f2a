// Chart-of-accounts templates at work: the set a database sees (the built-in
// templates and the folder "templates" beside the database file, read afresh
// at every call) and a template applied to a company.
// Thread-safety: stateless functions; applying is as the Connection passed in.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/coa_template_format.hpp"
#include "storage/db.hpp"

namespace tallvane::ledger::coa {

// The folder "templates" beside the database file `db_path`; none when the
// path has no parent folder.
std::optional<std::filesystem::path> local_templates_dir(const std::filesystem::path& db_path);

// load_templates over the built-in set and the local folder of `db_path`.
std::vector<Template> templates_for_database(const std::filesystem::path& db_path);

// The template with this id in `set`; none when it has none.
const Template* find_template(const std::vector<Template>& set, std::string_view id);

// Creates in `company_id` every journal of `tmpl` and every account of it in
// `selection` (none: all) that the company does not have; existing ones are
// counted and left alone. REQUIRES: called inside a write transaction on
// `conn`, which the caller commits.
storage::Result<ApplyResult> apply_template(storage::Connection& conn, std::string_view company_id,
                                            const Template& tmpl,
                                            const std::optional<std::set<std::string>>& selection);

}  // namespace tallvane::ledger::coa
