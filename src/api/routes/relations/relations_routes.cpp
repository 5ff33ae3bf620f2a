/*
 * Serves customers and suppliers over HTTP: the query or body is read into a record, the company
 * is settled, and storage or ledger code does the work. The list and single reads open a
 * connection and answer what storage returns. Creating, updating and deleting first pass
 * `authorise` with the manage permission, then checks on a short-lived connection, and end in
 * `master_data::carry_out_change`, which receives the write as a callback. Failures leave early: a
 * reader's error is already a response, while a domain error goes through `error_response`.
 */
#include "api/routes/relations/relations_routes.hpp"

#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/ledger/ledger_routes.hpp"
#include "api/routes/ledger/master_data_change.hpp"
#include "core/json_write.hpp"
#include "ledger/company_register.hpp"
#include "ledger/master_records.hpp"
#include "storage/delete_guard.hpp"
#include "storage/records/paging.hpp"
#include "storage/relations_repo.hpp"
#include "storage/validation.hpp"

namespace tallvane::api::routes::relations {

namespace {

// Asked for by the writing handlers only; the list and single reads do not call `authorise`
// themselves.
constexpr std::string_view kManage = "relations.manage";
// The kind of record named in each change handed to `carry_out_change`, the same for create,
// update and delete.
constexpr std::string_view kEntity = "relation";

using storage::DomainError;
using storage::Relation;

// Gives the record's JSON reader the plain function shape that `save_relation` passes to
// `read_json_body`.
core::json::Result<Relation> read_relation(core::json::Value v) {
  return core::json::FromJson<Relation>::read(v);
}

}  // namespace

// The `optional` calls only tie names to fields of `q`; `read` does the parsing, so a new
// parameter must be bound before it. Defaults are not set here but in the handler.
core::query::Result<RelationListQuery> read_relation_list_query(std::string_view raw) {
  RelationListQuery q;
  core::query::RecordReader r;
  r.optional("search", q.search);
  r.optional("page", q.page);
  r.optional("per_page", q.per_page);
  r.optional("company_id", q.company_id);
  r.optional("sort_by", q.sort_by);
  r.optional("sort_dir", q.sort_dir);
  return r.read(raw, q);
}

// Goes through storage's own `to_json`, so the payload has the same members as a relation written
// by storage.
std::string relation_json_text(const Relation& relation) {
  core::json::Json j;
  storage::to_json(j, relation);
  return core::json::dump(j);
}

http::Response relation_list(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_relation_list_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(q->company_id);
  // Without paging parameters this is page 1 with 50 relations. The sort values come straight from
  // the client and reach the search only by way of `client_list_params`.
  const storage::ListParams params = storage::client_list_params(
      q->sort_by, q->sort_dir, q->page.value_or(1), q->per_page.value_or(50));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto page = storage::search_relations(**conn, company, q->search, params);
  if (!page) return error_response(std::move(page.error()));
  return json_answer(core::json::Json(*page));
}

http::Response relation_get(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, ledger::read_id_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(q->company_id);
  const std::string id = q->id.value_or("");
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // The result has two layers: an outer error means the read failed, an empty inner optional means
  // the company has no relation with this id and becomes a not-found answer.
  auto relation = storage::get_relation(**conn, company, id);
  if (!relation) return error_response(std::move(relation.error()));
  if (!*relation) return error_response(DomainError::not_found("Relation", id));
  return json_answer(core::json::Json(**relation));
}

namespace {

// A creation or an update of a relation: the body's company for the caller
// with `relations.manage`, the relation's rules and the stored state the
// change needs (a free id, or a stored relation) before the approval step, so
// no change that could never be carried out is held for approval; then the
// write.
http::Response save_relation(const AppState& state, http::Request& request, bool create) {
  auto body = read_json_body(request, read_relation);
  if (!body) return std::move(body.error());
  Relation relation = std::move(*body);
  auto company = authorise(state, request, relation.company_id, kManage);
  if (!company) return error_response(std::move(company.error()));
  // From here on the company is the one `authorise` returned, not the text of the body, so the
  // existence check, the payload and the write all concern the company that was checked.
  relation.company_id = *company;
  if (auto ok = create ? storage::validate_new_relation(relation)
                       : storage::validate_relation(relation);
      !ok) {
    return error_response(std::move(ok.error()));
  }
  {
    // The connection lives only in this block and is gone before `carry_out_change`, whose
    // callback is given a connection of its own.
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    // `!create` is the existence wanted: an update needs a stored relation (true), a creation
    // needs the id to be free (false).
    if (auto refused = master_data::refuse_unless_fits(
            storage::relation_exists(**conn, relation.company_id, relation.id), !create, "Relation",
            relation.id)) {
      return std::move(*refused);
    }
  }
  // A creation passes no record id beside the payload, as nothing is stored under it yet; the id
  // is then found only in the relation's JSON. An update passes both.
  return master_data::carry_out_change(
      state,
      {relation.company_id, std::string(kEntity), create ? "create" : "update",
       create ? std::nullopt : std::optional<std::string>(relation.id), current_user_id(request),
       relation_json_text(relation)},
      [&](storage::Connection& conn) {
        // The callbacks capture `relation` and `create` by reference, so they may run only while
        // this function is still active.
        return tallvane::ledger::save_relation_record(conn, relation, create);
      },
      [&] {
        // Only a creation answers with the id.
        return create ? master_data::status_answer("created", relation.id)
                      : master_data::status_answer("updated");
      });
}

}  // namespace

http::Response relation_create(const AppState& state, http::Request& request) {
  return save_relation(state, request, true);
}

// The relation to change is named by the id in the body, whereas reading and deleting take it from
// the query.
http::Response relation_update(const AppState& state, http::Request& request) {
  return save_relation(state, request, false);
}

// Access is settled before anything is read about the relation, so a caller without the permission
// learns nothing of whether the id exists.
http::Response relation_delete(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, ledger::read_id_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kManage);
  if (!company) return error_response(std::move(company.error()));
  const std::string id = q->id.value_or("");
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    if (auto refused = master_data::refuse_unless_fits(
            storage::relation_exists(**conn, *company, id), true, "Relation", id)) {
      return std::move(*refused);
    }
    // The booking-line guard before the approval step too, so a deletion
    // that could never be carried out is not held for approval.
    if (auto unused = storage::check_relation_unused(**conn, *company, id); !unused) {
      return error_response(std::move(unused.error()));
    }
  }
  // A deletion needs no more than the id to be carried out, so the payload is not the whole
  // relation.
  core::json::Json payload = core::json::Json::object();
  payload["id"] = id;
  return master_data::carry_out_change(
      state,
      {*company, std::string(kEntity), "delete", id, current_user_id(request),
       core::json::dump(payload)},
      [&](storage::Connection& conn) {
        return tallvane::ledger::remove_relation_record(conn, *company, id);
      },
      [] { return master_data::status_answer("deleted"); });
}

core::query::Result<KvkLookupQuery> read_kvk_lookup_query(std::string_view raw) {
  KvkLookupQuery q;
  core::query::RecordReader r;
  r.optional("nr", q.nr);
  return r.read(raw, q);
}

// Passes the database itself to the look-up, where the other handlers open a connection first.
http::Response lookup_kvk_handler(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_kvk_lookup_query);
  if (!q) return std::move(q.error());
  auto answer = tallvane::ledger::lookup_kvk(*state.db, q->nr.value_or(""));
  if (!answer) return error_response(std::move(answer.error()));
  return json_answer(*answer);
}

// Paths are relative to the module's prefix. Ids travel in the query or body, so no route has a
// path parameter.
http::Router build_relations_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, relation_list));
  r.post("/", with_state(state, relation_create));
  r.get("/get", with_state(state, relation_get));
  r.put("/update", with_state(state, relation_update));
  r.del("/delete", with_state(state, relation_delete));
  r.get("/lookup-kvk", with_state(state, lookup_kvk_handler));
  return r;
}

}  // namespace tallvane::api::routes::relations
