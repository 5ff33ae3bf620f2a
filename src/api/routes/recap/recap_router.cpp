#include "api/routes/recap/recap_router.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"

namespace tallvane::api::routes::recap {

namespace {

using core::json::Json;
using storage::DomainError;

struct RecapItemCount {
  std::string_view type;
  std::string_view sql;
};

// In the order the recap lists them.
constexpr RecapItemCount kRecapItemCounts[] = {
    {"bank_imported",
     "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND imported_at > ?2"},
    {"bank_booked",
     "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND status = 'booked' "
     "AND booked_at > ?2"},
    {"mailbox_received",
     "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND created_at > ?2"},
    {"bookings_created",
     "SELECT COUNT(*) FROM transactions t JOIN journals j "
     "ON j.company_id = t.company_id AND j.id = t.journal_id "
     "WHERE t.company_id = ?1 AND t.created_at > ?2 AND j.journal_type <> 'Bank'"},
    // Audit entries of the kinds left out are news of the items above (bank
    // lines, bookings, mail) or no news at all: a recap dismissal is itself
    // audited and would otherwise show up in every other user's recap.
    {"other_changes",
     "SELECT COUNT(*) FROM audit_log WHERE company_id = ?1 AND timestamp > ?2 "
     "AND entity_type NOT IN ('bank', 'journals', 'transactions', 'mailbox', 'recap')"},
};

// The entries "other_changes" counts, newest first.
constexpr std::string_view kRecapChangesSql =
    "SELECT action, entity_type, entity_id, timestamp FROM audit_log "
    "WHERE company_id = ?1 AND timestamp > ?2 "
    "AND entity_type NOT IN ('bank', 'journals', 'transactions', 'mailbox', 'recap') "
    "ORDER BY timestamp DESC, id DESC LIMIT ?3";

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
  if (!user || user->empty()) {
    return std::unexpected(error_response(DomainError::validation("error.unauthorized")));
  }
  auto conn = connection(state);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return RecapScope{std::move(*user), std::move(*company), std::move(*conn)};
}

storage::Result<std::optional<std::string>> read_recap_marker(RecapScope& scope) {
  auto row = scope.conn->query_one(
      "SELECT last_seen_at FROM user_recap_state WHERE user_id = ?1 AND company_id = ?2",
      {scope.user_id, scope.company});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((**row).str(0));
}

storage::Result<Json> recap_answer(RecapScope& scope) {
  auto marker = read_recap_marker(scope);
  if (!marker) return std::unexpected(std::move(marker.error()));
  Json body = Json::object();
  if (!*marker) {
    // The recap looks forward from first use. When the write fails (a company
    // that does not exist) the next request is a first visit again.
    auto written = scope.conn->execute(
        "INSERT OR IGNORE INTO user_recap_state (user_id, company_id, last_seen_at) "
        "VALUES (?1, ?2, datetime('now'))",
        {scope.user_id, scope.company});
    if (!written) {
      core::log::get("tallvane::api")
          .warn("recap: storing the first marker failed: {}", written.error().display());
    }
    body["first_visit"] = true;
    body["items"] = Json::array();
    return body;
  }
  Json items = Json::array();
  for (const RecapItemCount& item : kRecapItemCounts) {
    const std::int64_t n = count_since(*scope.conn, item.sql, scope.company, **marker);
    if (n <= 0) continue;
    Json entry = Json::object();
    entry["type"] = std::string(item.type);
    entry["count"] = n;
    items.push_back(std::move(entry));
  }
  body["first_visit"] = false;
  body["since"] = **marker;
  body["items"] = std::move(items);
  return body;
}

storage::Result<Json> recap_changes_answer(RecapScope& scope) {
  auto marker = read_recap_marker(scope);
  if (!marker) return std::unexpected(std::move(marker.error()));
  Json items = Json::array();
  if (*marker) {
    auto rows = scope.conn->query(kRecapChangesSql, {scope.company, **marker, kRecapChangesListed});
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const storage::Row& r : *rows) {
      Json entry = Json::object();
      entry["action"] = r.str(0);
      entry["entity_type"] = r.str(1);
      entry["entity_id"] = r.str(2);
      entry["timestamp"] = r.str(3);
      items.push_back(std::move(entry));
    }
  }
  Json body = Json::object();
  body["items"] = std::move(items);
  return body;
}

}  // namespace

std::int64_t count_since(storage::Connection& conn, std::string_view sql,
                         std::string_view company_id, std::string_view marker) {
  auto row = conn.query_one(sql, {std::string(company_id), std::string(marker)});
  if (!row) {
    core::log::get("tallvane::api").warn("recap: a count failed: {}", row.error().display());
    return 0;
  }
  return *row ? (*row)->int64(0) : 0;
}

http::Response get_recap(const AppState& state, http::Request& request) {
  auto scope = open_recap_scope(state, request);
  if (!scope) return std::move(scope.error());
  return answer(recap_answer(*scope));
}

http::Response list_recap_changes(const AppState& state, http::Request& request) {
  auto scope = open_recap_scope(state, request);
  if (!scope) return std::move(scope.error());
  return answer(recap_changes_answer(*scope));
}

http::Response mark_recap_seen(const AppState& state, http::Request& request) {
  auto scope = open_recap_scope(state, request);
  if (!scope) return std::move(scope.error());
  auto written = scope->conn->execute(
      "INSERT OR REPLACE INTO user_recap_state (user_id, company_id, last_seen_at) "
      "VALUES (?1, ?2, datetime('now'))",
      {scope->user_id, scope->company});
  if (!written) return error_response(std::move(written.error()));
  Json body = Json::object();
  body["status"] = "seen";
  return json_answer(body);
}

http::Router build_recap_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, get_recap));
  r.get("/changes", with_state(state, list_recap_changes));
  r.post("/seen", with_state(state, mark_recap_seen));
  return r;
}

}  // namespace tallvane::api::routes::recap
