// The chart-of-accounts template catalogue under /api/v1/coa-templates: the
// templates listed as summaries (optionally for one country), one template
// read whole, and a template applied to a company (its journals and selected
// accounts that the company lacks, in one transaction, with `ledger.manage`
// and `journal.manage`). The set is loaded afresh at every request from the
// built-in templates and the folder "templates" beside the database file.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/app_state.hpp"
#include "api/routes/coa_templates/template_format.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::coa_templates {

struct TemplateListQuery {
  std::optional<std::string> country;
};
core::query::Result<TemplateListQuery> read_template_list_query(std::string_view raw);

struct ApplyBody {
  std::optional<std::string> company_id;
  std::string template_id;
  std::optional<std::vector<std::string>> selected_account_ids;
};
core::json::Result<ApplyBody> read_apply_body(core::json::Value v);

// The folder "templates" beside the database file `db_path`; none when the
// path has no parent folder.
std::optional<std::filesystem::path> local_templates_dir(const std::filesystem::path& db_path);

// Creates in `company_id` every journal of `tmpl` and every account of it in
// `selection` (none: all) that the company does not have; existing ones are
// counted and left alone. REQUIRES: called inside a write transaction on
// `conn`, which the caller commits.
storage::Result<coa::ApplyResult> apply_template(
    storage::Connection& conn, std::string_view company_id, const coa::Template& tmpl,
    const std::optional<std::set<std::string>>& selection);

http::Response list_coa_templates(const AppState& state, http::Request& request);
http::Response get_coa_template(const AppState& state, http::Request& request);
http::Response apply_coa_template(const AppState& state, http::Request& request);

http::Router build_coa_templates_router(const SharedState& state);

}  // namespace tallvane::api::routes::coa_templates
