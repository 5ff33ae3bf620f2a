/*
 * Answers the chart-of-accounts template requests as JSON. Reading handlers load the template set
 * for the database path into a local, pick or filter in it and serialise the outcome. Applying
 * goes further: body, both keys, template lookup and selection come first, and the transaction is
 * opened last, so a refused request never starts one.
 */
#include "api/routes/coa_templates/coa_templates_routes.hpp"

#include <set>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_reader.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "ledger/coa_template_apply.hpp"

namespace tallvane::api::routes::coa_templates {

namespace {

using storage::DomainError;
namespace coa = tallvane::ledger::coa;

// Gives only the sizes of the account and journal lists, so a listing stays small;
// get_coa_template serialises the template whole. An absent icon or first tax year is written as
// null, not left out.
core::json::Json summary(const coa::Template& t) {
  core::json::Json j = core::json::Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["description"] = t.description;
  core::json::set_or_null(j, "icon", t.icon);
  j["country"] = t.country;
  core::json::set_or_null(j, "tax_year_min", t.tax_year_min);
  j["branches"] = t.branches;
  j["account_count"] = t.accounts.size();
  j["journal_count"] = t.journals.size();
  return j;
}

}  // namespace

// The fields are bound to the reader first and filled by read, so each new parameter needs its
// binding before that call.
core::query::Result<TemplateListQuery> read_template_list_query(std::string_view raw) {
  TemplateListQuery q;
  core::query::RecordReader r;
  r.optional("country", q.country);
  return r.read(raw, q);
}

core::json::Result<ApplyBody> read_apply_body(core::json::Value v) {
  ApplyBody b;
  core::json::RecordReader r("ApplyBody");
  r.optional("company_id", b.company_id);
  r.required("template_id", b.template_id);
  r.optional("selected_account_ids", b.selected_account_ids);
  return r.read(v, b);
}

http::Response list_coa_templates(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_template_list_query);
  if (!q) return std::move(q.error());
  core::json::Json items = core::json::Json::array();
  for (const coa::Template& t : coa::templates_for_database(state.db->path())) {
    // Without a country every template passes. With country=nl a template of country NL is kept
    // and one of BE skipped.
    if (q->country && !(t.country.size() == q->country->size() &&
                        core::equals_ignore_ascii_case(t.country, *q->country))) {
      continue;
    }
    items.push_back(summary(t));
  }
  core::json::Json body = core::json::Json::object();
  body["items"] = std::move(items);
  return json_answer(body);
}

http::Response get_coa_template(const AppState& state, http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  // The set stays in a local for as long as the pointer from find_template is used.
  const std::vector<coa::Template> set = coa::templates_for_database(state.db->path());
  const coa::Template* t = coa::find_template(set, id);
  if (!t) return error_response(DomainError::not_found("coa-template", id));
  core::json::Json body = *t;
  return json_answer(body);
}

http::Response apply_coa_template(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_apply_body);
  if (!body) return std::move(body.error());
  // Applying writes ledger accounts and journals: both keys are needed.
  auto company = authorise(state, request, view_of(body->company_id), "ledger.manage");
  if (!company) return error_response(std::move(company.error()));
  // Asked for the company that authorise resolved, so both keys are held in the same company.
  if (auto ok = permissions::require_permission(state, request, *company, "journal.manage"); !ok) {
    return error_response(std::move(ok.error()));
  }

  const std::vector<coa::Template> set = coa::templates_for_database(state.db->path());
  const coa::Template* tmpl = coa::find_template(set, body->template_id);
  if (!tmpl) return error_response(DomainError::not_found("coa-template", body->template_id));

  // An absent list stays nullopt and so differs from an empty one, which becomes an empty set.
  // Duplicates fall together: 1000, 1000, 4000 gives two ids.
  std::optional<std::set<std::string>> selection;
  if (body->selected_account_ids) {
    selection.emplace(body->selected_account_ids->begin(), body->selected_account_ids->end());
  }

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // Immediate takes the write lock at the start, so no other writer can come between what
  // apply_template reads and what it writes. Each return before commit leaves the changes
  // uncommitted.
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return error_response(std::move(tx.error()));
  auto result = coa::apply_template(tx->conn(), *company, *tmpl, selection);
  if (!result) return error_response(std::move(result.error()));
  if (auto ok = tx->commit(); !ok) return error_response(std::move(ok.error()));

  core::json::Json answer = core::json::Json::object();
  answer["status"] = "applied";
  answer["template_id"] = tmpl->id;
  answer["result"] = *result;
  return json_answer(answer);
}

http::Router build_coa_templates_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_coa_templates));
  r.get("/:id", with_state(state, get_coa_template));
  r.post("/apply", with_state(state, apply_coa_template));
  return r;
}

}  // namespace tallvane::api::routes::coa_templates
