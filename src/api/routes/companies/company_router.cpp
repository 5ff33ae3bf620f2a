/*
 * Serves the company records: list, details, creation, update and purge, and ties the download,
 * dashboard and workflow handlers into one router. The handlers that change a record read the
 * input, then ask for `admin.companies`, and only then look at the reserved ids and the values.
 * Creation and update are handed to carry_out_change as a payload with two callbacks, one that
 * writes and one that answers; purge works directly on the database. The list is filtered by the
 * caller's visible set, while the details ask for access to the one company.
 */
#include "api/routes/companies/company_router.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/layers/audit.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_reader.hpp"
#include "api/routes/companies/dashboard.hpp"
#include "api/routes/companies/database_download.hpp"
#include "api/routes/companies/visibility.hpp"
#include "api/routes/companies/workflow_status.hpp"
#include "api/routes/ledger/master_data_change.hpp"
#include "audit/audit_store.hpp"
#include "companies/company_store.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"

namespace tallvane::api::routes::companies {

namespace {

using core::json::Json;
using storage::DomainError;

using tallvane::companies::kDefaultCompany;
using tallvane::companies::kSystemCompany;

// The change of a company record as the approval step sees it: the rules of
// company `default` apply. The requester travels with the change: an approved
// creation makes that user the new company's administrator, as a direct one
// does.
tallvane::approvals::EntityChangeRequest company_change(std::string operation,
                                                        std::optional<std::string> entity_id,
                                                        std::optional<std::string> requester,
                                                        std::string payload) {
  // Positional: rule company, entity kind, operation, entity id, requester, payload. The rule
  // company is `default` even when another company is changed, and a creation has no entity id
  // yet.
  return {std::string(kDefaultCompany), "company",
          std::move(operation),         std::move(entity_id),
          std::move(requester),         std::move(payload)};
}

// The `system` company holds installation rows; no request creates, changes
// or purges it.
std::optional<http::Response> refuse_system_company(std::string_view id) {
  // Compared without regard to ASCII case, so `System` is refused as well. Nullopt means the
  // handler may go on; a value is the answer to return at once.
  if (!core::equals_ignore_ascii_case(id, kSystemCompany)) return std::nullopt;
  return error_response(DomainError::validation("error.company.reserved_system"));
}

// Call it only on a result that failed: it moves the error out, so the result must not be read
// afterwards.
template <class T>
http::Response fail_with(storage::Result<T>& r) {
  return error_response(std::move(r.error()));
}

// Which companies the caller sees: nullopt means all of them. A key bound
// to a company sees that company only.
storage::Result<VisibleCompanies> visible_company_ids(const AppState& state,
                                                      const http::Request& request,
                                                      storage::Connection& conn) {
  // In single-user mode there is no set to filter by, so nullopt is returned before any caller is
  // looked up.
  if (state.single_user) return VisibleCompanies();
  auto caller = permissions::caller_of(state, request);
  // A request without a caller gets an empty set, which hides everything. Returning nullopt here
  // would show every company instead.
  if (!caller) return VisibleCompanies(std::unordered_set<std::string>());
  auto visible = visible_companies_of_user(conn, caller->user_id);
  if (!visible) return visible;
  // A bound key narrows what its user sees and never widens it. With a user linked to a and b, a
  // key for b gives only b, and a key for c gives an empty set. An unset visible set means the
  // user sees all, so the key's company is then taken as it is.
  if (caller->key_company && !caller->key_company->empty()) {
    std::unordered_set<std::string> only;
    if (!*visible || (*visible)->contains(*caller->key_company)) {
      only.insert(*caller->key_company);
    }
    return VisibleCompanies(std::move(only));
  }
  return visible;
}

// Loads all companies and filters them here, over the same connection that finds the visible set.
http::Response list_companies(const AppState& state, http::Request& request) {
  auto conn = state.db->acquire();
  if (!conn) return fail_with(conn);
  auto companies = tallvane::companies::list_companies(**conn);
  if (!companies) return fail_with(companies);
  auto visible = visible_company_ids(state, request, **conn);
  if (!visible) return fail_with(visible);
  Json items = Json::array();
  for (const tallvane::companies::CompanySummary& c : *companies) {
    // The first test is on the optional: when it is unset no company is skipped.
    if (*visible && !(*visible)->contains(c.id)) continue;
    Json item = Json::object();
    item["id"] = c.id;
    item["name"] = c.name;
    item["created_at"] = c.created_at;
    core::json::set_or_null(item, "parent_company_id", c.parent_company_id);
    item["is_scenario"] = c.is_scenario;
    core::json::set_or_null(item, "scenario_label", c.scenario_label);
    item["workflow_status"] = c.workflow_status;
    core::json::set_or_null(item, "workflow_status_at", c.workflow_status_at);
    core::json::set_or_null(item, "workflow_note", c.workflow_note);
    items.push_back(std::move(item));
  }
  Json body = Json::object();
  body["items"] = std::move(items);
  return json_answer(body);
}

// The permission is asked for before the values are checked, so a caller without it learns nothing
// about them beyond the shape of the body.
http::Response create_company(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, tallvane::companies::read_CreateCompanyBody);
  if (!body) return std::move(body.error());
  if (auto ok = permissions::require_session_permission(state, request, "admin.companies"); !ok) {
    return fail_with(ok);
  }
  // Payload and answer carry the trimmed id, so ` acme ` is reported back as `acme`.
  const std::string id(core::trim(body->id));
  if (auto ok = tallvane::companies::check_company_create(*body); !ok) return fail_with(ok);
  Json payload = Json::object();
  payload["id"] = id;
  payload["name"] = body->name;
  // Used twice: as the requester in the change and as the creator handed to the direct write.
  const std::optional<std::string> creator = current_user_id(request);
  // The year comes from the installation's local date, so around New Year it can differ from the
  // UTC year.
  const std::int32_t year = state.clock->local_today().year();
  // The callbacks hold this function's locals by reference and are good only until it returns.
  // Whatever a later approval needs must therefore be in the change itself, not just in a capture.
  return master_data::carry_out_change(
      state, company_change("create", std::nullopt, creator, core::json::dump(payload)),
      [&](storage::Connection& conn) {
        return tallvane::companies::create_company_record(conn, *body, year, creator);
      },
      [&] {
        Json made = Json::object();
        made["status"] = "created";
        made["id"] = id;
        return json_answer(made);
      });
}

// Access is checked before the record is read. The load has two layers: a failed result is a
// storage error, while a good result with an empty optional means there is no such company.
http::Response get_company(const AppState& state, http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  if (auto ok = permissions::require_company_access(state, request, id); !ok) return fail_with(ok);
  auto conn = state.db->acquire();
  if (!conn) return fail_with(conn);
  auto company = tallvane::companies::load_company(**conn, id);
  if (!company) return fail_with(company);
  if (!*company) return error_response(DomainError::not_found("Company", id));
  const tallvane::companies::CompanyDetails& c = **company;
  Json out = Json::object();
  out["id"] = c.id;
  out["name"] = c.name;
  core::json::set_or_null(out, "tax_ident", c.tax_ident);
  out["tax_registration_country"] = c.tax_registration_country;
  core::json::set_or_null(out, "street", c.street);
  core::json::set_or_null(out, "city", c.city);
  core::json::set_or_null(out, "postal_code", c.postal_code);
  out["country"] = c.country;
  out["created_at"] = c.created_at;
  core::json::set_or_null(out, "kvk_number", c.kvk_number);
  return json_answer(out);
}

// Keeps an absent field in the payload as null, so an update always carries the same set of
// members.
Json json_text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

http::Response update_company(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, tallvane::companies::read_UpdateCompanyBody);
  if (!body) return std::move(body.error());
  if (auto ok = permissions::require_session_permission(state, request, "admin.companies"); !ok) {
    return fail_with(ok);
  }
  const std::string id(request.param("id").value_or(""));
  if (auto refused = refuse_system_company(id)) return std::move(*refused);
  if (auto ok = tallvane::companies::check_company_update(*body); !ok) return fail_with(ok);
  // A blank name counts as none: three spaces leave this unset, while ` Acme ` gives `Acme`. The
  // value serves the payload and the audit entry; the write callback gets the body.
  std::optional<std::string> name;
  if (body->name && !core::trim(*body->name).empty()) {
    name = std::string(core::trim(*body->name));
  }
  {
    // A change that could never be carried out is not held for approval.
    auto conn = state.db->acquire();
    // The surrounding block hands the pooled connection back before carry_out_change, which gets
    // only the state and supplies a connection to the callback, so this one is not held meanwhile.
    if (!conn) return fail_with(conn);
    if (auto fits = tallvane::companies::company_exists(**conn, id); !fits) return fail_with(fits);
  }
  Json payload = Json::object();
  payload["id"] = id;
  // Unlike the other members, an absent name travels as empty text, not as null.
  payload["name"] = name.value_or("");
  payload["tax_ident"] = json_text_or_null(body->tax_ident);
  payload["tax_registration_country"] = json_text_or_null(body->tax_registration_country);
  payload["street"] = json_text_or_null(body->street);
  payload["city"] = json_text_or_null(body->city);
  payload["postal_code"] = json_text_or_null(body->postal_code);
  payload["country"] = json_text_or_null(body->country);
  payload["kvk_number"] = json_text_or_null(body->kvk_number);
  return master_data::carry_out_change(
      state, company_change("update", id, current_user_id(request), core::json::dump(payload)),
      [&](storage::Connection& conn) {
        return tallvane::companies::update_company_record(conn, id, *body);
      },
      [&] {
        // Filed under the changed company itself, with the new name as detail, or with no detail
        // when the request gave no usable name.
        audit::write_audit_entry(*state.db, id, "update", "company", id,
                                 name ? std::optional<std::string_view>(*name) : std::nullopt);
        Json made = Json::object();
        made["status"] = "updated";
        made["id"] = id;
        return json_answer(made);
      });
}

// The confirmation is optional here so that leaving it out reaches the handler's own message,
// which tells the caller what to add.
struct PurgeQuery {
  std::string company_id;
  std::optional<std::string> confirm;
};

core::query::Result<PurgeQuery> read_purge_query(std::string_view raw) {
  PurgeQuery q;
  core::query::RecordReader r;
  r.required("company_id", q.company_id);
  r.optional("confirm", q.confirm);
  return r.read(raw, q);
}

// Checks run from caller to target: permission, confirmation, reserved companies. Only then is a
// connection taken, since nothing after the purge call can bring the rows back.
http::Response purge_company(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_purge_query);
  if (!query) return std::move(query.error());
  if (auto ok = permissions::require_session_permission(state, request, "admin.companies"); !ok) {
    return fail_with(ok);
  }
  // The word must match exactly: `yes` or `true` is refused like a missing value.
  if (!query->confirm || *query->confirm != "YES") {
    return error_response(
        DomainError::validation("Add ?confirm=YES to confirm deletion. This is irreversible!"));
  }
  const std::string& id = query->company_id;
  if (auto refused = refuse_system_company(id)) return std::move(*refused);
  // `default` holds the installation's defaults and administrators: purging
  // it would lock everybody out.
  if (id == kDefaultCompany) {
    return error_response(DomainError::validation("error.company.reserved_default"));
  }
  auto conn = state.db->acquire();
  if (!conn) return fail_with(conn);
  auto counts = tallvane::companies::purge_company_counted(**conn, id);
  if (!counts) return fail_with(counts);
  Json deleted = Json::object();
  std::int64_t relations = 0;
  std::int64_t bookings = 0;
  // Each count goes into the answer under its own label; two of them are also picked out for the
  // audit text. These labels must match those of the store, or the figure stays 0. With 12 for
  // relaties and 340 for boekingen the text reads `Purged: 12 relations, 340 transactions`.
  for (const tallvane::companies::PurgedCount& n : *counts) {
    deleted[std::string(n.label)] = n.rows;
    if (n.label == "relaties") relations = n.rows;
    if (n.label == "boekingen") bookings = n.rows;
  }
  const std::string details = "Purged: " + std::to_string(relations) + " relations, " +
                              std::to_string(bookings) + " transactions";
  // Filed under `system`, because the purged company's own trail is gone; its id remains as the
  // entity. The text is a named local, so the view on it holds during the call.
  audit::write_audit_entry(*state.db, kSystemCompany, "purge", "company", id,
                           std::optional<std::string_view>(details));
  // The purged company can hold no row of the trail either.
  request.set_extension(AuditedCompany{std::string(kSystemCompany)});
  Json out = Json::object();
  out["status"] = "purged";
  out["company_id"] = id;
  out["deleted"] = std::move(deleted);
  out["message"] =
      "All data for this company has been permanently deleted. Use XAF import to restore from "
      "backup.";
  return json_answer(out);
}

}  // namespace

// GET /dashboard, /backup and /backup-sql also have the shape of /:id and are registered ahead of
// it. A new fixed GET path belongs with them.
http::Router build_company_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_companies))
      .post("/", with_state(state, create_company))
      .post("/purge", with_state(state, purge_company))
      .get("/backup", with_state(state, download_backup))
      .get("/backup-sql", with_state(state, download_backup_sql))
      .get("/dashboard", with_state(state, get_companies_dashboard))
      .put("/:id/workflow", with_state(state, set_workflow_status))
      .get("/:id", with_state(state, get_company))
      .put("/:id", with_state(state, update_company));
  return r;
}

}  // namespace tallvane::api::routes::companies
