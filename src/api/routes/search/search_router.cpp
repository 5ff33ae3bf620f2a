/*
 * Turns one search text into a flat JSON list of hits in a single company, each with a link to a
 * front-end page. global_search reads the query and lets scope_request check the caller and supply
 * company and connection, then run_search does the look-up and builds the body. Errors travel back
 * as values, and answer makes the response from either outcome.
 */
#include "api/routes/search/search_router.hpp"

#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_reader.hpp"
#include "core/json_write.hpp"
#include "http_client/client.hpp"
#include "ledger/search.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::search {

namespace {

using core::json::Json;

// The front-end page a hit of each kind links to.
std::string_view search_hit_page(std::string_view type) {
  if (type == "relation") return "/relaties.html?search=";
  if (type == "account") return "/grootboek.html?search=";
  // The fallback for every type not named above, so a new kind of hit lands on the bookings page
  // until it gets its own line.
  return "/boekingen.html?search=";
}

storage::Result<Json> run_search(storage::Connection& conn, const std::string& company,
                                 const std::string& text) {
  auto hits = tallvane::ledger::search_company(conn, company, text, kSearchHitsPerKind);
  if (!hits) return std::unexpected(std::move(hits.error()));
  // The link carries the text as typed, encoded so that "&", "#" or a blank
  // in it cannot change the link.
  const std::string encoded = http::percent_encode_component(text);
  // Encoded once, as each hit links with the same text: "A&B" becomes "A%26B", giving
  // "/relaties.html?search=A%26B" for a relation.
  Json results = Json::array();
  for (const tallvane::ledger::SearchHit& found : *hits) {
    Json hit = Json::object();
    hit["type"] = std::string(found.type);
    hit["id"] = found.id;
    hit["label"] = found.label;
    hit["url"] = std::string(search_hit_page(found.type)) + encoded;
    results.push_back(std::move(hit));
  }
  Json body = Json::object();
  // Must be taken before `results` is moved from. It counts the hits returned, after the limit per
  // kind, not every match in the company.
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
  // The query record is moved in and comes back as `in->in`; `q` must not be read after this.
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
