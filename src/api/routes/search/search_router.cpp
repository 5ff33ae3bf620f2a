#include "api/routes/search/search_router.hpp"

#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_reader.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "http_client/client.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::search {

namespace {

using core::json::Json;

// One kind of hit: its statement (?1 company, ?2 pattern, ?3 limit) and how a
// row becomes the hit's id and label.
struct SearchKind {
  std::string_view type;
  std::string_view page;  // the front-end page the hit links to
  std::string_view sql;
  std::string (*label)(const storage::Row&);
};

std::string relation_search_label(const storage::Row& r) { return r.str(1); }
std::string account_search_label(const storage::Row& r) { return r.str(1); }
std::string booking_search_label(const storage::Row& r) {
  return r.str(3) + " - " + r.str(1) + " (" + r.str(2) + ")";
}
std::string booking_line_search_label(const storage::Row& r) {
  return "Line: " + r.str(1) + " (" + r.str(2) + ")";
}

// Each statement stops at the limit, so no kind reads more than its hits.
constexpr SearchKind kSearchKinds[] = {
    {"relation", "/relaties.html?search=",
     "SELECT id, name FROM relations WHERE company_id = ?1 "
     "AND (id LIKE ?2 ESCAPE '\\' OR name LIKE ?2 ESCAPE '\\') LIMIT ?3",
     relation_search_label},
    {"account", "/grootboek.html?search=",
     "SELECT id, description FROM ledger_accounts WHERE company_id = ?1 "
     "AND (id LIKE ?2 ESCAPE '\\' OR description LIKE ?2 ESCAPE '\\') LIMIT ?3",
     account_search_label},
    {"transaction", "/boekingen.html?search=",
     "SELECT id, description, date, journal_id FROM transactions WHERE company_id = ?1 "
     "AND description LIKE ?2 ESCAPE '\\' LIMIT ?3",
     booking_search_label},
    // One hit per booking and line text: two lines of one booking with the
    // same text are one hit.
    {"transaction_line", "/boekingen.html?search=",
     "SELECT DISTINCT tl.transaction_id, tl.description, t.date, t.journal_id "
     "FROM transaction_lines tl JOIN transactions t "
     "ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
     "WHERE tl.company_id = ?1 "
     "AND (tl.description LIKE ?2 ESCAPE '\\' OR tl.doc_ref LIKE ?2 ESCAPE '\\') LIMIT ?3",
     booking_line_search_label},
};

storage::Result<Json> run_search(storage::Connection& conn, const std::string& company,
                                 const std::string& text) {
  const std::string pattern = "%" + core::like_literal(text) + "%";
  // The link carries the text as typed, encoded so that "&", "#" or a blank
  // in it cannot change the link.
  const std::string encoded = http::percent_encode_component(text);
  Json results = Json::array();
  for (const SearchKind& kind : kSearchKinds) {
    auto rows = conn.query(kind.sql, {company, pattern, std::int64_t{kSearchHitsPerKind}});
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const storage::Row& row : *rows) {
      Json hit = Json::object();
      hit["type"] = std::string(kind.type);
      hit["id"] = row.str(0);
      hit["label"] = kind.label(row);
      hit["url"] = std::string(kind.page) + encoded;
      results.push_back(std::move(hit));
    }
  }
  Json body = Json::object();
  const auto total = results.size();
  body["results"] = std::move(results);
  body["total"] = total;
  return body;
}

}  // namespace

core::query::Result<SearchQuery> read_search_query(std::string_view raw) {
  SearchQuery q;
  core::query::RecordReader r;
  r.required("q", q.q);
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

http::Response global_search(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_search_query);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), "report.view");
  if (!in) return std::move(in.error());
  return answer(run_search(*in->conn, in->company, in->in.q));
}

http::Router build_search_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, global_search));
  return r;
}

}  // namespace tallvane::api::routes::search
