/*
 * Answers what changed in a company since the user's last visit, as counts per type or as a list
 * of changes, and records a new visit. The handlers all open the same scope first, with the
 * checked user, company and connection, then make one call to the companies component and turn its
 * result into JSON. Here only POST /seen asks for the marker to be written; the two GET routes
 * call the reading functions.
 */
#include "api/routes/recap/recap_router.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "companies/recap.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::recap {

namespace {

using core::json::Json;
using storage::DomainError;

// Whose marker, in which company: the caller checked for the company and
// `report.view`, then a connection.
struct RecapScope {
  std::string user_id;
  std::string company;
  storage::PooledConnection conn;
};

std::expected<RecapScope, http::Response> open_recap_scope(const AppState& state,
                                                           http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::unexpected(std::move(q.error()));
  auto company = authorise(state, request, view_of(q->company_id), "report.view");
  if (!company) return std::unexpected(error_response(std::move(company.error())));
  // The marker is the authenticated user's own; a request without one (it
  // cannot pass the frame) gets no marker rather than a shared one.
  std::optional<std::string> user = current_user_id(request);
  // An empty id is treated like a missing one, as otherwise all such requests would meet under the
  // same empty user.
  if (!user || user->empty()) {
    return std::unexpected(error_response(DomainError::validation("error.unauthorized")));
  }
  // The connection comes last, so a refused request does not take one from the pool.
  auto conn = connection(state);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // User first, then company, as in the struct. Both are strings, so a swap would compile and look
  // up the wrong marker.
  return RecapScope{std::move(*user), std::move(*company), std::move(*conn)};
}

// On a first visit there is no earlier moment to name, so `since` is left out rather than sent as
// null. Clients should read `first_visit` before looking for it.
Json recap_to_json(const tallvane::companies::Recap& recap) {
  Json body = Json::object();
  body["first_visit"] = recap.first_visit;
  if (!recap.first_visit) body["since"] = recap.since;
  Json items = Json::array();
  for (const tallvane::companies::RecapItem& item : recap.items) {
    Json entry = Json::object();
    entry["type"] = std::string(item.type);
    entry["count"] = item.count;
    items.push_back(std::move(entry));
  }
  body["items"] = std::move(items);
  return body;
}

// With no changes the answer is still an object, with `items` as an empty array.
Json recap_changes_to_json(const std::vector<tallvane::companies::RecapChange>& changes) {
  Json items = Json::array();
  for (const tallvane::companies::RecapChange& change : changes) {
    Json entry = Json::object();
    entry["action"] = change.action;
    entry["entity_type"] = change.entity_type;
    entry["entity_id"] = change.entity_id;
    entry["timestamp"] = change.timestamp;
    items.push_back(std::move(entry));
  }
  Json body = Json::object();
  body["items"] = std::move(items);
  return body;
}

}  // namespace

http::Response get_recap(const AppState& state, http::Request& request) {
  auto scope = open_recap_scope(state, request);
  if (!scope) return std::move(scope.error());
  auto recap = tallvane::companies::read_recap(*scope->conn, scope->user_id, scope->company);
  if (!recap) return error_response(std::move(recap.error()));
  return json_answer(recap_to_json(*recap));
}

http::Response list_recap_changes(const AppState& state, http::Request& request) {
  auto scope = open_recap_scope(state, request);
  if (!scope) return std::move(scope.error());
  // The same user and company as in get_recap go in, so the list and the counts concern the same
  // person's marker.
  auto changes =
      tallvane::companies::list_recap_changes(*scope->conn, scope->user_id, scope->company);
  if (!changes) return error_response(std::move(changes.error()));
  return json_answer(recap_changes_to_json(*changes));
}

// No body is read and no time is passed on, so a client cannot say up to which moment it has seen
// the changes. "seen" is answered only after the write has succeeded.
http::Response mark_recap_seen(const AppState& state, http::Request& request) {
  auto scope = open_recap_scope(state, request);
  if (!scope) return std::move(scope.error());
  auto written = tallvane::companies::mark_recap_seen(*scope->conn, scope->user_id, scope->company);
  if (!written) return error_response(std::move(written.error()));
  Json body = Json::object();
  body["status"] = "seen";
  return json_answer(body);
}

// All three routes need just `report.view`, also the one that writes, since it touches nothing but
// the caller's own marker.
http::Router build_recap_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, get_recap));
  r.get("/changes", with_state(state, list_recap_changes));
  r.post("/seen", with_state(state, mark_recap_seen));
  return r;
}

}  // namespace tallvane::api::routes::recap
