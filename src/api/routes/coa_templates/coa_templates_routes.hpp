// The chart-of-accounts template catalogue under /api/v1/coa-templates: the
// templates listed as summaries (optionally for one country), one template
// read whole, and a template applied to a company (its journals and selected
// accounts that the company lacks, in one transaction, with `ledger.manage`
// and `journal.manage`). The set is loaded afresh at every request from the
// built-in templates and the folder "templates" beside the database file.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/app_state.hpp"
#include "core/json_reader.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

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

http::Response list_coa_templates(const AppState& state, http::Request& request);
http::Response get_coa_template(const AppState& state, http::Request& request);
http::Response apply_coa_template(const AppState& state, http::Request& request);

http::Router build_coa_templates_router(const SharedState& state);

}  // namespace tallvane::api::routes::coa_templates
