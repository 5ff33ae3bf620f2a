#include "api/routes/companies/company_router.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_reader.hpp"
#include "audit/audit_store.hpp"
#include "api/routes/companies/company_records.hpp"
#include "api/routes/companies/dashboard.hpp"
#include "api/routes/companies/database_download.hpp"
#include "api/routes/companies/visibility.hpp"
#include "api/routes/companies/workflow_status.hpp"
#include "api/routes/ledger/master_data_change.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "storage/companies.hpp"
#include "storage/periods_repo.hpp"
#include "storage/records/columns.hpp"
#include "storage/sql_identifier.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::api::routes::companies {

namespace {

using core::json::Json;
using storage::DomainError;

constexpr std::string_view kSystemCompany = "system";
constexpr std::string_view kDefaultCompany = "default";

// The change of a company record as the approval step sees it: the rules of
// company `default` apply. The requester travels with the change: an approved
// creation makes that user the new company's administrator, as a direct one
// does.
api::approvals::EntityChangeRequest company_change(std::string operation,
                                                   std::optional<std::string> entity_id,
                                                   std::optional<std::string> requester,
                                                   std::string payload) {
  return {std::string(kDefaultCompany), "company",
          std::move(operation),         std::move(entity_id),
          std::move(requester),         std::move(payload)};
}

// The `system` company holds installation rows; no request creates, changes
// or purges it.
std::optional<http::Response> refuse_system_company(std::string_view id) {
  if (!core::equals_ignore_ascii_case(id, kSystemCompany)) return std::nullopt;
  return error_response(DomainError::validation("error.company.reserved_system"));
}

template <class T>
http::Response fail_with(storage::Result<T>& r) {
  return error_response(std::move(r.error()));
}

// Which companies the caller sees: nullopt means all of them. A key bound
// to a company sees that company only.
storage::Result<VisibleCompanies> visible_company_ids(const AppState& state,
                                                      const http::Request& request,
                                                      storage::Connection& conn) {
  if (state.single_user) return VisibleCompanies();
  auto caller = permissions::caller_of(state, request);
  if (!caller) return VisibleCompanies(std::unordered_set<std::string>());
  auto visible = visible_companies_of_user(conn, caller->user_id);
  if (!visible) return visible;
  if (caller->key_company && !caller->key_company->empty()) {
    std::unordered_set<std::string> only;
    if (!*visible || (*visible)->contains(*caller->key_company)) {
      only.insert(*caller->key_company);
    }
    return VisibleCompanies(std::move(only));
  }
  return visible;
}

http::Response list_companies(const AppState& state, http::Request& request) {
  auto conn = state.db->acquire();
  if (!conn) return fail_with(conn);
  auto rows = (*conn)->query(R"(
      SELECT id, name, created_at, parent_company_id, is_scenario, scenario_label,
             workflow_status, workflow_status_at, workflow_note
        FROM companies WHERE id <> 'system' ORDER BY is_scenario, name)");
  if (!rows) return fail_with(rows);
  auto visible = visible_company_ids(state, request, **conn);
  if (!visible) return fail_with(visible);
  Json items = Json::array();
  for (const storage::Row& r : *rows) {
    const std::string id = r.str(0);
    if (*visible && !(*visible)->contains(id)) continue;
    Json item = Json::object();
    item["id"] = id;
    item["name"] = r.str(1);
    item["created_at"] = r.str(2);
    core::json::set_or_null(item, "parent_company_id", storage::columns::string_at(r, 3));
    item["is_scenario"] = std::holds_alternative<std::int64_t>(r.at(4)) && r.int64(4) != 0;
    core::json::set_or_null(item, "scenario_label", storage::columns::string_at(r, 5));
    item["workflow_status"] = storage::columns::string_at(r, 6).value_or("active");
    core::json::set_or_null(item, "workflow_status_at", storage::columns::string_at(r, 7));
    core::json::set_or_null(item, "workflow_note", storage::columns::string_at(r, 8));
    items.push_back(std::move(item));
  }
  Json body = Json::object();
  body["items"] = std::move(items);
  return json_answer(body);
}

http::Response create_company(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_CreateCompanyBody);
  if (!body) return std::move(body.error());
  if (auto ok = permissions::require_session_permission(state, request, "admin.companies"); !ok) {
    return fail_with(ok);
  }
  const std::string id(core::trim(body->id));
  if (auto ok = check_company_create(*body); !ok) return fail_with(ok);
  Json payload = Json::object();
  payload["id"] = id;
  payload["name"] = body->name;
  const std::optional<std::string> creator = current_user_id(request);
  const std::int32_t year = state.clock->local_today().year();
  return master_data::carry_out_change(
      state, company_change("create", std::nullopt, creator, core::json::dump(payload)),
      [&](storage::Connection& conn) { return create_company_record(conn, *body, year, creator); },
      [&] {
        Json made = Json::object();
        made["status"] = "created";
        made["id"] = id;
        return json_answer(made);
      });
}

http::Response get_company(const AppState& state, http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  if (auto ok = permissions::require_company_access(state, request, id); !ok) return fail_with(ok);
  auto conn = state.db->acquire();
  if (!conn) return fail_with(conn);
  auto row = (*conn)->query_one(R"(
      SELECT id, name, tax_ident, tax_registration_country, street, city, postal_code,
             country, created_at
        FROM companies WHERE id = ?1 AND id <> 'system')",
                                {id});
  if (!row) return fail_with(row);
  if (!*row) return error_response(DomainError::not_found("Company", id));
  const storage::Row& r = **row;
  auto kvk = (*conn)->query_one(
      "SELECT value FROM settings WHERE company_id = ?1 AND key = 'company_kvk'", {id});
  std::optional<std::string> kvk_number;
  if (kvk && *kvk) kvk_number = storage::columns::string_at(**kvk, 0);
  Json out = Json::object();
  out["id"] = r.str(0);
  out["name"] = r.str(1);
  core::json::set_or_null(out, "tax_ident", storage::columns::string_at(r, 2));
  out["tax_registration_country"] = storage::columns::string_at(r, 3).value_or("NL");
  core::json::set_or_null(out, "street", storage::columns::string_at(r, 4));
  core::json::set_or_null(out, "city", storage::columns::string_at(r, 5));
  core::json::set_or_null(out, "postal_code", storage::columns::string_at(r, 6));
  out["country"] = storage::columns::string_at(r, 7).value_or("NL");
  out["created_at"] = storage::columns::string_at(r, 8).value_or("");
  core::json::set_or_null(out, "kvk_number", kvk_number);
  return json_answer(out);
}

// Trimmed text, or SQL NULL when absent or blank.
storage::Value trimmed_or_null(const std::optional<std::string>& text) {
  if (!text) return storage::Null{};
  const std::string_view t = core::trim(*text);
  if (t.empty()) return storage::Null{};
  return std::string(t);
}

Json json_text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

storage::Result<void> apply_company_update(storage::Connection& conn, const std::string& id,
                                           const UpdateCompanyBody& b) {
  auto tx = storage::WriteScope::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto flag = [](const std::optional<std::string>& v) -> storage::Value {
    return std::int64_t{v ? 1 : 0};
  };
  auto updated =
      conn.execute(R"(
      UPDATE companies
         SET name = COALESCE(?1, name),
             tax_ident = CASE WHEN ?2 THEN ?3 ELSE tax_ident END,
             street = CASE WHEN ?4 THEN ?5 ELSE street END,
             city = CASE WHEN ?6 THEN ?7 ELSE city END,
             postal_code = CASE WHEN ?8 THEN ?9 ELSE postal_code END,
             tax_registration_country = COALESCE(?10, tax_registration_country),
             country = COALESCE(?11, country)
       WHERE id = ?12)",
                   {trimmed_or_null(b.name), flag(b.tax_ident), trimmed_or_null(b.tax_ident),
                    flag(b.street), trimmed_or_null(b.street), flag(b.city),
                    trimmed_or_null(b.city), flag(b.postal_code), trimmed_or_null(b.postal_code),
                    trimmed_or_null(b.tax_registration_country), trimmed_or_null(b.country), id});
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (b.kvk_number) {
    auto kvk = conn.execute(
        "INSERT OR REPLACE INTO settings (company_id, key, value, description) "
        "VALUES (?1, 'company_kvk', ?2, NULL)",
        {id, std::string(core::trim(*b.kvk_number))});
    if (!kvk) return std::unexpected(std::move(kvk.error()));
  }
  return tx->commit();
}

http::Response update_company(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_UpdateCompanyBody);
  if (!body) return std::move(body.error());
  if (auto ok = permissions::require_session_permission(state, request, "admin.companies"); !ok) {
    return fail_with(ok);
  }
  const std::string id(request.param("id").value_or(""));
  if (auto refused = refuse_system_company(id)) return std::move(*refused);
  std::optional<std::string> name;
  if (body->name && !core::trim(*body->name).empty()) {
    name = std::string(core::trim(*body->name));
  }
  {
    // A change that could never be carried out is not held for approval.
    auto conn = state.db->acquire();
    if (!conn) return fail_with(conn);
    if (auto fits = company_exists(**conn, id); !fits) return fail_with(fits);
  }
  Json payload = Json::object();
  payload["id"] = id;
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
      [&](storage::Connection& conn) { return update_company_record(conn, id, *body); },
      [&] {
        audit::write_audit_entry(*state.db, id, "update", "company", id,
                          name ? std::optional<std::string_view>(*name) : std::nullopt);
        Json made = Json::object();
        made["status"] = "updated";
        made["id"] = id;
        return json_answer(made);
      });
}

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

struct CountedTable {
  std::string_view table;
  std::string_view label;
};
constexpr CountedTable kPurgeCountedTables[] = {
    {"relations", "relaties"},     {"ledger_accounts", "rekeningen"},
    {"transactions", "boekingen"}, {"transaction_lines", "boekingsregels"},
    {"journals", "dagboeken"},     {"vat_codes", "btw_codes"},
    {"documents", "documenten"},
};

// Every table with a company_id column, the company row last, in one
// transaction (a savepoint inside the caller's): a failure leaves the company
// whole.
storage::Result<void> purge_company_data(storage::Connection& conn, const std::string& id) {
  // Every table with a company_id column, in the order of the schema, in one query.
  auto names = conn.query(R"(
      SELECT m.name FROM sqlite_master m
       WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' AND m.name <> 'companies'
         AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) c WHERE c.name = 'company_id')
       ORDER BY m.rowid)");
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<std::string> tables;
  for (const storage::Row& r : *names) tables.push_back(r.str(0));
  auto tx = storage::WriteScope::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Attachments hang off the company's messages and have no company_id of their own.
  auto attachments = conn.execute(R"(
      DELETE FROM mailbox_attachments
       WHERE message_id IN (SELECT id FROM mailbox_messages WHERE company_id = ?1))",
                                  {id});
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  for (const std::string& table : tables) {
    // The name comes from sqlite_master, never from the request; quoted all the same.
    auto r = conn.execute(
        "DELETE FROM " + storage::quote_identifier(table) + " WHERE company_id = ?1", {id});
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = conn.execute("DELETE FROM companies WHERE id = ?1", {id}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return tx->commit();
}

http::Response purge_company(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_purge_query);
  if (!query) return std::move(query.error());
  if (auto ok = permissions::require_session_permission(state, request, "admin.companies"); !ok) {
    return fail_with(ok);
  }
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
  Json deleted = Json::object();
  std::int64_t relations = 0;
  std::int64_t bookings = 0;
  for (const CountedTable& t : kPurgeCountedTables) {
    auto row = (*conn)->query_one(
        "SELECT COUNT(*) AS c FROM " + std::string(t.table) + " WHERE company_id = ?1", {id});
    if (!row) return fail_with(row);
    const std::int64_t n = *row ? (**row).int64(0) : 0;
    deleted[std::string(t.label)] = n;
    if (t.label == "relaties") relations = n;
    if (t.label == "boekingen") bookings = n;
  }
  if (auto r = purge_company_data(**conn, id); !r) return fail_with(r);
  const std::string details = "Purged: " + std::to_string(relations) + " relations, " +
                              std::to_string(bookings) + " transactions";
  audit::write_audit_entry(*state.db, kSystemCompany, "purge", "company", id,
                    std::optional<std::string_view>(details));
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

bool is_valid_new_company_id(std::string_view id) {
  constexpr std::size_t kMaxCompanyIdLength = 64;
  if (id.empty() || id.size() > kMaxCompanyIdLength) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

storage::Result<void> check_company_create(const CreateCompanyBody& body) {
  const std::string_view id = core::trim(body.id);
  if (id.empty() || core::trim(body.name).empty()) {
    return std::unexpected(DomainError::validation("error.company.id_name_required"));
  }
  if (core::equals_ignore_ascii_case(id, kSystemCompany)) {
    return std::unexpected(DomainError::validation("error.company.reserved_system"));
  }
  // The id names the company in URLs, logs and its document folder: letters,
  // digits, '-' and '_' only. Ids made before this rule keep working; only a
  // new company is held to it.
  if (!is_valid_new_company_id(id)) {
    return std::unexpected(DomainError::validation("error.company.invalid_id"));
  }
  return {};
}

storage::Result<void> create_company_record(storage::Connection& conn,
                                            const CreateCompanyBody& body, std::int32_t fiscal_year,
                                            const std::optional<std::string>& creator) {
  if (auto ok = check_company_create(body); !ok) return ok;
  // With its groups and the creator as its administrator: without them nobody
  // could work in the company until someone granted rights by hand.
  return storage::create_company_ready_for_use(conn, core::trim(body.id), body.name, fiscal_year,
                                               creator);
}

storage::Result<void> company_exists(storage::Connection& conn, const std::string& id) {
  if (core::equals_ignore_ascii_case(id, kSystemCompany)) {
    return std::unexpected(DomainError::validation("error.company.reserved_system"));
  }
  auto exists = conn.query_one("SELECT 1 FROM companies WHERE id = ?1", {id});
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::unexpected(DomainError::not_found("Company", id));
  return {};
}

storage::Result<void> update_company_record(storage::Connection& conn, const std::string& id,
                                            const UpdateCompanyBody& body) {
  if (auto ok = company_exists(conn, id); !ok) return ok;
  return apply_company_update(conn, id, body);
}

storage::Result<void> purge_company_record(storage::Connection& conn, const std::string& id) {
  if (id == kDefaultCompany) {
    return std::unexpected(DomainError::validation("error.company.reserved_default"));
  }
  if (auto ok = company_exists(conn, id); !ok) return ok;
  return purge_company_data(conn, id);
}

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
