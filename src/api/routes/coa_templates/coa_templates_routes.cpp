#include "api/routes/coa_templates/coa_templates_routes.hpp"

#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_reader.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::api::routes::coa_templates {

namespace {

using storage::DomainError;

const coa::Template* find_template(const std::vector<coa::Template>& set, std::string_view id) {
  for (const coa::Template& t : set) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

std::vector<coa::Template> load_for(const AppState& state) {
  return coa::load_templates(local_templates_dir(state.db->path()));
}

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

std::optional<std::filesystem::path> local_templates_dir(const std::filesystem::path& db_path) {
  const std::filesystem::path parent = db_path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent / "templates";
}

// The ids `sql` reads for company ?1: what the company already has.
storage::Result<std::set<std::string>> stored_ids(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  std::string_view sql) {
  auto rows = conn.query(sql, {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::set<std::string> ids;
  for (const storage::Row& row : *rows) ids.insert(row.str(0));
  return ids;
}

storage::Result<coa::ApplyResult> apply_template(
    storage::Connection& conn, std::string_view company_id, const coa::Template& tmpl,
    const std::optional<std::set<std::string>>& selection) {
  coa::ApplyResult result;
  result.default_widgets = tmpl.default_widgets;
  const std::string company(company_id);
  // What exists is read once per table; an id the template names twice counts
  // as existing the second time.
  auto journals = stored_ids(conn, company, "SELECT id FROM journals WHERE company_id = ?1");
  if (!journals) return std::unexpected(std::move(journals.error()));
  for (const coa::TemplateJournal& j : tmpl.journals) {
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
  auto accounts = stored_ids(conn, company, "SELECT id FROM ledger_accounts WHERE company_id = ?1");
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  for (const coa::TemplateAccount& a : tmpl.accounts) {
    if (selection && !selection->contains(a.id)) continue;
    if (!accounts->insert(a.id).second) {
      ++result.accounts_skipped_existing;
      continue;
    }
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

http::Response list_coa_templates(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_template_list_query);
  if (!q) return std::move(q.error());
  core::json::Json items = core::json::Json::array();
  for (const coa::Template& t : load_for(state)) {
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
  const std::vector<coa::Template> set = load_for(state);
  const coa::Template* t = find_template(set, id);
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
  if (auto ok = permissions::require_permission(state, request, *company, "journal.manage"); !ok) {
    return error_response(std::move(ok.error()));
  }

  const std::vector<coa::Template> set = load_for(state);
  const coa::Template* tmpl = find_template(set, body->template_id);
  if (!tmpl) return error_response(DomainError::not_found("coa-template", body->template_id));

  std::optional<std::set<std::string>> selection;
  if (body->selected_account_ids) {
    selection.emplace(body->selected_account_ids->begin(), body->selected_account_ids->end());
  }

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return error_response(std::move(tx.error()));
  auto result = apply_template(tx->conn(), *company, *tmpl, selection);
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
